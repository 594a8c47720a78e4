// The cached HTTP kind (through CreateUriFile) against the scriptable fixture server and a real
// nginx: complete caches, fetch modes, request merging, sequential servers, credentials, cache
// failures and resuming an interrupted download.
#include "HttpFixtureServer.h"
#include "UriFileTestSupport.h"
#include "common/TestSupport.h"
#include "fixtures/BytePattern.h"
#include "fixtures/NginxFixture.h"
#include "urifile/UriFileFactory.h"
#include "urifile/UriFileObject.h"

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace korvo::test;

namespace {

constexpr auto kEventually = std::chrono::seconds(60);

struct Releaser {
    void operator()(IUriFile* f) const { ReleaseUriFile(f, false); }
};
using FilePtr = std::unique_ptr<IUriFile, Releaser>;

int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

// One cache (three files under a fresh directory) and the way to open it.
struct Cache {
    Cache() : dir(MakeTempDir("cache")) {}
    std::string Path(const char* ext) const { return dir + "/c" + ext; }

    FilePtr Open(const std::string& url, UFResult* result = nullptr,
                 CredentialsCallback callback = nullptr, void* context = nullptr) {
        std::u16string uri = Wide(url);
        std::u16string data = FileUrlOf(Path(".ddat"));
        std::u16string mask = FileUrlOf(Path(".dmsk"));
        std::u16string info = FileUrlOf(Path(".dnfo"));
        UriFileParams params;
        params.uri = uri.c_str();
        params.dataUrl = data.c_str();
        params.maskUrl = mask.c_str();
        params.infoUrl = info.c_str();
        IUriFile* file = nullptr;
        UFResult r = CreateUriFile(params, callback, context, &file);
        if (result)
            *result = r;
        return FilePtr(file);
    }

    std::string dir;
};

std::pair<UFResult, std::string> ReadAt(IUriFile* f, uint64_t offset, uint32_t length,
                                        bool block = true) {
    std::string buffer(length, '\0');
    uint32_t got = length;
    UFResult r = f->ReadAt(offset, buffer.data(), &got, block);
    buffer.resize(r == UF_OK ? got : 0);
    return {r, buffer};
}

int32_t State(IUriFile* f) {
    int32_t s = -1;
    f->GetState(&s);
    return s;
}

bool WaitComplete(IUriFile* f) {
    return WaitUntil([f] { return State(f) == UF_STATE_COMPLETE; }, kEventually);
}

bool AllPresent(IUriFile* f, uint64_t offset, uint64_t length) {
    uint64_t o = offset, l = length;
    return f->FindMissingRange(&o, &l) == UF_OK && l == 0;
}

// Ranges the server was asked for, as [first, last] pairs, from request `from` on.
std::vector<std::pair<uint64_t, uint64_t>> Ranges(const HttpFixtureServer& server, size_t from = 0) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    std::vector<FixtureRequest> requests = server.Requests();
    for (size_t i = from; i < requests.size(); ++i)
        if (requests[i].hasRange)
            out.emplace_back(requests[i].rangeFirst, requests[i].rangeLast);
    return out;
}

class CachedFileTest : public ::testing::Test {
protected:
    void Serve(const std::string& body, ResourceOptions options = {}) {
        body_ = body;
        server_.SetHandler([this, options](const FixtureRequest& r) {
            return HttpFixtureServer::ServeResource(r, body_, options);
        });
        ASSERT_TRUE(server_.Start());
    }

    std::string body_;
    HttpFixtureServer server_;
    Cache cache_;
};

