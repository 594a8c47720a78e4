// The built-in "UriFile" plug-in against the project's HTTP fixture server (which records every
// request and connection) and a real nginx: one range request across consecutive chunks, a new
// one on a jump, pause and resume, and a large download through a whole job.
#include "common/TestSupport.h"
#include "engine/EngineTestSupport.h"
#include "engine/builtins/PYRPluginUriFile.h"
#include "engine/job/PYRServiceFileDDI.h"
#include "engine/pluginhost/PYRPluginHost.h"
#include "fixtures/BytePattern.h"
#include "fixtures/HttpFixtureServer.h"
#include "fixtures/NginxFixture.h"
#include "http/UriFileResult.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace korvo::test;

namespace {

constexpr uint64_t kChunk = 16384;

// Stands in for the job: hands out the chunks of a script in order, a run of consecutive ones at
// a time (up to the count asked for), and only as many as the test allows so far; stores what is
// written and records the plug-in's other calls.
class ScriptedJob : public IPYRPluginHostCallback {
public:
    explicit ScriptedJob(std::deque<uint64_t> script) : script_(std::move(script)) {}

    PYRPluginResult OnReady(PYRPluginHost*) override { return Note("ready"); }
    PYRPluginResult OnClaimRange(PYRPluginHost*, uint64_t, uint64_t) override { return 0; }
    PYRPluginResult OnNextRange(PYRPluginHost*, uint64_t* first, uint64_t* count, uint64_t,
                                uint64_t, uint64_t wanted, uint64_t) override {
        std::lock_guard<std::mutex> hold(m_);
        if (script_.empty() || handedOut_ >= allowed_) {
            return PYR_PLUGIN_FAIL;
        }
        *first = script_.front();
        *count = 0;
        do {
            script_.pop_front();
            ++handedOut_;
            ++*count;
        } while (!script_.empty() && handedOut_ < allowed_ && *count < wanted &&
                 script_.front() == *first + *count);
        return PYR_PLUGIN_OK;
    }
    PYRPluginResult OnReleaseRange(PYRPluginHost*, uint64_t first, uint64_t count) override {
        std::lock_guard<std::mutex> hold(m_);
        for (uint64_t i = count; i > 0; --i) {
            script_.push_front(first + i - 1);
            --handedOut_;
        }
        notes_.push_back("release " + std::to_string(first));
        return PYR_PLUGIN_OK;
    }
    PYRPluginResult OnReadChunks(PYRPluginHost*, uint64_t, uint64_t, void*) override { return 6; }
    PYRPluginResult OnWriteChunks(PYRPluginHost*, uint64_t first, uint64_t count,
                                  const void* buffer) override {
        if (const uint32_t ms = writeMs_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms)); // a slow disk
        }
        std::lock_guard<std::mutex> hold(m_);
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t offset = (first + i) * kChunk;
            const uint64_t length = std::min(kChunk, size_ - offset);
            const auto* p = static_cast<const uint8_t*>(buffer) + i * kChunk;
            if (FirstPatternMismatch(p, offset, static_cast<size_t>(length)) != length) {
                notes_.push_back("bad " + std::to_string(first + i));
            }
            written_.push_back(first + i);
        }
        return PYR_PLUGIN_OK;
    }
    PYRPluginResult OnSetTotalSize(PYRPluginHost*, uint64_t size) override {
        std::lock_guard<std::mutex> hold(m_);
        size_ = size;
        return 0;
    }
    PYRPluginResult OnSeekableChanged(PYRPluginHost*, uint32_t s) override {
        return Note("seekable " + std::to_string(s));
    }
    PYRPluginResult OnPluginError(PYRPluginHost*, int32_t code) override {
        return Note("error " + std::to_string(code));
    }

    // Every write takes this long from now on.
    void SlowWrites(uint32_t ms) { writeMs_ = ms; }
    void Allow(size_t n) {
        std::lock_guard<std::mutex> hold(m_);
        allowed_ = n;
    }
    std::vector<uint64_t> Written() {
        std::lock_guard<std::mutex> hold(m_);
        return written_;
    }
    std::vector<std::string> Notes() {
        std::lock_guard<std::mutex> hold(m_);
        return notes_;
    }

private:
    PYRPluginResult Note(std::string s) {
        std::lock_guard<std::mutex> hold(m_);
        notes_.push_back(std::move(s));
        return 0;
    }
    std::mutex m_;
    std::atomic<uint32_t> writeMs_{0};
    std::deque<uint64_t> script_;
    size_t allowed_ = ~size_t{0};
    size_t handedOut_ = 0;
    uint64_t size_ = 0;
    std::vector<uint64_t> written_;
    std::vector<std::string> notes_;
};

