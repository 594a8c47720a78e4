// The download reader against a scripted service and a resume block this test controls: which
// bytes it serves, what it writes into the block, and when it switches to the output file.
#include "ScriptedService.h"
#include "client/PYRFileDDI.h"
#include "common/TestSupport.h"
#include "fixtures/BytePattern.h"
#include "os/ClientToken.h"
#include "os/KorvoTime.h"
#include "service/CommandChannel.h"
#include "service/PYRServiceProtocol.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using korvo::test::FakeDownload;
using korvo::test::ScriptedService;
namespace proto = PYRServiceProtocol;

std::string Pattern(uint64_t offset, size_t length) {
    std::string s(length, '\0');
    korvo::test::FillPattern(reinterpret_cast<uint8_t*>(s.data()), offset, length);
    return s;
}

class Reader : public ::testing::Test {
protected:
    static constexpr uint64_t kTotal = 10000; // chunks 0 to 9, the last one 784 bytes
    static constexpr uint64_t kChunk = 1024;
    static constexpr uint32_t kPreload = 100;

    void SetUp() override {
        CommandChannel::Instance();
        KorvoOS::ClientToken::ForThisProcess();
        ASSERT_TRUE(download_.Valid());
        // Bytes the job has not claimed yet: anything but the real content.
        download_.WritePayload(0, std::string(kTotal, 'x'));
        download_.WritePayload(0, Pattern(0, kPreload)); // the preload is written at open
        service_.Answer(proto::kOpen, PYR_OK);
        service_.Answer(proto::kRelease, PYR_OK);
        service_.Answer(proto::kPause, PYR_OK);
        service_.On(proto::kFileInfo, [this](const DescriptorStore&, DescriptorStore& answer) {
            download_.Describe(answer);
            if (!finalName_.empty()) {
                answer.Set("file", "out_filename", finalName_);
            }
            return PYR_OK;
        });
        ASSERT_TRUE(service_.Start());
        ASSERT_EQ(reader_.open_uri(u"http://example/a", u"", u"", {}), PYR_OK);
    }
    void TearDown() override {
        EXPECT_EQ(reader_.close(), PYR_OK);
        EXPECT_EQ(service_.Count(proto::kRelease), 1u);
        service_.Stop();
    }
    void StoreChunks(uint64_t first, uint64_t end) {
        for (uint64_t i = first; i < end; ++i) {
            download_.Store(i, Pattern(i * kChunk, download_.Layout().ChunkLength(i)));
        }
    }
    // Reads `n` bytes at `offset`; the code, and the bytes in `out`.
    PYRResult ReadAt(uint64_t offset, uint32_t n, std::string& out) {
        EXPECT_EQ(reader_.seek(static_cast<int64_t>(offset), PYR_SEEK_FROM_START, nullptr), PYR_OK);
        out.assign(n, '\0');
        uint32_t count = 0;
        const PYRResult r = reader_.read(out.data(), n, &count);
        out.resize(r == PYR_OK ? count : 0);
        return r;
    }
    uint64_t Requested() {
        uint64_t v = 0;
        download_.WithBlock([&](const ResumeBlockView& b) { v = b.RequestedChunk(); });
        return v;
    }

    std::string dir_ = korvo::test::MakeTempDir("dl");
    FakeDownload download_{dir_, kTotal, kChunk, kPreload};
    ScriptedService service_;
    PYRFileDDI reader_;
    std::string finalName_;
};