TEST_F(CachedFileTest, ACompleteCacheOpensCompleteWithoutAThreadAndServesReads) {
    Serve(TestBytes(300 * 1024 + 77, 3));
    const uint64_t size = body_.size();
    {
        FilePtr f = cache_.Open(server_.Url("/r"));
        ASSERT_TRUE(f);
        ASSERT_EQ(UF_OK, f->SetFetchMode(1, 1));
        ASSERT_TRUE(WaitComplete(f.get()));
    }
    EXPECT_EQ(body_, ReadFile(cache_.Path(".ddat")));
    const size_t requests = server_.RequestCount();

    const int threadsBefore = ThreadCount();
    FilePtr f = cache_.Open(server_.Url("/r"));
    ASSERT_TRUE(f);
    EXPECT_EQ(UF_STATE_COMPLETE, State(f.get()));
    EXPECT_LE(ThreadCount(), threadsBefore); // no fetcher (fixture threads may end meanwhile)
    uint64_t value = 0;
    EXPECT_EQ(UF_OK, f->GetInfo(UF_INFO_TOTAL_SIZE, &value));
    EXPECT_EQ(size, value);
    EXPECT_EQ(UF_OK, f->GetInfo(UF_INFO_COMPLETE, &value));
    EXPECT_EQ(1u, value);
    EXPECT_EQ(UF_OK, f->GetInfo(UF_INFO_PERSISTENT, &value));
    EXPECT_EQ(1u, value);
    EXPECT_EQ(UF_OK, f->GetInfo(UF_INFO_FETCHED_BYTES, &value));
    EXPECT_EQ(size, value);
    EXPECT_EQ(UF_OK, f->GetInfo(UF_INFO_DATA_FILE_SIZE, &value));
    EXPECT_EQ(size, value);

    struct Case {
        uint64_t offset;
        uint32_t length;
        UFResult result;
        uint32_t got;
    } cases[] = {
        {0, 1000, UF_OK, 1000},
        {size - 10, 10, UF_OK, 10},
        {size - 10, 100, UF_OK, 10}, // crossing the end: shortened
        {size, 10, UF_END_OF_FILE, 0},
        {size + 5, 10, UF_END_OF_FILE, 0},
    };
    for (const Case& c : cases) {
        auto [r, bytes] = ReadAt(f.get(), c.offset, c.length, false);
        EXPECT_EQ(c.result, r) << c.offset;
        EXPECT_EQ(c.got, bytes.size()) << c.offset;
        if (r == UF_OK) {
            EXPECT_EQ(body_.substr(c.offset, c.got), bytes);
        }
    }
    // Seek and Read move the position.
    ASSERT_EQ(UF_OK, f->Seek(100, SEEK_BACK_FROM_END));
    char buf[200];
    uint32_t n = sizeof(buf);
    ASSERT_EQ(UF_OK, f->Read(buf, &n, true));
    EXPECT_EQ(100u, n);
    uint64_t pos = 0;
    f->Tell(&pos);
    EXPECT_EQ(size, pos);
    EXPECT_EQ(requests, server_.RequestCount()); // nothing went to the network
    // Strings of the cache.
    std::u16string text;
    EXPECT_EQ(UF_OK, f->GetInfoString(UF_INFO_URI, &text));
    EXPECT_EQ(Wide(server_.Url("/r")), text);
    EXPECT_EQ(UF_FAIL, f->SetInfoString(UF_INFO_URI, u"x"));
    EXPECT_EQ(UF_FAIL, f->SetInfo(UF_INFO_TOTAL_SIZE, 1));
    EXPECT_EQ(UF_OK, f->SetInfo(50, 42));
    EXPECT_EQ(UF_OK, f->GetInfo(50, &value));
    EXPECT_EQ(42u, value);
    // Released with deletion, the cache files go too.
    EXPECT_EQ(UF_OK, ReleaseUriFile(f.release(), true));
    for (const char* ext : {".ddat", ".dmsk", ".dnfo"})
        EXPECT_NE(0, access(cache_.Path(ext).c_str(), F_OK)) << ext;
}