std::string PatternBody(size_t size) {
    std::string body(size, '\0');
    FillPattern(reinterpret_cast<uint8_t*>(body.data()), 0, size);
    return body;
}

size_t Count(const std::vector<std::string>& notes, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& s : notes) {
        n += s.rfind(prefix, 0) == 0;
    }
    return n;
}

} // namespace

TEST(UriPlugin, ErrorMapping) {
    const struct {
        int32_t in, out;
    } cases[] = {{UF_OK, 0},
                 {UF_GATEWAY_TIMEOUT, 257},
                 {UF_NO_SPACE, 4},
                 {UF_INVALID_PARAM, 3},
                 {UF_NOT_IMPLEMENTED, 2},
                 {UF_WOULD_BLOCK, 258},
                 {UF_HTTP_BAD_REQUEST, 259},
                 {UF_HTTP_UNAUTHORIZED, 260},
                 {UF_HTTP_FORBIDDEN, 261},
                 {UF_HTTP_NOT_FOUND, 262},
                 {UF_HTTP_VARIANT_NEGOTIATES, 263},
                 {UF_TLS_VERIFY_FAILED, 264},
                 {UF_TLS_FAILED, 265},
                 {UF_INSECURE_REDIRECT, 266},
                 {UF_PROXY_AUTH_REQUIRED, 267},
                 {UF_PROXY_FAILED, 268},
                 {UF_FAIL, 1},
                 {UF_PENDING, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(PYRPluginUriFile::MapResult(c.in), c.out) << c.in;
    }
    // A failed open with the generic code is told by why its connections failed; a code that
    // says more keeps its number.
    const struct {
        int32_t in;
        uint64_t cause;
        int32_t out;
    } failures[] = {{UF_FAIL, UF_CAUSE_NONE, 1},       {UF_FAIL, UF_CAUSE_REFUSED, 269},
                    {UF_FAIL, UF_CAUSE_UNRESOLVED, 271}, {UF_FAIL, UF_CAUSE_TIMED_OUT, 274},
                    {UF_FAIL, 500, 1500},                {UF_FAIL, 99, 1},
                    {UF_FAIL, 600, 1},                   {UF_HTTP_NOT_FOUND, 404, 262},
                    {UF_GATEWAY_TIMEOUT, 503, 257},      {UF_TLS_FAILED, UF_CAUSE_RESET, 265}};
    for (const auto& f : failures) {
        EXPECT_EQ(PYRPluginUriFile::MapFailure(f.in, f.cause), f.out) << f.in << " " << f.cause;
    }
}

TEST(UriPlugin, ConsecutiveChunksShareOneRequestAndAJumpStartsAnother) {
    // The jump goes past what the transfer buffers ahead of the reader (a few MiB), so its bytes
    // must come from a new request.
    constexpr uint64_t kFar = 800;
    const std::string body = PatternBody(1024 * kChunk);
    HttpFixtureServer server(
        [&](const FixtureRequest& r) { return HttpFixtureServer::ServeResource(r, body); });
    ASSERT_TRUE(server.Start());
    ScriptedJob job({0, 1, 2, kFar, kFar + 1});
    PYRPluginHost host(u"UriFile", &job, u"", u"");
    ASSERT_EQ(host.Load({{"uri", server.Url("/f.bin")}, {"UserAgent", "korvo-test"}}, 0, kChunk),
              PYR_PLUGIN_OK);
    ASSERT_TRUE(WaitUntil([&] { return job.Written().size() == 5; }));
    // The two runs may come over two connections, so their writes may land in either order.
    std::vector<uint64_t> written = job.Written();
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<uint64_t>{0, 1, 2, kFar, kFar + 1}));
    const std::vector<std::string> notes = job.Notes();
    EXPECT_EQ(Count(notes, "bad"), 0u);
    EXPECT_EQ(Count(notes, "ready"), 1u);
    EXPECT_EQ(Count(notes, "seekable 1"), 1u);
    EXPECT_EQ(Count(notes, "error"), 0u);
    // Ranged requests: none begins at chunk 1, 2 or kFar + 1; exactly one begins at kFar.
    size_t atFar = 0;
    for (const FixtureRequest& r : server.Requests()) {
        EXPECT_EQ(r.Header("User-Agent"), "korvo-test");
        if (!r.hasRange) {
            continue;
        }
        EXPECT_NE(r.rangeFirst, 1 * kChunk);
        EXPECT_NE(r.rangeFirst, 2 * kChunk);
        EXPECT_NE(r.rangeFirst, (kFar + 1) * kChunk);
        atFar += r.rangeFirst == kFar * kChunk;
    }
    EXPECT_EQ(atFar, 1u);
    const char16_t* forwarded = nullptr;
    EXPECT_EQ(PYRPluginHost::GetOption(host.Options(), u"forwardedURI", &forwarded), PYR_PLUGIN_OK);
    host.Unload();
}