TEST_F(Reader, NeverServesBytesOfAChunkWhoseBitIsClear) {
    download_.WithBlock([](const ResumeBlockView& b) {
        b.SetRequestedChunk(77);
        b.SetLastActivity(88);
    });
    std::string got;
    // Inside the preload: served although no bit is set, and nothing is written into the block.
    ASSERT_EQ(ReadAt(0, 50, got), PYR_OK);
    EXPECT_EQ(got, Pattern(0, 50));
    download_.WithBlock([](const ResumeBlockView& b) {
        EXPECT_EQ(b.RequestedChunk(), 77u);
        EXPECT_EQ(b.LastActivity(), 88u);
    });

    // Past the preload in the same chunk: missing, the wanted chunk is written, the position stays.
    ASSERT_EQ(ReadAt(80, 50, got), PYR_WOULD_BLOCK);
    EXPECT_EQ(Requested(), 0u);
    download_.WithBlock([](const ResumeBlockView& b) { EXPECT_NE(b.LastActivity(), 88u); });
    uint64_t position = 0;
    ASSERT_EQ(reader_.get_position(&position), PYR_OK);
    EXPECT_EQ(position, 80u);

    // The job writes chunk 0: the reader must not answer from what it held before the bit was set.
    StoreChunks(0, 1);
    ASSERT_EQ(ReadAt(80, 50, got), PYR_OK);
    EXPECT_EQ(got, Pattern(80, 50));

    // A read over chunks 1 to 3 with 2 missing waits and asks for its first chunk.
    StoreChunks(1, 2);
    StoreChunks(3, 4);
    ASSERT_EQ(ReadAt(kChunk + 10, 2 * kChunk + 20, got), PYR_WOULD_BLOCK);
    EXPECT_EQ(Requested(), 1u);
    StoreChunks(2, 3);
    ASSERT_EQ(ReadAt(kChunk + 10, 2 * kChunk + 20, got), PYR_OK);
    EXPECT_EQ(got, Pattern(kChunk + 10, 2 * kChunk + 20));
}

TEST_F(Reader, SmallReadsReadsOverChunksAndTheEnd) {
    StoreChunks(0, 10);
    std::string got;
    // Reads of several sizes and alignments cover the whole file exactly.
    std::string all;
    const uint32_t sizes[] = {7, 1024, 3000, 1, 1017, 2048, 500};
    ASSERT_EQ(reader_.seek(0, PYR_SEEK_FROM_START, nullptr), PYR_OK);
    for (size_t k = 0; all.size() < kTotal; ++k) {
        std::string piece(sizes[k % 7], '\0');
        uint32_t count = 0;
        ASSERT_EQ(reader_.read(piece.data(), sizes[k % 7], &count), PYR_OK) << all.size();
        all.append(piece, 0, count);
    }
    EXPECT_TRUE(all == Pattern(0, kTotal));

    ASSERT_EQ(ReadAt(kTotal - 10, 100, got), PYR_OK);
    EXPECT_EQ(got, Pattern(kTotal - 10, 10));
    EXPECT_EQ(ReadAt(kTotal, 1, got), PYR_INVALID_PARAM);
    uint64_t position = 0;
    EXPECT_EQ(reader_.seek(0, PYR_SEEK_FROM_END, &position), PYR_OK);
    EXPECT_EQ(position, kTotal);
    EXPECT_EQ(reader_.seek(-kTotal, PYR_SEEK_FROM_CURRENT, &position), PYR_OK);
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(reader_.seek(0, 3, &position), PYR_INVALID_PARAM);
    EXPECT_EQ(position, 0u);

    PYRFileInfo info{};
    ASSERT_EQ(reader_.get_info(&info), PYR_OK);
    EXPECT_EQ(info.totalSize, kTotal);
    EXPECT_EQ(info.chunkSize, kChunk);
    ASSERT_NE(info.chunkBitmap, nullptr);
    EXPECT_EQ(info.chunkBitmap[0], 0xff);
    EXPECT_EQ(info.chunkBitmap[1], 0x03);
}

TEST_F(Reader, CompletionAsksOnceForTheFinalNameAndReadsThatFile) {
    StoreChunks(0, 3);
    std::string got;
    ASSERT_EQ(ReadAt(0, 600, got), PYR_OK); // caches chunk 0 from the payload
    std::u16string path;
    EXPECT_EQ(reader_.get_output_path(path), PYR_WOULD_BLOCK);

    // The job completes and renames the payload; the name it chose differs from the first one.
    // A new file of the payload's name holds other bytes, so reading it would show.
    const std::string final = dir_ + "/out(1).bin";
    download_.WithBlock([&](const ResumeBlockView& b) {
        for (uint64_t i = 0; i < 10; ++i) {
            ChunkLayout::SetBit(b.Bitmap(), i);
        }
        download_.WritePayload(3 * kChunk, Pattern(3 * kChunk, kTotal - 3 * kChunk));
        b.SetValidBytes(kTotal);
        ASSERT_EQ(std::rename(download_.Payload().c_str(), final.c_str()), 0);
    });
    korvo::test::WriteFile(download_.Payload(), std::string(kTotal, 'y'));
    finalName_ = final;
    const size_t asked = service_.Count(proto::kFileInfo);
    // Asked before any read saw the completion, the path is already the final one.
    ASSERT_EQ(reader_.get_output_path(path), PYR_OK);
    EXPECT_EQ(path, std::u16string(final.begin(), final.end()));
    ASSERT_EQ(ReadAt(5000, 3000, got), PYR_OK);
    EXPECT_EQ(got, Pattern(5000, 3000));
    ASSERT_EQ(ReadAt(1, 9000, got), PYR_OK);
    EXPECT_TRUE(got == Pattern(1, 9000));
    EXPECT_EQ(service_.Count(proto::kFileInfo), asked + 1);
}

