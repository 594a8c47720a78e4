// The built-in "UriFile" plug-in's several connections, through whole jobs against the project's
// HTTP fixture server (which records every request and connection and counts the bytes it sends):
// disjoint runs on every connection, fewer connections when the server refuses more, and the
// bytes random readers cost at the server.
#include "engine/JobTestSupport.h"
#include "engine/builtins/PYRPluginUriFile.h"
#include "engine/job/ResumeBlock.h"
#include "fixtures/BytePattern.h"
#include "fixtures/HttpFixtureServer.h"
#include "os/KorvoTime.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>

using namespace korvo::test;

namespace {

constexpr uint64_t kChunk = 16384; // the chunk size of downloads made from "http://" addresses

std::string PatternBody(size_t size) {
    std::string body(size, '\0');
    FillPattern(reinterpret_cast<uint8_t*>(body.data()), 0, body.size());
    return body;
}

// A reply with its larger sends cut into pieces of `piece` bytes, `pauseMs` apart: a server that
// serves each connection at a limited rate.
FixtureReply Paced(FixtureReply reply, size_t piece, uint32_t pauseMs) {
    FixtureReply out;
    for (FixtureAction& a : reply) {
        if (a.kind != FixtureAction::Send || a.data.size() <= piece) {
            out.push_back(std::move(a));
            continue;
        }
        for (size_t at = 0; at < a.data.size(); at += piece) {
            out.push_back(FixtureAction::Bytes(a.data.substr(at, piece)));
            out.push_back(FixtureAction::Pause(pauseMs));
        }
    }
    return out;
}

// A download of `url` through a whole job, in a directory of its own.
struct UriJob {
    PYRJobNumbers numbers;
    PYRServiceFileDDI job{&numbers, nullptr};
    std::string downloads = MakeTempDir("lanes");

    // `options`: the plug-in's options beside those the descriptor gives it (name, value).
    bool Start(const std::string& url,
               const std::vector<std::pair<std::string, std::string>>& options = {}) {
        JobStartParams params;
        params.source = U16(url);
        params.downloadDirectory = U16(downloads);
        params.workDirectory = U16(downloads);
        for (const auto& [name, value] : options) {
            params.perPluginOptions.Set("urifile1", name, value);
        }
        return job.Start(params) == PYR_WOULD_BLOCK &&
               WaitUntil([&] { return job.Status() != PYR_WOULD_BLOCK; }) && job.Status() == PYR_OK;
    }
    bool Complete(uint64_t size) {
        return WaitUntil([&] { return job.ValidBytes() == size; }, std::chrono::seconds(100));
    }
    // Closes the job and checks the output against the pattern.
    void CheckOutput(const std::string& name, uint64_t size) {
        job.Close(false, false);
        const std::string out = ReadFile(downloads + "/" + name);
        ASSERT_EQ(out.size(), size);
        EXPECT_EQ(FirstPatternMismatch(reinterpret_cast<const uint8_t*>(out.data()), 0, out.size()),
                  out.size());
    }
};

// Ranged requests other than the one each connection opens with (the first block).
std::vector<FixtureRequest> RunRequests(const std::vector<FixtureRequest>& all) {
    std::vector<FixtureRequest> runs;
    for (const FixtureRequest& r : all) {
        if (r.hasRange && !(r.rangeFirst == 0 && r.rangeLast < 65536)) {
            runs.push_back(r);
        }
    }
    return runs;
}

// A reader of the job's published block, as another process has it: it looks at the bitmap and
// posts, refreshes and rings its want as a waiting reader does (a want not refreshed goes stale).
class BlockReader {
public:
    bool Open(PYRServiceFileDDI& job, const ChunkLayout& layout) {
        DescriptorStore answer;
        if (!WaitUntil([&] { return job.Describe(&answer, "file", true) == PYR_OK; }) ||
            !memory_.OpenExisting(answer.GetText("file", "resume_name"))) {
            return false;
        }
        mutex_ =
            std::make_unique<KorvoOS::CKorvoMutex>(answer.GetText("file", "mutex_name").c_str());
        const uint64_t bytes = ResumeBlockView::FullBlockBytes(layout);
        region_ = std::make_unique<KorvoOS::MappedRegion>(memory_, static_cast<size_t>(bytes));
        if (region_->Address() == nullptr) {
            return false;
        }
        view_.emplace(region_->Address(), layout, bytes);
        return view_->HasWants();
    }
    bool Has(uint64_t chunk) {
        mutex_->Lock();
        const bool set = ChunkLayout::BitSet(view_->Bitmap(), chunk);
        mutex_->Unlock();
        return set;
    }
    // Posts the want for `chunk` (or refreshes it); the first post rings the want word.
    void Want(uint64_t chunk) {
        mutex_->Lock();
        const bool first = slot_ == kNoWantSlot;
        slot_ = view_->PostWant(slot_, owner_, chunk, KorvoOS::GetTickCount());
        mutex_->Unlock();
        if (first) {
            view_->RingWant();
        }
    }

private:
    KorvoOS::SharedMemory memory_;
    std::unique_ptr<KorvoOS::CKorvoMutex> mutex_;
    std::unique_ptr<KorvoOS::MappedRegion> region_;
    std::optional<ResumeBlockView> view_;
    const uint64_t owner_ = ResumeWantOwner();
    uint32_t slot_ = kNoWantSlot;
};

} // namespace