TEST_F(CachedFileTest, FetchModeOneGoesOnFromTheLastDeliveryAndWrapsOnce) {
    Serve(TestBytes(5 * 1048576 + 1234, 4));
    const uint64_t size = body_.size();
    FilePtr f = cache_.Open(server_.Url("/r"));
    ASSERT_TRUE(f);
    uint64_t value = 0;
    ASSERT_EQ(UF_OK, f->GetInfo(UF_INFO_TOTAL_SIZE, &value));
    ASSERT_EQ(size, value);
    EXPECT_EQ(UF_OK, f->GetInfo(UF_INFO_SEEKABLE, &value));
    EXPECT_EQ(1u, value);
    // Mode 0: only what is asked for.
    ASSERT_EQ(UF_OK, f->RequestRange(3 * 1048576, 512 * 1024, 0));
    ASSERT_TRUE(WaitUntil([&] { return AllPresent(f.get(), 3 * 1048576, 512 * 1024); }, kEventually));
    const size_t before = server_.RequestCount();
    ASSERT_EQ(UF_OK, f->SetFetchMode(1, 1));
    ASSERT_TRUE(WaitComplete(f.get()));
    EXPECT_EQ(body_, ReadFile(cache_.Path(".ddat")));

    auto ranges = Ranges(server_, before);
    ASSERT_FALSE(ranges.empty());
    // From the last delivery. The first window's pieces go out over four connections at once and
    // reach the server in any order (one connection may lag behind the others by several
    // requests), but each connection's first request belongs to it, never to the wrap: the first
    // request seen lies at or after the last delivery, and the lowest one there starts exactly
    // at it.
    const uint64_t lastDelivery = 3u * 1048576 + 512 * 1024;
    EXPECT_GE(ranges[0].first, lastDelivery);
    uint64_t lowestAbove = UINT64_MAX;
    for (auto& r : ranges)
        if (r.first >= 3 * 1048576)
            lowestAbove = std::min(lowestAbove, r.first);
    EXPECT_EQ(lastDelivery, lowestAbove);
    // Windows of 1 MiB at most, up to the end and then from the start: each byte once (windows
    // travel over several connections, so their arrival order may mix).
    uint64_t requested = 0, below = 0;
    for (auto& r : ranges) {
        requested += r.second - r.first + 1;
        EXPECT_LE(r.second - r.first + 1, 1048576u);
        if (r.first < 3 * 1048576)
            below += r.second - r.first + 1;
    }
    EXPECT_LE(requested, size); // nothing fetched twice
    EXPECT_GE(below, 3u * 1048576 - 32768); // the wrap: all but the first block came this way
    EXPECT_EQ(UF_OK, f->GetInfo(UF_INFO_FETCHED_BYTES, &value));
    EXPECT_EQ(size, value);
    EXPECT_EQ(UF_OK, f->GetInfo(UF_INFO_SIZE_KNOWN, &value));
    EXPECT_EQ(1u, value);
}

TEST_F(CachedFileTest, NearbyWantedRangesAreFetchedAsOneUpToOneMebibyte) {
    const std::string body = TestBytes(16 * 1048576, 5);
    // The first ranges asked for are answered slowly, so that the later ones wait together in the
    // wanted list.
    server_.SetHandler([&body](const FixtureRequest& r) {
        FixtureReply reply = HttpFixtureServer::ServeResource(r, body);
        if (r.hasRange && r.rangeFirst >= 2 * 1048576 && r.rangeFirst <= 8 * 1048576)
            reply.insert(reply.begin(), FixtureAction::Pause(1500));
        return reply;
    });
    ASSERT_TRUE(server_.Start());
    FilePtr f = cache_.Open(server_.Url("/r"));
    ASSERT_TRUE(f);
    uint64_t size = 0;
    ASSERT_EQ(UF_OK, f->GetInfo(UF_INFO_TOTAL_SIZE, &size));
    constexpr uint64_t M = 1048576, K = 1024;
    for (uint64_t at : {2 * M, 4 * M, 6 * M, 8 * M}) // fills the active list
        ASSERT_EQ(UF_OK, f->RequestRange(at, 64 * K, 0));
    // 64 KiB apart: one range. 64 KiB apart but 1216 KiB together: two.
    ASSERT_EQ(UF_OK, f->RequestRange(10 * M, 64 * K, 0));
    ASSERT_EQ(UF_OK, f->RequestRange(10 * M + 128 * K, 64 * K, 0));
    ASSERT_EQ(UF_OK, f->RequestRange(12 * M, 576 * K, 0));
    ASSERT_EQ(UF_OK, f->RequestRange(12 * M + 640 * K, 576 * K, 0));
    ASSERT_TRUE(WaitUntil([&] {
        return AllPresent(f.get(), 10 * M, 192 * K) && AllPresent(f.get(), 12 * M, 576 * K) &&
               AllPresent(f.get(), 12 * M + 640 * K, 576 * K);
    }, kEventually));
    auto ranges = Ranges(server_);
    auto has = [&](uint64_t first, uint64_t length) {
        for (auto& r : ranges)
            if (r.first == first && r.second == first + length - 1)
                return true;
        return false;
    };
    auto startsAt = [&](uint64_t first) {
        for (auto& r : ranges)
            if (r.first == first)
                return true;
        return false;
    };
    // The fetcher asks the stream in pieces of 256 KiB: the merged pair is one request; the pair
    // too long to merge starts two ranges (merged, 12M + 640K would lie inside a piece).
    EXPECT_TRUE(has(10 * M, 192 * K));
    EXPECT_FALSE(startsAt(10 * M + 128 * K));
    EXPECT_TRUE(startsAt(12 * M));
    EXPECT_TRUE(startsAt(12 * M + 640 * K));
    auto [result, bytes] = ReadAt(f.get(), 10 * M + 100, 1000);
    ASSERT_EQ(UF_OK, result);
    EXPECT_EQ(body.substr(10 * M + 100, 1000), bytes);
}