// The job completes and renames the payload between a read's bitmap check and its file read (here:
// before the read, with the block not yet saying so). The bytes whose bits are set are still read.
TEST_F(Reader, PayloadRenamedUnderTheReaderIsStillRead) {
    StoreChunks(3, 5);
    ASSERT_EQ(std::rename(download_.Payload().c_str(), download_.Output().c_str()), 0);
    std::string got;
    ASSERT_EQ(ReadAt(3 * kChunk + 10, 1500, got), PYR_OK);
    EXPECT_EQ(got, Pattern(3 * kChunk + 10, 1500));
    ASSERT_EQ(ReadAt(3 * kChunk, 2 * kChunk, got), PYR_OK); // whole chunks, past the cache
    EXPECT_EQ(got, Pattern(3 * kChunk, 2 * kChunk));
}

// A job that failed for good says so in its block: a read waiting for a chunk nobody will write
// gets the job's code at once (a blocking read too), while the chunks that are there stay readable.
TEST_F(Reader, FailedJobEndsWaitsButKeepsPresentBytes) {
    StoreChunks(0, 2);
    std::string got;
    ASSERT_EQ(ReadAt(5 * kChunk, 10, got), PYR_WOULD_BLOCK);
    PYRFileInfo info{};
    ASSERT_EQ(reader_.get_info(&info), PYR_OK);
    download_.WithBlock([](const ResumeBlockView& b) { b.SetJobStatus(PYR_FAIL); });
    // Whoever watches the download's progress learns it as well, its record left as it was.
    info.totalSize = 7;
    EXPECT_EQ(reader_.get_info(&info), PYR_FAIL);
    EXPECT_EQ(info.totalSize, 7u);
    // The wait between two attempts of a blocking read ends as soon as the failure shows.
    const auto t0 = std::chrono::steady_clock::now();
    reader_.wait_for_data(5000, reader_);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_EQ(ReadAt(5 * kChunk, 10, got), PYR_FAIL);
    EXPECT_EQ(ReadAt(kChunk - 5, 1000, got), PYR_OK);
    EXPECT_EQ(got, Pattern(kChunk - 5, 1000));
}

TEST_F(Reader, PauseAndRemoveSetTheirFlagsAndKeepTheOthers) {
    download_.WithBlock([](const ResumeBlockView& b) {
        b.SetFlags(kResumeFlagCanSeek | 0x100);
        b.Set<uint32_t, offsetof(ResumeBlockTrailer, jobStatus)>(0xabcd);
    });
    auto flags = [&] {
        uint32_t f = 0;
        download_.WithBlock([&](const ResumeBlockView& b) { f = b.Flags(); });
        return f;
    };
    ASSERT_EQ(reader_.pause(1), PYR_OK);
    EXPECT_EQ(flags(), kResumeFlagCanSeek | 0x100 | kResumeFlagPause);
    EXPECT_EQ(service_.Count(proto::kPause), 0u); // the service acts on the flag
    EXPECT_FALSE(reader_.is_paused());
    download_.WithBlock([](const ResumeBlockView& b) { b.SetPaused(1); });
    EXPECT_TRUE(reader_.is_paused());
    ASSERT_EQ(reader_.pause(0), PYR_OK);
    EXPECT_EQ(flags(), kResumeFlagCanSeek | 0x100);
    ASSERT_EQ(service_.Count(proto::kPause), 1u);
    EXPECT_EQ(service_.Requests().back().store.GetText("+params", "pause"), "0");

    ASSERT_EQ(reader_.remove(1, 0), PYR_OK);
    EXPECT_EQ(flags(), kResumeFlagCanSeek | 0x100 | kResumeFlagRemove | kResumeFlagDeleteCompanion);
    ASSERT_EQ(reader_.remove(2, 3), PYR_OK); // only bit 0 of each counts
    EXPECT_EQ(flags(), kResumeFlagCanSeek | 0x100 | kResumeFlagRemove | kResumeFlagDeleteOutput);
    download_.WithBlock([](const ResumeBlockView& b) {
        EXPECT_EQ((b.Get<uint32_t, offsetof(ResumeBlockTrailer, jobStatus)>()), 0xabcdu);
    });
}