TEST(UriLanes, SeveralConnectionsFetchDisjointRunsAndTheOutputIsTheSource) {
    // 16 MiB at about 6 MB/s per connection: each connection is busy long enough for all four to
    // take part.
    const uint64_t size = uint64_t{16} << 20;
    const std::string body = PatternBody(size);
    HttpFixtureServer server([&](const FixtureRequest& r) {
        return Paced(HttpFixtureServer::ServeResource(r, body), 65536, 10);
    });
    ASSERT_TRUE(server.Start());
    UriJob j;
    ASSERT_TRUE(j.Start(server.Url("/lanes.bin")));
    ASSERT_TRUE(j.Complete(size)) << j.job.ValidBytes();
    j.CheckOutput("lanes.bin", size);

    const std::vector<FixtureRequest> runs = RunRequests(server.Requests());
    std::set<int> connections;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const FixtureRequest& r : runs) {
        connections.insert(r.connection);
        ranges.push_back({r.rangeFirst, r.rangeLast});
    }
    EXPECT_EQ(connections.size(), 4u);
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) {
        EXPECT_GT(ranges[i].first, ranges[i - 1].second) << "overlapping runs";
    }
    // Every byte once, apart from each connection's opening block and the headers.
    EXPECT_LE(server.BytesSent(), size + 4 * 65536 + 64 * 1024);
}

TEST(UriLanes, EveryConnectionOpensWithARunItKeeps) {
    // The first connection opens with the source's first block and keeps it as the start of its
    // first run; every other one opens with a run of its own. No byte is asked for twice.
    const uint64_t size = uint64_t{8} << 20;
    const std::string body = PatternBody(size);
    HttpFixtureServer server([&](const FixtureRequest& r) {
        return Paced(HttpFixtureServer::ServeResource(r, body), 65536, 5);
    });
    ASSERT_TRUE(server.Start());
    UriJob j;
    ASSERT_TRUE(j.Start(server.Url("/open.bin")));
    ASSERT_TRUE(j.Complete(size)) << j.job.ValidBytes();
    j.CheckOutput("open.bin", size);

    const std::vector<FixtureRequest> all = server.Requests();
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::set<int> connections;
    for (const FixtureRequest& r : all) {
        ASSERT_TRUE(r.hasRange) << r.text;
        ranges.push_back({r.rangeFirst, r.rangeLast});
        connections.insert(r.connection);
        if (r.indexOnConnection == 0 && r.connection != 0) {
            EXPECT_NE(r.rangeFirst, 0u) << "connection " << r.connection << " opened at 0";
        }
    }
    EXPECT_GT(connections.size(), 1u);
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) {
        EXPECT_GT(ranges[i].first, ranges[i - 1].second) << "a byte asked for twice";
    }
    // The file once, and the header blocks.
    EXPECT_LE(server.BytesSent(), size + 16384);
}