TEST_F(CachedFileTest, AServerRefusingRangesIsReadAsItsSequentialDownloadArrives) {
    ResourceOptions options;
    options.ranges = false;
    Serve(TestBytes(3 * 1048576 + 99, 6), options);
    FilePtr f = cache_.Open(server_.Url("/r"));
    ASSERT_TRUE(f);
    uint64_t value = 7;
    ASSERT_EQ(UF_OK, f->GetInfo(UF_INFO_SEEKABLE, &value));
    EXPECT_EQ(0u, value);
    const size_t requests = server_.RequestCount();
    EXPECT_EQ(UF_OK, f->RequestRange(2 * 1048576, 65536, 0)); // asks for nothing new
    auto [r, bytes] = ReadAt(f.get(), 2 * 1048576 + 500000, 70000);
    ASSERT_EQ(UF_OK, r);
    EXPECT_EQ(body_.substr(2 * 1048576 + 500000, 70000), bytes);
    EXPECT_EQ(requests, server_.RequestCount());
    for (const FixtureRequest& q : server_.Requests())
        EXPECT_TRUE(!q.hasRange || q.rangeFirst == 0) << q.text;
    ASSERT_TRUE(WaitUntil([&] { return AllPresent(f.get(), 0, body_.size()); }, kEventually));
    auto [end, none] = ReadAt(f.get(), body_.size(), 10);
    EXPECT_EQ(UF_END_OF_FILE, end);
    EXPECT_EQ(UF_OK, f->GetInfo(UF_INFO_SEEKABLE, &value));
    EXPECT_EQ(0u, value);
}

struct Login {
    std::string user, password;
    std::atomic<int> asked{0};
};

int32_t GiveLogin(void* context, std::string* user, std::string* password) {
    auto* login = static_cast<Login*>(context);
    ++login->asked;
    *user = login->user;
    *password = login->password;
    return 0;
}