TEST_F(Reader, RepublishedDownloadInvalidatesTheReader) {
    StoreChunks(0, 10);
    download_.WithBlock([](const ResumeBlockView& b) { b.SetTimestamp(999); });
    std::string got;
    uint64_t position = 0;
    PYRFileInfo info{};
    std::u16string path;
    // A read is the first to see it (it checks the timestamp under its own lock).
    std::string bytes(10, '\0');
    uint32_t count = 0;
    EXPECT_EQ(reader_.read(bytes.data(), 10, &count), PYR_INVALID_FILE_HANDLE);
    EXPECT_EQ(count, 0u);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(reader_.check_open(), PYR_INVALID_FILE_HANDLE);
        EXPECT_EQ(reader_.read(got.data(), 0, nullptr), PYR_INVALID_FILE_HANDLE);
        EXPECT_EQ(reader_.seek(0, 0, &position), PYR_INVALID_FILE_HANDLE);
        EXPECT_EQ(reader_.get_position(&position), PYR_INVALID_FILE_HANDLE);
        EXPECT_EQ(reader_.get_info(&info), PYR_INVALID_FILE_HANDLE);
        EXPECT_EQ(reader_.pause(1), PYR_INVALID_FILE_HANDLE);
        EXPECT_EQ(reader_.remove(1, 1), PYR_INVALID_FILE_HANDLE);
        EXPECT_EQ(reader_.get_output_path(path), PYR_INVALID_FILE_HANDLE);
        EXPECT_FALSE(reader_.is_paused());
    }
    // Even the old timestamp coming back does not revive it.
    download_.WithBlock([&](const ResumeBlockView& b) { b.SetTimestamp(download_.Timestamp()); });
    EXPECT_EQ(reader_.check_open(), PYR_INVALID_FILE_HANDLE);
}

// An open the service accepted is released at close even when the reader never became ready.
TEST(ReaderOpen, AcceptedButNotReadyIsReleasedAndBadAnswersStick) {
    CommandChannel::Instance();
    KorvoOS::ClientToken::ForThisProcess();
    ScriptedService service;
    service.Answer(proto::kOpen, PYR_OK);
    service.Answer(proto::kFileInfo, PYR_WOULD_BLOCK);
    service.Answer(proto::kRelease, PYR_OK);
    ASSERT_TRUE(service.Start());
    {
        PYRFileDDI reader;
        ASSERT_EQ(reader.open_uri(u"http://example/b", u"", u"", {}), PYR_WOULD_BLOCK);
        EXPECT_EQ(reader.check_open(), PYR_WOULD_BLOCK);
        EXPECT_EQ(reader.close(), PYR_OK);
        EXPECT_EQ(service.Count(proto::kRelease), 1u);
        EXPECT_EQ(reader.close(), PYR_OK);
        EXPECT_EQ(service.Count(proto::kRelease), 1u);
    }
    // An answer without the object names is a failure that sticks: asked once, then remembered.
    service.On(proto::kFileInfo, [](const DescriptorStore&, DescriptorStore& answer) {
        answer.Set("file", "out_filename", "/x/out.bin");
        answer.Set("file", "timestamp", "5");
        answer.Set("file", "chunkSize", "1024");
        return PYR_OK;
    });
    PYRFileDDI reader;
    EXPECT_EQ(reader.open_uri(u"http://example/c", u"", u"", {}), PYR_SERVICE_IPC_ERROR);
    const size_t asked = service.Count(proto::kFileInfo);
    EXPECT_EQ(reader.check_open(), PYR_SERVICE_IPC_ERROR);
    EXPECT_EQ(service.Count(proto::kFileInfo), asked);
    EXPECT_EQ(reader.close(), PYR_OK);
    EXPECT_EQ(service.Count(proto::kRelease), 2u);
    service.Stop();
}