TEST(UriLanes, ServerRefusingMoreConnectionsServesTheDownloadOnFewer) {
    const uint64_t size = uint64_t{4} << 20;
    const std::string body = PatternBody(size);
    const struct {
        const char* name;
        FixtureReply refusal;
    } cases[] = {
        {"503", HttpFixtureServer::Status("HTTP/1.1 503 Service Unavailable")},
        {"429", HttpFixtureServer::Status("HTTP/1.1 429 Too Many Requests")},
        {"reset", {FixtureAction::ResetNow()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the first connection is served.
        HttpFixtureServer server([&](const FixtureRequest& r) {
            if (r.connection != 0) {
                return c.refusal;
            }
            return Paced(HttpFixtureServer::ServeResource(r, body), 65536, 5);
        });
        ASSERT_TRUE(server.Start());
        UriJob j;
        ASSERT_TRUE(j.Start(server.Url("/few.bin")));
        ASSERT_TRUE(j.Complete(size)) << j.job.ValidBytes();
        j.CheckOutput("few.bin", size);
        // Each refused connection was asked once: no retries, no request without ranges.
        std::map<int, int> perConnection;
        for (const FixtureRequest& r : server.Requests()) {
            ++perConnection[r.connection];
            if (r.connection != 0) {
                EXPECT_TRUE(r.hasRange);
            }
        }
        EXPECT_LE(server.ConnectionCount(), 4);
        for (const auto& [connection, requests] : perConnection) {
            if (connection != 0) {
                EXPECT_EQ(requests, 1) << "connection " << connection;
            }
        }
    }
}

TEST(UriLanes, RandomReadersCostAtMostTwiceTheFileAtTheServer) {
    // Readers jump all over the download every millisecond or so; no range the server sends is
    // abandoned with its bytes under way, so the server sends the file about once.
    const uint64_t size = uint64_t{8} << 20;
    const std::string body = PatternBody(size);
    HttpFixtureServer server([&](const FixtureRequest& r) {
        return Paced(HttpFixtureServer::ServeResource(r, body), 65536, 4);
    });
    ASSERT_TRUE(server.Start());
    UriJob j;
    ASSERT_TRUE(j.Start(server.Url("/random.bin")));
    DescriptorStore answer;
    ASSERT_TRUE(WaitUntil([&] { return j.job.Describe(&answer, "file", true) == PYR_OK; }));
    const ChunkLayout layout{size, kChunk};
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            Reader r(answer.GetText("file", "resume_name"), answer.GetText("file", "mutex_name"),
                     layout);
            std::mt19937 random(static_cast<unsigned>(t + 1));
            while (!done) {
                const uint64_t want = random() % layout.ChunkCount();
                r.With([&](const ResumeBlockView& v) { return v.SetRequestedChunk(want), 0; });
                std::this_thread::sleep_for(std::chrono::microseconds(1000));
            }
        });
    }
    const bool complete = j.Complete(size);
    done = true;
    for (std::thread& t : readers) {
        t.join();
    }
    ASSERT_TRUE(complete) << j.job.ValidBytes();
    j.CheckOutput("random.bin", size);
    EXPECT_LE(server.BytesSent(), 2 * size);
}

TEST(UriLanes, ReadersConnectionFetchesAFarWantWhileTheOthersAreBusy) {
    // One connection, slow enough that it holds runs for seconds. A reader waits for a far chunk
    // and rings the want word. With the readers' connection, the chunk comes over a connection of
    // its own whose first request opens at it; without, the busy connection asks for it once its
    // own runs are in.
    const uint64_t size = uint64_t{16} << 20;
    const uint64_t far = 800; // 12.5 MiB in
    const std::string body = PatternBody(size);
    const struct {
        const char* name;
        const char* readerConnection;
        bool ownConnection;
    } cases[] = {{"with the readers' connection", "1", true}, {"without it", "0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpFixtureServer server([&](const FixtureRequest& r) {
            return Paced(HttpFixtureServer::ServeResource(r, body), 16384, 20);
        });
        ASSERT_TRUE(server.Start());
        UriJob j;
        ASSERT_TRUE(j.Start(server.Url("/far.bin"),
                            {{"Connections", "1"}, {"ReaderConnection", c.readerConnection}}));
        BlockReader reader;
        ASSERT_TRUE(reader.Open(j.job, ChunkLayout{size, kChunk}));
        // The connection has asked for its first run: it asks for the next one only once most of
        // this one is in, a second later, so the want is not simply its next claim.
        ASSERT_TRUE(WaitUntil([&] {
            for (const FixtureRequest& r : server.Requests()) {
                if (r.hasRange && r.rangeLast + 1 >= PYRPluginUriFile::kRunBytes) {
                    return true;
                }
            }
            return false;
        }));
        bool arrived = false;
        for (int i = 0; i < 1200 && !(arrived = reader.Has(far)); ++i) {
            reader.Want(far);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_TRUE(arrived);
        j.job.Close(true, true);

        const std::vector<FixtureRequest> requests = server.Requests();
        ASSERT_FALSE(requests.empty());
        const int busy = requests.front().connection; // the download's one connection
        const FixtureRequest* fetched = nullptr;
        for (const FixtureRequest& r : requests) {
            if (r.hasRange && r.rangeFirst <= far * kChunk && far * kChunk <= r.rangeLast) {
                fetched = &r;
                break;
            }
        }
        ASSERT_NE(fetched, nullptr);
        EXPECT_EQ(fetched->rangeFirst, far * kChunk) << "the run opens at the wanted chunk";
        if (c.ownConnection) {
            EXPECT_NE(fetched->connection, busy);
            EXPECT_EQ(fetched->indexOnConnection, 0) << "its connection opened with it";
        } else {
            EXPECT_EQ(fetched->connection, busy);
            EXPECT_EQ(server.ConnectionCount(), 1);
        }
    }
}