TEST(UriPlugin, SourceWithoutRangesIsReadInOrderFromItsOneAnswer) {
    // The server answers every request, ranged or not, with a plain 200 and the whole body.
    // Whatever order the job hands chunks out in, each arrives with the right bytes: later chunks
    // by reading on, a chunk the stream has already passed by starting a new answer.
    constexpr uint64_t kChunks = 48;
    const std::string body = PatternBody(kChunks * kChunk - 100); // a short last chunk
    struct Case {
        const char* name;
        std::deque<uint64_t> script;
        size_t passes; // answers from the start the script needs
    };
    std::deque<uint64_t> inOrder, resumed;
    for (uint64_t i = 0; i < kChunks; ++i) {
        inOrder.push_back(i);
        if (i >= 20) {
            resumed.push_back(i); // chunks 0 to 19 are valid already
        }
    }
    const Case cases[] = {
        {"in order", inOrder, 2},
        {"resumed half way", resumed, 2},
        {"back to a chunk already passed", {30, 31, 5, 6, 40}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResourceOptions plain;
        plain.ranges = false;
        HttpFixtureServer server([&](const FixtureRequest& r) {
            return HttpFixtureServer::ServeResource(r, body, plain);
        });
        ASSERT_TRUE(server.Start());
        ScriptedJob job(c.script);
        PYRPluginHost host(u"UriFile", &job, u"", u"");
        ASSERT_EQ(host.Load({{"uri", server.Url("/plain.bin")}}, 0, kChunk), PYR_PLUGIN_OK);
        const std::vector<uint64_t> expected(c.script.begin(), c.script.end());
        ASSERT_TRUE(WaitUntil([&] { return job.Written().size() == expected.size(); }))
            << job.Written().size() << " of " << expected.size();
        host.Unload();
        EXPECT_EQ(job.Written(), expected);
        const std::vector<std::string> notes = job.Notes();
        EXPECT_EQ(Count(notes, "bad"), 0u);
        EXPECT_EQ(Count(notes, "error"), 0u);
        EXPECT_EQ(Count(notes, "seekable 1"), 0u); // no random access was promised
        // One pass through the source per answer from the start (each pass is a ranged request
        // refused with the plain 200, then the plain request): the plug-in neither spins on
        // requests that cannot be made nor reconnects for chunks that lie ahead.
        EXPECT_LE(static_cast<size_t>(server.ConnectionCount()), 2 * c.passes);
        EXPECT_LE(server.RequestCount(), 2 * c.passes);
    }
}

TEST(UriPlugin, ShortPauseKeepsTheConnectionLongPauseDropsIt) {
    const std::string body = PatternBody(64 * kChunk);
    HttpFixtureServer server(
        [&](const FixtureRequest& r) { return HttpFixtureServer::ServeResource(r, body); });
    ASSERT_TRUE(server.Start());
    std::deque<uint64_t> all;
    for (uint64_t i = 0; i < 64; ++i) {
        all.push_back(i);
    }
    ScriptedJob job(all);
    job.Allow(3);
    PYRPluginHost host(u"UriFile", &job, u"", u"");
    // One connection, so that the count of connections at the server tells whether it was kept.
    ASSERT_EQ(host.Load({{"uri", server.Url("/f.bin")}, {"Connections", "1"}}, 0, kChunk),
              PYR_PLUGIN_OK);
    ASSERT_TRUE(WaitUntil([&] { return job.Written().size() == 3; }));
    const int connections = server.ConnectionCount();

    ASSERT_EQ(host.Pause(), PYR_PLUGIN_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(host.Resume(), PYR_PLUGIN_OK);
    job.Allow(6);
    ASSERT_TRUE(WaitUntil([&] { return job.Written().size() == 6; }));
    EXPECT_EQ(server.ConnectionCount(), connections); // the same connection went on

    ASSERT_EQ(host.Pause(), PYR_PLUGIN_OK);
    job.Allow(64);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(job.Written().size(), 6u); // nothing fetched while paused
    ASSERT_EQ(host.Resume(), PYR_PLUGIN_OK);
    ASSERT_TRUE(WaitUntil([&] { return job.Written().size() == 64; }));
    EXPECT_GT(server.ConnectionCount(), connections); // dropped, then connected anew
    EXPECT_EQ(Count(job.Notes(), "bad"), 0u);
    EXPECT_EQ(Count(job.Notes(), "ready"), 2u);
    host.Unload();
}

TEST(UriPlugin, NextRunIsAskedForOnceTheCurrentOneIsInNotOnceItsWritesCatchUp) {
    // The job writes slowly, the network is fast: the connection has a whole run long before the
    // job has taken it. The next run's request must go out then, so the connection does not idle
    // while the writes catch up.
    constexpr uint64_t kRun = PYRPluginUriFile::kRunBytes / kChunk;
    constexpr uint64_t kChunks = 3 * kRun;
    const std::string body = PatternBody(kChunks * kChunk);
    std::deque<uint64_t> all;
    for (uint64_t i = 0; i < kChunks; ++i) {
        all.push_back(i);
    }
    ScriptedJob job(all);
    job.SlowWrites(25);
    std::atomic<int64_t> writtenWhenAsked{-1};
    HttpFixtureServer server([&](const FixtureRequest& r) {
        if (r.hasRange && r.rangeFirst == kRun * kChunk) {
            writtenWhenAsked = static_cast<int64_t>(job.Written().size());
        }
        return HttpFixtureServer::ServeResource(r, body);
    });
    ASSERT_TRUE(server.Start());
    PYRPluginHost host(u"UriFile", &job, u"", u"");
    ASSERT_EQ(host.Load({{"uri", server.Url("/f.bin")}, {"Connections", "1"}}, 0, kChunk),
              PYR_PLUGIN_OK);
    ASSERT_TRUE(
        WaitUntil([&] { return job.Written().size() == kChunks; }, std::chrono::seconds(60)))
        << job.Written().size();
    host.Unload();
    EXPECT_EQ(Count(job.Notes(), "bad"), 0u);
    // Asked for while at most half of the first run was written (asking only when the writes
    // near the run's end comes after three quarters of it).
    EXPECT_GE(writtenWhenAsked.load(), 0);
    EXPECT_LE(writtenWhenAsked.load(), static_cast<int64_t>(kRun / 2));
}

TEST(UriPlugin, LargeDownloadThroughAJobEqualsTheSource) {
    if (!NginxFixture::Available()) {
        GTEST_SKIP() << "nginx is not installed";
    }
#ifdef KORVO_SANITIZE_BUILD
    const uint64_t size = uint64_t{32} << 20; // the sanitizers make every byte cost more
#else
    const uint64_t size = uint64_t{256} << 20;
#endif
    NginxFixture nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    ASSERT_TRUE(nginx.WritePatternFile("big.bin", size));
    PYRJobNumbers numbers;
    PYRServiceFileDDI job(&numbers, nullptr);
    const std::string downloads = MakeTempDir("downloads");
    JobStartParams params;
    params.source = U16(nginx.Url("/big.bin"));
    params.downloadDirectory = U16(downloads);
    params.workDirectory = U16(downloads);
    ASSERT_EQ(job.Start(params), PYR_WOULD_BLOCK);
    ASSERT_TRUE(WaitUntil([&] { return job.Status() != PYR_WOULD_BLOCK; })) << job.Status();
    ASSERT_EQ(job.Status(), PYR_OK);
    ASSERT_TRUE(WaitUntil([&] { return job.ValidBytes() == size; }, std::chrono::seconds(100)))
        << job.ValidBytes();
    const std::string out = downloads + "/big.bin";
    ASSERT_EQ(U8(job.OutFilename()), out);
    job.Close(false, false);
    std::ifstream file(out, std::ios::binary);
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t offset = 0;
    while (file) {
        file.read(reinterpret_cast<char*>(buffer.data()),
                  static_cast<std::streamsize>(buffer.size()));
        const size_t n = static_cast<size_t>(file.gcount());
        ASSERT_EQ(FirstPatternMismatch(buffer.data(), offset, n), n) << offset;
        offset += n;
    }
    EXPECT_EQ(offset, size);
}