// Each waiting reader keeps the chunk it misses in a slot of its own in the block's wants table
// (besides the one shared word, which the last reader overwrites), and frees the slot when a read
// finds its chunks or when it closes.
TEST(ReaderWants, EachWaitingReaderHoldsItsMissingChunkUntilServedOrClosed) {
    CommandChannel::Instance();
    KorvoOS::ClientToken::ForThisProcess();
    const std::string dir = korvo::test::MakeTempDir("wants");
    FakeDownload download(dir, 10000, 1024, 0, 901, true);
    ASSERT_TRUE(download.Valid());
    ScriptedService service;
    service.Answer(proto::kOpen, PYR_OK);
    service.Answer(proto::kRelease, PYR_OK);
    service.On(proto::kFileInfo, [&](const DescriptorStore&, DescriptorStore& answer) {
        download.Describe(answer);
        return PYR_OK;
    });
    ASSERT_TRUE(service.Start());
    auto wants = [&] {
        std::vector<uint64_t> out(kResumeWantSlots);
        download.WithBlock([&](const ResumeBlockView& b) {
            out.resize(b.CollectWants(b.BitmapBytes() * 8, KorvoOS::GetTickCount(), out.data()));
        });
        std::sort(out.begin(), out.end());
        return out;
    };
    download.Store(3, Pattern(3 * 1024, 1024));
    PYRFileDDI a, b, c;
    for (PYRFileDDI* r : {&a, &b, &c}) {
        ASSERT_EQ(r->open_uri(u"http://example/w", u"", u"", {}), PYR_OK);
    }
    struct Wait {
        PYRFileDDI* reader;
        uint64_t offset;
        uint32_t size;
    } waits[] = {
        {&a, 3 * 1024, 2048}, // chunk 3 is there: the slot holds 4, the first one missing
        {&b, 8 * 1024, 100},
        {&c, 1 * 1024, 10},
    };
    std::string buffer(4096, '\0');
    uint32_t count = 0;
    for (const Wait& w : waits) {
        ASSERT_EQ(w.reader->seek(static_cast<int64_t>(w.offset), PYR_SEEK_FROM_START, nullptr),
                  PYR_OK);
        ASSERT_EQ(w.reader->read(buffer.data(), w.size, &count), PYR_WOULD_BLOCK);
    }
    EXPECT_EQ(wants(), (std::vector<uint64_t>{1, 4, 8}));
    // Asking again keeps one slot per reader.
    ASSERT_EQ(b.read(buffer.data(), 100, &count), PYR_WOULD_BLOCK);
    EXPECT_EQ(wants(), (std::vector<uint64_t>{1, 4, 8}));
    // Served: the read succeeds and frees the slot; the others keep theirs.
    download.Store(4, Pattern(4 * 1024, 1024));
    ASSERT_EQ(a.read(buffer.data(), 2048, &count), PYR_OK);
    EXPECT_EQ(buffer.substr(0, 2048), Pattern(3 * 1024, 2048));
    EXPECT_EQ(wants(), (std::vector<uint64_t>{1, 8}));
    // Closed while waiting: the slot goes with the reader.
    EXPECT_EQ(b.close(), PYR_OK);
    EXPECT_EQ(wants(), std::vector<uint64_t>{1});
    EXPECT_EQ(c.close(), PYR_OK);
    EXPECT_EQ(wants(), std::vector<uint64_t>{});
    EXPECT_EQ(a.close(), PYR_OK);
    service.Stop();
}