TEST(UriLanes, AFarJumpSplitsTheReadersWindowAcrossTheConnections) {
    // Four connections, slow enough that each holds its first run for more than a second. A
    // reader jumps far from all of them. The window behind its chunk is fetched by several
    // connections at once, in short runs, the busy ones having given up their runs at the start
    // to come; a reader near the connections (its chunk inside their runs) moves none of them.
    const uint64_t size = uint64_t{32} << 20;
    const uint64_t far = 1536; // 24 MiB in
    const uint64_t windowChunks = UriLanes::kWindowBytes / kChunk;
    const std::string body = PatternBody(size);
    HttpFixtureServer server([&](const FixtureRequest& r) {
        return Paced(HttpFixtureServer::ServeResource(r, body), 16384, 20);
    });
    ASSERT_TRUE(server.Start());
    UriJob j;
    ASSERT_TRUE(j.Start(server.Url("/jump.bin"), {{"Connections", "4"}}));
    BlockReader reader;
    ASSERT_TRUE(reader.Open(j.job, ChunkLayout{size, kChunk}));
    const auto connectionsAtTheStart = [&] {
        std::set<int> connections;
        for (const FixtureRequest& r : server.Requests()) {
            if (r.hasRange && r.rangeFirst < (uint64_t{8} << 20)) {
                connections.insert(r.connection);
            }
        }
        return connections;
    };
    ASSERT_TRUE(WaitUntil([&] { return connectionsAtTheStart().size() >= 4; }, std::chrono::seconds(30)));

    // Near: a chunk inside the runs under way brings no new connection.
    const int before = server.ConnectionCount();
    for (int i = 0; i < 8; ++i) {
        reader.Want(20);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(server.ConnectionCount(), before);

    // Far: the window comes in over several connections.
    // The reader reads the window in order: it waits for the first chunk of it not there yet.
    uint64_t waiting = far;
    for (int i = 0; i < 2400 && waiting < far + windowChunks; ++i) {
        while (waiting < far + windowChunks && reader.Has(waiting)) {
            ++waiting;
        }
        if (waiting < far + windowChunks) {
            reader.Want(waiting);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_EQ(waiting, far + windowChunks);
    j.job.Close(true, true);

    std::set<int> windowConnections;
    std::string seen; // the requests, shown when a check fails
    for (const FixtureRequest& r : server.Requests()) {
        const uint64_t first = r.rangeFirst / kChunk;
        seen += std::to_string(r.connection) + ":" + std::to_string(first) + "+" +
                std::to_string((r.rangeLast + 1 - r.rangeFirst) / kChunk) + " ";
        if (r.hasRange && first >= far && first < far + windowChunks) {
            windowConnections.insert(r.connection);
            EXPECT_LE(r.rangeLast + 1 - r.rangeFirst, UriLanes::kWindowRunBytes)
                << "a run in the window is short, so the window splits";
        }
    }
    EXPECT_GE(windowConnections.size(), 3u) << seen;
}

TEST(UriLanes, FirstOffsetOpensANewDownloadAtItsFirstReadersBytes) {
    // A new download told where its first reader starts: the first connection's first request
    // asks for the run there, no other request asks for those bytes again, and the download still
    // completes whole. An offset past the end changes nothing but that first answer (416, the
    // size in it).
    const uint64_t size = uint64_t{6} << 20;
    const std::string body = PatternBody(size);
    const struct {
        const char* name;
        uint64_t offset;
        uint64_t firstAsked; // where the first request starts
    } cases[] = {{"at the start", 0, 0},
                 {"inside", 5 * kChunk * 64 + 100, 5 * kChunk * 64},
                 {"past the end", size + 1000, size + 1000 - (size + 1000) % kChunk}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpFixtureServer server([&](const FixtureRequest& r) {
            return Paced(HttpFixtureServer::ServeResource(r, body), 65536, 2);
        });
        ASSERT_TRUE(server.Start());
        UriJob j;
        ASSERT_TRUE(j.Start(server.Url("/first.bin"), {{"FirstOffset", std::to_string(c.offset)}}));
        ASSERT_TRUE(j.Complete(size)) << j.job.ValidBytes();
        j.CheckOutput("first.bin", size);
        const std::vector<FixtureRequest> requests = server.Requests();
        ASSERT_FALSE(requests.empty());
        ASSERT_TRUE(requests.front().hasRange);
        EXPECT_EQ(requests.front().rangeFirst, c.firstAsked);
        if (c.offset < size) {
            EXPECT_GE(requests.front().rangeLast + 1, c.firstAsked + PYRPluginUriFile::kRunBytes);
            for (size_t i = 1; i < requests.size(); ++i) {
                const FixtureRequest& r = requests[i];
                EXPECT_FALSE(r.hasRange && r.rangeFirst <= c.firstAsked &&
                             c.firstAsked <= r.rangeLast)
                    << "the first reader's bytes asked for again: " << r.text;
            }
        }
    }
}

TEST(UriLanes, AStalledReadersRunHoldsTheOtherConnectionsBackOnlyBriefly) {
    // While a connection fetches a run for a waiting reader, the others hold back so that the
    // reader's bytes get the machine first, but only briefly: a run that stalls at the server
    // for seconds must not stall the rest of the download with it.
    const uint64_t size = uint64_t{8} << 20;
    const uint64_t far = 400; // 6.25 MiB in
    const uint64_t runChunks = PYRPluginUriFile::kRunBytes / kChunk;
    const std::string body = PatternBody(size);
    std::atomic<bool> stalled{false};
    HttpFixtureServer server([&](const FixtureRequest& r) {
        FixtureReply reply = HttpFixtureServer::ServeResource(r, body);
        if (!(r.hasRange && r.rangeFirst == far * kChunk)) {
            return Paced(std::move(reply), 65536, 5); // the others at a few MB/s each
        }
        // The reader's run: its first two chunks, then five seconds of nothing.
        stalled = true;
        FixtureReply out = Paced(std::move(reply), 2 * kChunk, 0);
        out.insert(out.begin() + 1, FixtureAction::Pause(5000));
        return out;
    });
    ASSERT_TRUE(server.Start());
    UriJob j;
    ASSERT_TRUE(j.Start(server.Url("/stall.bin")));
    BlockReader reader;
    ASSERT_TRUE(reader.Open(j.job, ChunkLayout{size, kChunk}));
    reader.Want(far);
    ASSERT_TRUE(WaitUntil([&] { return stalled.load() || reader.Has(far); }));
    ASSERT_TRUE(stalled.load()) << "the far chunk came in a run of another start";
    // Every chunk outside the stalled run arrives while the run still stalls.
    const auto othersIn = [&] {
        reader.Want(far); // still waiting: refreshed, as a blocked reader does
        for (uint64_t c = 0; c < size / kChunk; ++c) {
            if ((c < far || c >= far + runChunks) && !reader.Has(c)) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(WaitUntil(othersIn, std::chrono::seconds(20)));
    EXPECT_FALSE(reader.Has(far + 2)) << "the stalled run ended first: the check proves nothing";
    ASSERT_TRUE(j.Complete(size)) << j.job.ValidBytes();
    j.CheckOutput("stall.bin", size);
}