TEST_F(CachedFileTest, CredentialsAreAskedOnceAndASecondUnauthorizedEndsTheFetcher) {
    const std::string body = TestBytes(100000, 7);
    server_.SetHandler([&body](const FixtureRequest& r) {
        if (r.Header("Authorization") == "Basic YWxpY2U6czNjcmV0") // alice:s3cret
            return HttpFixtureServer::ServeResource(r, body);
        return HttpFixtureServer::Status("HTTP/1.1 401 Unauthorized",
                                         "WWW-Authenticate: Basic realm=\"korvo\"\r\n", "who?");
    });
    ASSERT_TRUE(server_.Start());
    {
        Login login{"alice", "nope"};
        FilePtr f = cache_.Open(server_.Url("/r"), nullptr, GiveLogin, &login);
        ASSERT_TRUE(f);
        uint64_t size = 0;
        EXPECT_EQ(UF_HTTP_UNAUTHORIZED, f->GetInfo(UF_INFO_TOTAL_SIZE, &size));
        EXPECT_EQ(1, login.asked.load());
        ASSERT_TRUE(WaitUntil([&] { return State(f.get()) == UF_STATE_FAILED; }, kEventually));
        EXPECT_EQ(UF_FAIL, ReadAt(f.get(), 0, 10).first);
    }
    Login login{"alice", "s3cret"};
    FilePtr f = cache_.Open(server_.Url("/r"), nullptr, GiveLogin, &login);
    ASSERT_TRUE(f);
    auto [r, bytes] = ReadAt(f.get(), 5000, 1000);
    ASSERT_EQ(UF_OK, r);
    EXPECT_EQ(body.substr(5000, 1000), bytes);
    EXPECT_EQ(1, login.asked.load());
}

TEST_F(CachedFileTest, AFailingCacheWriteFailsTheFileAndStopsTheFetcher) {
    Serve(TestBytes(2 * 1048576, 8));
    // Files of this process may not grow beyond 512 KiB: the data file's writes past it fail
    // (EFBIG; the signal that would come with it is ignored). Restored when the test ends.
    struct FileSizeLimit {
        rlimit saved{};
        void (*handler)(int) = SIG_DFL;
        FileSizeLimit() {
            getrlimit(RLIMIT_FSIZE, &saved);
            handler = signal(SIGXFSZ, SIG_IGN);
            rlimit limit = saved;
            limit.rlim_cur = 512 * 1024;
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        ~FileSizeLimit() {
            setrlimit(RLIMIT_FSIZE, &saved);
            signal(SIGXFSZ, handler);
        }
    } limit;
    UFResult result = UF_FAIL;
    FilePtr f = cache_.Open(server_.Url("/r"), &result);
    ASSERT_EQ(UF_OK, result);
    ASSERT_TRUE(f);
    ASSERT_EQ(UF_OK, f->SetFetchMode(1, 1));
    ASSERT_TRUE(WaitUntil([&] { return State(f.get()) == UF_STATE_FAILED; }, kEventually));
    EXPECT_EQ(UF_FAIL, ReadAt(f.get(), 0, 10).first);
    // The fetcher's end marks the transfer finished.
    EXPECT_TRUE(WaitUntil([&] {
        uint64_t finished = 0;
        return f->GetInfo(UF_INFO_FINISHED, &finished) == UF_OK && finished == 1;
    }, kEventually));
    // The server records a request when its connection thread gets to read it, which on a loaded
    // machine can be long after the fetcher sent it: first let the count stand still (what the
    // fetcher sent before it ended has arrived), then nothing more may come.
    size_t requests = server_.RequestCount();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const size_t before = requests;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            requests = server_.RequestCount();
            return requests == before;
        },
        kEventually));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(requests, server_.RequestCount()); // the fetcher asks for nothing more
    // Nor did it ask again for what it could not store.
    std::vector<std::pair<uint64_t, uint64_t>> ranges = Ranges(server_);
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges.end(), std::adjacent_find(ranges.begin(), ranges.end(), [](auto& a, auto& b) {
                  return b.first <= a.second;
              }));
}