// Several readers of one download in threads of their own, while the job stores chunks in random
// order and then completes: every read that succeeds returns the file's bytes (never the payload's
// unclaimed bytes, neither through the chunk cache nor straight from the file), across chunk
// boundaries, at the end, and after the switch to the output file.
TEST(ReaderConcurrency, ReadersInThreadsSeeOnlyClaimedBytes) {
    CommandChannel::Instance();
    KorvoOS::ClientToken::ForThisProcess();
    constexpr uint64_t kChunk = 1024;
    constexpr uint64_t kTotal = 64 * kChunk + 300;
    // The preload ends inside chunk 1: a read inside it must not load the rest of the chunk.
    constexpr uint32_t kPreload = 1500;
    const std::string dir = korvo::test::MakeTempDir("dl");
    FakeDownload download(dir, kTotal, kChunk, kPreload, 901);
    ASSERT_TRUE(download.Valid());
    download.WritePayload(0, std::string(kTotal, 'x'));
    download.WritePayload(0, Pattern(0, kPreload));
    ScriptedService service;
    service.Answer(proto::kOpen, PYR_OK);
    service.Answer(proto::kRelease, PYR_OK);
    service.On(proto::kFileInfo, [&](const DescriptorStore&, DescriptorStore& answer) {
        download.Describe(answer);
        return PYR_OK;
    });
    ASSERT_TRUE(service.Start());

    std::atomic<bool> stored{false};
    std::atomic<int> wrong{0};
    std::atomic<int> served{0};
    std::atomic<int> preloadRead{0};
    auto reader = [&](int index) {
        PYRFileDDI file;
        const PYRResult opened = file.open_uri(u"http://example/concurrent", u"", u"", {});
        if (opened != PYR_OK) {
            ADD_FAILURE() << "reader " << index << " open: " << opened;
            ++wrong;
            return;
        }
        std::mt19937 random(static_cast<unsigned>(index));
        const uint32_t sizes[] = {1, 100, 1024, 1500, 3 * 1024, 5000, 20000};
        std::string buffer;
        auto readAt = [&](uint64_t at, uint32_t size) -> PYRResult {
            buffer.assign(size, '\0');
            uint32_t count = 0;
            if (file.seek(static_cast<int64_t>(at), PYR_SEEK_FROM_START, nullptr) != PYR_OK) {
                return PYR_FAIL;
            }
            const PYRResult r = file.read(buffer.data(), size, &count);
            if (r == PYR_OK) {
                ++served;
                const uint32_t expected =
                    static_cast<uint32_t>(std::min<uint64_t>(size, kTotal - at));
                if (count != expected || buffer.compare(0, count, Pattern(at, count)) != 0) {
                    ADD_FAILURE() << "reader " << index << ": wrong bytes at " << at << " + "
                                  << size;
                    ++wrong;
                }
            } else if (r != PYR_WOULD_BLOCK && at < kTotal) {
                ADD_FAILURE() << "reader " << index << ": " << r << " at " << at << " + " << size;
                ++wrong;
            }
            return r;
        };
        // Random reads while chunks arrive (a first random position near a chunk's end, so reads
        // also start in one chunk and end in the next).
        // Inside the preload in chunk 1 before the chunk is there, then on past the preload in the
        // same chunk once it is: the second read must not come from what the first one saw.
        readAt(kPreload - 400, 300);
        ++preloadRead;
        while (readAt(kPreload - 400, 600) == PYR_WOULD_BLOCK) {
            std::this_thread::yield();
        }
        do {
            const uint64_t at = random() % kTotal;
            readAt(at, sizes[random() % std::size(sizes)]);
        } while (!stored.load());
        // Then the whole file in order, in uneven pieces, through the switch to the output.
        for (uint64_t at = 0; at < kTotal;) {
            const uint32_t size = sizes[(at / 7 + static_cast<uint64_t>(index)) % std::size(sizes)];
            const PYRResult r = readAt(at, size);
            if (r != PYR_OK) {
                if (r != PYR_WOULD_BLOCK) {
                    break;
                }
                std::this_thread::yield();
                continue;
            }
            at += std::min<uint64_t>(size, kTotal - at);
        }
        if (readAt(kTotal, 1) != PYR_INVALID_PARAM) {
            ++wrong;
        }
        file.close();
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back(reader, i);
    }
    std::vector<uint64_t> order(download.Layout().ChunkCount());
    for (uint64_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    // Chunk 1, which the preload covers in part, comes first, once every reader read its preload.
    std::swap(*std::find(order.begin(), order.end(), 1), order[0]);
    EXPECT_TRUE(
        korvo::test::WaitUntil([&] { return preloadRead.load() == 4; }, std::chrono::seconds(30)));
    for (size_t k = 0; k < order.size(); ++k) {
        const uint64_t i = order[k];
        const uint64_t begin = i * kChunk;
        const uint64_t end = begin + download.Layout().ChunkLength(i);
        if (k == order.size() - 1) {
            // The last chunk: written and claimed with the completion, as the job does it.
            download.WritePayload(begin, Pattern(begin, end - begin));
            download.Complete();
        } else {
            // Bytes first, then the bit; the valid bytes count the preload once.
            download.WithBlock([&](const ResumeBlockView& b) {
                download.WritePayload(begin, Pattern(begin, end - begin));
                ChunkLayout::SetBit(b.Bitmap(), i);
                b.SetValidBytes(b.ValidBytes() + end - std::clamp<uint64_t>(begin, kPreload, end));
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stored = true;
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(served.load(), 0);
    service.Stop();
}

} // namespace