TEST_F(CachedFileTest, AbortEndsAWaitingReadAndClearAbortLetsReadsGoOn) {
    const std::string body = TestBytes(4 * 1048576, 9);
    server_.SetHandler([&body](const FixtureRequest& r) {
        if (r.hasRange && r.rangeFirst >= 1048576)
            return FixtureReply{FixtureAction::HoldForever()};
        return HttpFixtureServer::ServeResource(r, body);
    });
    ASSERT_TRUE(server_.Start());
    FilePtr f = cache_.Open(server_.Url("/r"));
    ASSERT_TRUE(f);
    std::atomic<UFResult> result{-1};
    std::thread reader([&] { result = ReadAt(f.get(), 2 * 1048576, 1000).first; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(-1, result.load());
    f->Abort();
    reader.join();
    EXPECT_EQ(UF_WOULD_BLOCK, result.load());
    EXPECT_EQ(UF_WOULD_BLOCK, ReadAt(f.get(), 0, 10).first);
    f->ClearAbort();
    auto [r, bytes] = ReadAt(f.get(), 1000, 1000);
    ASSERT_EQ(UF_OK, r);
    EXPECT_EQ(body.substr(1000, 1000), bytes);
}

TEST_F(CachedFileTest, AnInterruptedDownloadContinuesWhereItStopped) {
    Serve(TestBytes(4 * 1048576 + 5, 10));
    constexpr uint64_t kFirst = 2 * 1048576;
    {
        FilePtr f = cache_.Open(server_.Url("/r"));
        ASSERT_TRUE(f);
        ASSERT_EQ(UF_OK, f->RequestRange(0, kFirst, 0));
        ASSERT_TRUE(WaitUntil([&] { return AllPresent(f.get(), 0, kFirst); }, kEventually));
    }
    const size_t before = server_.RequestCount();
    FilePtr f = cache_.Open(server_.Url("/r"));
    ASSERT_TRUE(f);
    uint64_t fetched = 0;
    ASSERT_EQ(UF_OK, f->GetInfo(UF_INFO_FETCHED_BYTES, &fetched));
    EXPECT_GE(fetched, kFirst);
    ASSERT_EQ(UF_OK, f->SetFetchMode(1, 1));
    ASSERT_TRUE(WaitComplete(f.get()));
    EXPECT_EQ(body_, ReadFile(cache_.Path(".ddat")));
    // The second run asked only for its first block (every transfer starts there) and the rest.
    for (auto& r : Ranges(server_, before))
        EXPECT_TRUE(r.second < 32768 || r.first >= kFirst) << r.first << "-" << r.second;
}

TEST(CachedFileNginx, WholeFileAndRandomReadsMatchTheSource) {
    NginxFixture nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    constexpr uint64_t kSize = 6 * 1048576 + 777;
    ASSERT_TRUE(nginx.WritePatternFile("media.bin", kSize));
    Cache cache;
    {
        FilePtr f = cache.Open(nginx.Url("/media.bin"));
        ASSERT_TRUE(f);
        uint64_t size = 0;
        ASSERT_EQ(UF_OK, f->GetInfo(UF_INFO_TOTAL_SIZE, &size));
        ASSERT_EQ(kSize, size);
        for (uint64_t offset : {uint64_t{5000000}, uint64_t{17}, kSize - 3000, uint64_t{3000000}}) {
            std::vector<uint8_t> buf(70000);
            uint32_t got = static_cast<uint32_t>(buf.size());
            ASSERT_EQ(UF_OK, f->ReadAt(offset, buf.data(), &got, true)) << offset;
            ASSERT_EQ(std::min<uint64_t>(buf.size(), kSize - offset), got);
            EXPECT_EQ(got, FirstPatternMismatch(buf.data(), offset, got)) << offset;
        }
        ASSERT_EQ(UF_OK, f->SetFetchMode(1, 1));
        ASSERT_TRUE(WaitComplete(f.get())) << [&] {
            uint64_t o = 0, l = kSize;
            f->FindMissingRange(&o, &l);
            return "missing " + std::to_string(o) + "+" + std::to_string(l) + " state " +
                   std::to_string(State(f.get()));
        }();
    }
    const std::string data = ReadFile(cache.Path(".ddat"));
    ASSERT_EQ(kSize, data.size());
    EXPECT_EQ(kSize, FirstPatternMismatch(reinterpret_cast<const uint8_t*>(data.data()), 0, kSize));
    nginx.Stop();
    FilePtr f = cache.Open(nginx.Url("/media.bin"));
    ASSERT_TRUE(f);
    EXPECT_EQ(UF_STATE_COMPLETE, State(f.get()));
    auto [r, bytes] = ReadAt(f.get(), kSize - 5, 100);
    ASSERT_EQ(UF_OK, r);
    EXPECT_EQ(5u, bytes.size());
}

} // namespace
