// UriFileMemory (through CreateUriFile) against the scriptable HTTP fixture server.
#include "HttpFixtureServer.h"
#include "UriFileTestSupport.h"
#include "common/TestSupport.h"
#include "urifile/UriFileFactory.h"
#include "urifile/UriFileHandle.h"
#include "urifile/UriFileMemory.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace korvo::test;

namespace {

// Generous bound for "eventually" under parallel load and sanitizers.
constexpr auto kEventually = std::chrono::seconds(60);

struct Opened {
    UFResult result = UF_FAIL;
    IUriFile* file = nullptr;
    ~Opened() { ReleaseUriFile(file, false); }
};

void Open(Opened& o, const std::string& url, CredentialsCallback callback = nullptr,
          void* context = nullptr) {
    std::u16string uri = Wide(url);
    UriFileParams params;
    params.uri = uri.c_str();
    o.result = CreateUriFile(params, callback, context, &o.file);
}

// Blocking ReadAt into a string; the result code and the bytes.
std::pair<UFResult, std::string> ReadAt(IUriFile* f, uint64_t offset, uint32_t length) {
    std::string buffer(length, '\0');
    uint32_t got = length;
    UFResult r = f->ReadAt(offset, buffer.data(), &got, true);
    buffer.resize(r == UF_OK ? got : 0);
    return {r, buffer};
}

class MemoryFileTest : public ::testing::Test {
protected:
    void StartServing(const std::string& body, ResourceOptions options = {},
                      uint32_t firstReplyDelayMs = 0) {
        body_ = body;
        server_.SetHandler([this, options, firstReplyDelayMs](const FixtureRequest& r) {
            FixtureReply reply = HttpFixtureServer::ServeResource(r, body_, options);
            if (r.index == 0 && firstReplyDelayMs)
                reply.insert(reply.begin(), FixtureAction::Pause(firstReplyDelayMs));
            return reply;
        });
        ASSERT_TRUE(server_.Start());
    }

    std::string body_;
    HttpFixtureServer server_;
};

TEST_F(MemoryFileTest, ReadsWithSeeksAreByteIdentical) {
    // The first answer comes late: the open waits for it, and the size is there right after.
    StartServing(TestBytes(3 * 1048576 + 123, 3), {}, 300);
    Opened o;
    Open(o, server_.Url("/media.bin"));
    ASSERT_EQ(UF_OK, o.result);
    IUriFile* f = o.file;
    int32_t state = -1;
    ASSERT_EQ(UF_OK, f->GetState(&state));
    EXPECT_EQ(UF_STATE_TRANSFERRING, state);
    uint64_t size = 0, seekable = 0;
    ASSERT_EQ(UF_OK, f->GetInfo(UF_INFO_TOTAL_SIZE, &size));
    EXPECT_EQ(body_.size(), size);
    ASSERT_EQ(UF_OK, f->GetInfo(UF_INFO_SEEKABLE, &seekable));
    EXPECT_EQ(1u, seekable);

    struct Case {
        uint64_t offset;
        uint32_t length;
    } cases[] = {
        {0, 1000},
        {2 * 1048576, 200000}, // far ahead
        {65530, 20},           // across a block boundary
        {5, 65536 * 3},        // backwards, several blocks
        {body_.size() - 100, 100},
        {3000000, 500000}, // runs over the end: shortened
        {1048576, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        auto [r, bytes] = ReadAt(f, c.offset, c.length);
        ASSERT_EQ(UF_OK, r);
        EXPECT_EQ(body_.substr(c.offset, c.length), bytes);
        uint64_t position = 0;
        ASSERT_EQ(UF_OK, f->Tell(&position));
        EXPECT_EQ(c.offset + bytes.size(), position);
    }
    // Seek origins from a start position of 100000, then Read from there.
    struct SeekCase {
        uint64_t distance;
        int32_t origin;
        uint64_t position;
    } seeks[] = {{100, SEEK_FROM_START, 100},
                 {1000, SEEK_FORWARD, 101000},
                 {600, SEEK_BACKWARD, 99400},
                 {200000, SEEK_BACKWARD, 0}, // clamped at 0
                 {4096, SEEK_BACK_FROM_END, body_.size() - 4096}};
    for (const SeekCase& s : seeks) {
        SCOPED_TRACE(testing::Message() << s.distance << " origin " << s.origin);
        ASSERT_EQ(UF_OK, f->Seek(100000, SEEK_FROM_START));
        ASSERT_EQ(UF_OK, f->Seek(s.distance, s.origin));
        uint64_t position = 0;
        ASSERT_EQ(UF_OK, f->Tell(&position));
        ASSERT_EQ(s.position, position);
        std::string buffer(3000, '\0');
        uint32_t got = 3000;
        ASSERT_EQ(UF_OK, f->Read(buffer.data(), &got, true));
        EXPECT_EQ(body_.substr(s.position, 3000), buffer.substr(0, got));
    }
    EXPECT_EQ(UF_FAIL, f->Seek(0, 9));
    auto [r, bytes] = ReadAt(f, body_.size(), 10);
    EXPECT_EQ(UF_END_OF_FILE, r);
    // Unsupported families.
    uint64_t value = 0;
    std::u16string text;
    EXPECT_EQ(UF_NOT_SUPPORTED, f->GetInfo(UF_INFO_COMPLETE, &value));
    EXPECT_EQ(UF_NOT_SUPPORTED, f->SetInfo(UF_INFO_TOTAL_SIZE, 1));
    EXPECT_EQ(UF_NOT_SUPPORTED, f->GetInfoString(UF_INFO_URI, &text));
    EXPECT_EQ(UF_OK, f->GetInfo(UF_INFO_RATE, &value));
    EXPECT_EQ(0u, value);
}

TEST_F(MemoryFileTest, ServerWithoutRangesIsReadSequentially) {
    ResourceOptions options;
    options.ranges = false;
    StartServing(TestBytes(700000, 4), options);
    Opened o;
    Open(o, server_.Url("/plain"));
    ASSERT_EQ(UF_OK, o.result);
    uint64_t seekable = 1, size = 0;
    ASSERT_EQ(UF_OK, o.file->GetInfo(UF_INFO_SEEKABLE, &seekable));
    EXPECT_EQ(0u, seekable);
    ASSERT_EQ(UF_OK, o.file->GetInfo(UF_INFO_TOTAL_SIZE, &size));
    EXPECT_EQ(body_.size(), size);
    std::string all;
    for (;;) {
        std::string buffer(50000, '\0');
        uint32_t got = 50000;
        UFResult r = o.file->Read(buffer.data(), &got, true);
        if (r == UF_END_OF_FILE)
            break;
        ASSERT_EQ(UF_OK, r);
        all.append(buffer, 0, got);
    }
    EXPECT_EQ(body_, all);
}

static double ThreadCpuMs() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// A server without ranges streams the file slowly (more than the stream's blocks hold). A
// blocking read near its end waits for the one stream to reach it: no new request, no spinning
// while it waits, and the right bytes once they come.
TEST_F(MemoryFileTest, AReadFarAheadOfAServerWithoutRangesWaitsForTheStream) {
    const std::string body = TestBytes(6 * 1048576 + 99, 7);
    constexpr size_t kPieces = 12;
    constexpr uint32_t kPauseMs = 100;
    server_.SetHandler([&body](const FixtureRequest& r) {
        ResourceOptions plain;
        plain.ranges = false;
        FixtureReply served = HttpFixtureServer::ServeResource(r, body, plain);
        // The whole answer in one Send: cut its body into pieces with a pause before each.
        FixtureReply reply;
        for (const FixtureAction& a : served) {
            if (a.kind != FixtureAction::Send || a.data.size() < body.size()) {
                reply.push_back(a);
                continue;
            }
            const size_t head = a.data.size() - body.size();
            reply.push_back(FixtureAction::Bytes(a.data.substr(0, head)));
            const size_t piece = body.size() / kPieces + 1;
            for (size_t at = 0; at < body.size(); at += piece) {
                reply.push_back(FixtureAction::Pause(kPauseMs));
                reply.push_back(FixtureAction::Bytes(a.data.substr(head + at, piece)));
            }
        }
        return reply;
    });
    ASSERT_TRUE(server_.Start());
    Opened o;
    Open(o, server_.Url("/plain"));
    ASSERT_EQ(UF_OK, o.result);
    const size_t requestsAtOpen = server_.RequestCount();

    const uint64_t far = body.size() - 300000;
    const auto start = std::chrono::steady_clock::now();
    const double cpuBefore = ThreadCpuMs();
    auto [r, bytes] = ReadAt(o.file, far, 200000);
    const double cpuMs = ThreadCpuMs() - cpuBefore;
    const double wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(UF_OK, r);
    EXPECT_TRUE(bytes == body.substr(far, 200000));
    // The read waited for the stream (most of the pauses lie before its bytes)...
    EXPECT_GE(wallMs, kPauseMs * (kPieces / 2));
    // ...on the socket: waiting there costs a few ms in all, while a thread that spins gets its
    // share of a core even on a loaded machine (over a tenth of the wait at a load of 13 on two
    // cores). 5 % is far from both.
    EXPECT_LT(cpuMs, wallMs / 20) << "CPU " << cpuMs << " ms in " << wallMs << " ms";
    // The one answer was enough: nothing asked the server again.
    EXPECT_EQ(requestsAtOpen, server_.RequestCount());
    EXPECT_LE(server_.RequestCount(), 2u);
}

TEST_F(MemoryFileTest, ErrorStatusesEndTheOpen) {
    struct Case {
        const char* status;
        UFResult expected;
    } cases[] = {
        {"HTTP/1.1 404 Not Found", UF_HTTP_NOT_FOUND},
        {"HTTP/1.1 403 Forbidden", UF_HTTP_FORBIDDEN},
        {"HTTP/1.1 400 Bad Request", UF_HTTP_BAD_REQUEST},
        {"HTTP/1.1 504 Gateway Timeout", UF_GATEWAY_TIMEOUT},
        {"HTTP/1.1 500 Internal Server Error", UF_FAIL},
    };
    std::string status;
    server_.SetHandler([&status](const FixtureRequest&) {
        return HttpFixtureServer::Status(status, "Server: KorvoFixture/1\r\n", "no");
    });
    ASSERT_TRUE(server_.Start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        status = c.status;
        Opened o;
        Open(o, server_.Url("/missing"));
        EXPECT_EQ(c.expected, o.result);
        EXPECT_EQ(nullptr, o.file);
    }
}

// A failed open says why its connections failed, beyond the generic code: the refusal, the reset
// or the close, the name that did not resolve, or the status of the answer.
TEST_F(MemoryFileTest, AFailedOpenTellsWhyItsConnectionsFailed) {
    std::string status;
    server_.SetHandler([&](const FixtureRequest& r) -> FixtureReply {
        if (r.target == "/reset") {
            return {FixtureAction::ResetNow()};
        }
        if (r.target == "/close") {
            return {FixtureAction::CloseNow()};
        }
        return HttpFixtureServer::Status("HTTP/1.1 500 Internal Server Error", "", "no");
    });
    ASSERT_TRUE(server_.Start());
    const uint16_t closed = PortNobodyListensOn();
    ASSERT_NE(closed, 0);
    struct Case {
        std::string url;
        uint64_t cause;
    } const cases[] = {
        {"http://127.0.0.1:" + std::to_string(closed) + "/x", UF_CAUSE_REFUSED},
        {"http://korvo-no-such-host.invalid/x", UF_CAUSE_UNRESOLVED},
        {server_.Url("/reset"), UF_CAUSE_RESET},
        {server_.Url("/close"), UF_CAUSE_CLOSED},
        {server_.Url("/error"), 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const std::u16string uri = Wide(c.url);
        UriFileParams params;
        params.uri = uri.c_str();
        params.oneAttempt = 1; // the first failure ends the open: no retries until the limit
        UriFileMemory file;
        EXPECT_EQ(file.Open(params, nullptr, nullptr), UF_FAIL);
        uint64_t cause = 0;
        ASSERT_EQ(file.GetInfo(UF_INFO_FAILURE_CAUSE, &cause), UF_OK);
        EXPECT_EQ(cause, c.cause);
    }
}

// Credentials handed out by the test's callback, and how often it was asked.
struct Login {
    std::string user;
    std::string password;
    int32_t answer = 0;
    int asked = 0;
};

int32_t GiveLogin(void* context, std::string* user, std::string* password) {
    auto* login = static_cast<Login*>(context);
    ++login->asked;
    *user = login->user;
    *password = login->password;
    return login->answer;
}

TEST_F(MemoryFileTest, UnauthorizedIsAnsweredOnceThroughTheCallback) {
    const std::string body = TestBytes(100000, 5);
    server_.SetHandler([&body](const FixtureRequest& r) {
        if (r.Header("Authorization") == "Basic YWxpY2U6czNjcmV0" || // alice:s3cret
            r.Header("Authorization") ==
                "Basic YWxpY2U6cEBzcy93OnJkJTQxIH4=") // alice:p@ss/w:rd%41 ~
            return HttpFixtureServer::ServeResource(r, body);
        return HttpFixtureServer::Status("HTTP/1.1 401 Unauthorized",
                                         "WWW-Authenticate: Basic realm=\"korvo\"\r\n", "who?");
    });
    ASSERT_TRUE(server_.Start());
    struct Case {
        const char* name;
        std::string path; // "http://" + path forms the URL (a user part may be in it)
        Login login;
        bool withCallback;
        UFResult expected;
        int asked;
    } cases[] = {
        {"right credentials", "127.0.0.1:%/f", {"alice", "s3cret", 0, 0}, true, UF_OK, 1},
        {"earlier user part replaced",
         "old:pw@127.0.0.1:%/f",
         {"alice", "s3cret", 0, 0},
         true,
         UF_OK,
         1},
        {"wrong credentials: second 401",
         "127.0.0.1:%/f",
         {"alice", "nope", 0, 0},
         true,
         UF_HTTP_UNAUTHORIZED,
         1},
        {"callback refuses", "127.0.0.1:%/f", {"alice", "s3cret", 1, 0}, true, UF_FAIL, 1},
        {"no callback", "127.0.0.1:%/f", {}, false, UF_FAIL, 0},
        {"over-long user name",
         "127.0.0.1:%/f",
         {std::string(100000, 'u'), "s3cret", 0, 0},
         true,
         UF_INVALID_PARAM,
         1},
        {"'@', '/', ':', '%' and a space in the password",
         "127.0.0.1:%/f",
         {"alice", "p@ss/w:rd%41 ~", 0, 0},
         true,
         UF_OK,
         1},
        {"':' in the user name",
         "127.0.0.1:%/f",
         {"al:ice", "s3cret", 0, 0},
         true,
         UF_INVALID_PARAM,
         1},
        {"line break in the user name",
         "127.0.0.1:%/f",
         {"al\r\nice", "s3cret", 0, 0},
         true,
         UF_INVALID_PARAM,
         1},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string url = "http://" + c.path;
        url.replace(url.find('%'), 1, std::to_string(server_.Port()));
        Opened o;
        Open(o, url, c.withCallback ? GiveLogin : nullptr, &c.login);
        EXPECT_EQ(c.expected, o.result);
        EXPECT_EQ(c.asked, c.login.asked);
        if (c.expected == UF_OK) {
            ASSERT_NE(nullptr, o.file);
            auto [r, bytes] = ReadAt(o.file, 50000, 1000);
            ASSERT_EQ(UF_OK, r);
            EXPECT_EQ(body.substr(50000, 1000), bytes);
        } else {
            EXPECT_EQ(nullptr, o.file);
        }
    }
}

TEST_F(MemoryFileTest, ServerNameAndForwardedUriAfterARedirect) {
    const std::string body = TestBytes(5000, 6);
    server_.SetHandler([this, &body](const FixtureRequest& r) {
        if (r.target == "/old")
            return HttpFixtureServer::Status("HTTP/1.1 302 Found",
                                             "Location: " + server_.Url("/new place") + "\r\n");
        return HttpFixtureServer::ServeResource(r, body);
    });
    ASSERT_TRUE(server_.Start());
    Opened o;
    Open(o, server_.Url("/old"));
    ASSERT_EQ(UF_OK, o.result);
    std::u16string server, forwarded;
    ASSERT_EQ(UF_OK, o.file->GetServerName(&server));
    EXPECT_EQ(u"KorvoFixture/1", server);
    ASSERT_EQ(UF_OK, o.file->GetForwardedUri(&forwarded));
    EXPECT_EQ(server_.Url("/new%20place"), Narrow(forwarded)); // the space is escaped
    auto [r, bytes] = ReadAt(o.file, 0, 5000);
    ASSERT_EQ(UF_OK, r);
    EXPECT_EQ(body, bytes);
}

// The body's first block is served; any later range gets its headers and then nothing.
void ServeFirstBlockThenStall(HttpFixtureServer& server, const std::string& body) {
    server.SetHandler([&body](const FixtureRequest& r) {
        ResourceOptions options;
        if (r.hasRange && r.rangeFirst > 0) {
            options.stopAfterBodyBytes = 0;
            options.afterStop = FixtureAction::Hold;
        }
        return HttpFixtureServer::ServeResource(r, body, options);
    });
}

TEST_F(MemoryFileTest, AbortEndsABlockedRead) {
    const std::string body = TestBytes(1048576, 7);
    ServeFirstBlockThenStall(server_, body);
    ASSERT_TRUE(server_.Start());
    Opened o;
    Open(o, server_.Url("/slow"));
    ASSERT_EQ(UF_OK, o.result);
    IUriFile* f = o.file;

    auto blocked = std::async(std::launch::async, [f] { return ReadAt(f, 500000, 1000).first; });
    // The read waits: the server sent the headers of its range and stalls.
    EXPECT_TRUE(WaitUntil([&] { return server_.RequestCount() >= 2; }, kEventually));
    EXPECT_EQ(std::future_status::timeout, blocked.wait_for(std::chrono::milliseconds(200)));
    ASSERT_EQ(UF_OK, f->Abort());
    ASSERT_EQ(std::future_status::ready, blocked.wait_for(kEventually));
    EXPECT_EQ(UF_WOULD_BLOCK, blocked.get());

    // Aborted: even data that is present is refused, at once, until ClearAbort.
    EXPECT_EQ(UF_WOULD_BLOCK, ReadAt(f, 0, 10).first);
    ASSERT_EQ(UF_OK, f->ClearAbort());
    auto [r, bytes] = ReadAt(f, 0, 10);
    ASSERT_EQ(UF_OK, r);
    EXPECT_EQ(body.substr(0, 10), bytes);
}

TEST_F(MemoryFileTest, AbortingOneHandleLeavesAnotherReading) {
    const std::string body = TestBytes(1048576, 8);
    ServeFirstBlockThenStall(server_, body);
    ASSERT_TRUE(server_.Start());
    Opened o;
    Open(o, server_.Url("/shared"));
    ASSERT_EQ(UF_OK, o.result);
    UriFileHandle stuck(o.file), reader(o.file);
    stuck.SetShareCount(2);
    reader.SetShareCount(2);

    auto blocked =
        std::async(std::launch::async, [&] { return ReadAt(&stuck, 700000, 100).first; });
    EXPECT_TRUE(WaitUntil([&] { return server_.RequestCount() >= 2; }, kEventually));
    // This read queues behind the stuck one on the shared file; it gets its bytes once the stuck
    // handle is aborted.
    auto other = std::async(std::launch::async, [&] { return ReadAt(&reader, 1000, 2000); });
    ASSERT_EQ(UF_OK, stuck.Abort());
    ASSERT_EQ(std::future_status::ready, blocked.wait_for(kEventually));
    EXPECT_EQ(UF_WOULD_BLOCK, blocked.get());
    ASSERT_EQ(std::future_status::ready, other.wait_for(kEventually));
    auto [r, bytes] = other.get();
    ASSERT_EQ(UF_OK, r);
    EXPECT_EQ(body.substr(1000, 2000), bytes);
    // The shared file is not left aborted; the aborted handle stays so until its ClearAbort.
    EXPECT_EQ(UF_OK, ReadAt(&reader, 0, 100).first);
    EXPECT_EQ(UF_WOULD_BLOCK, ReadAt(&stuck, 0, 100).first);
    ASSERT_EQ(UF_OK, stuck.ClearAbort());
    EXPECT_EQ(UF_OK, ReadAt(&stuck, 0, 100).first);
}

TEST_F(MemoryFileTest, ServerThatDisappearsMidReadGivesAClearError) {
    const std::string body = TestBytes(4 * 1048576, 9);
    std::atomic<bool> gone{false};
    // Once gone, the server resets every connection instead of closing its port: a stopped
    // listener's port could be taken by another test's server, which would then receive this
    // client's retries.
    server_.SetHandler([&](const FixtureRequest& r) -> FixtureReply {
        if (gone) {
            return {FixtureAction::ResetNow()};
        }
        ResourceOptions options;
        if (r.hasRange && r.rangeFirst > 0) {
            options.stopAfterBodyBytes = 300000;
            options.afterStop = FixtureAction::Reset;
            gone = true;
        }
        return HttpFixtureServer::ServeResource(r, body, options);
    });
    ASSERT_TRUE(server_.Start());
    Opened o;
    Open(o, server_.Url("/vanishing"));
    ASSERT_EQ(UF_OK, o.result);
    IUriFile* f = o.file;
    auto reading = std::async(std::launch::async, [&]() -> std::pair<UFResult, uint64_t> {
        std::string buffer(65536, '\0');
        for (uint64_t offset = 0;; offset += 65536) {
            uint32_t got = 65536;
            UFResult r = f->ReadAt(offset, buffer.data(), &got, true);
            if (r != UF_OK)
                return {r, offset};
            if (body.compare(offset, got, buffer.data(), got) != 0)
                return {-1, offset}; // corrupted data
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return gone.load(); }, kEventually));
    // The engine retries or fails as it sees fit; the read must end with a clear code. A stuck
    // retry loop is ended by an abort after a while.
    if (reading.wait_for(std::chrono::seconds(45)) != std::future_status::ready)
        f->Abort();
    ASSERT_EQ(std::future_status::ready, reading.wait_for(kEventually));
    auto [r, offset] = reading.get();
    EXPECT_TRUE(r == UF_FAIL || r == UF_WOULD_BLOCK) << UFResultName(r) << " at " << offset;
    EXPECT_LT(offset, body.size());
}

TEST_F(MemoryFileTest, OptionalHeadersAreSentAsUtf8) {
    StartServing(TestBytes(1000, 13));
    std::u16string uri = Wide(server_.Url("/h"));
    UriFileParams params;
    params.uri = uri.c_str();
    params.referer = u"http://example.test/page";
    params.userAgent = u"Player/2 \u00e9t\u00e9"; // non-ASCII travels as UTF-8
    params.cookie = u"session=abc; theme=dark";
    IUriFile* file = nullptr;
    ASSERT_EQ(UF_OK, CreateUriFile(params, nullptr, nullptr, &file));
    ReleaseUriFile(file, false);
    ASSERT_LE(1u, server_.RequestCount());
    FixtureRequest first = server_.Requests()[0];
    EXPECT_EQ("http://example.test/page", first.Header("Referer"));
    EXPECT_EQ("Player/2 \xc3\xa9t\xc3\xa9", first.Header("User-Agent"));
    EXPECT_EQ("session=abc; theme=dark", first.Header("Cookie"));
}

TEST_F(MemoryFileTest, StatesAcrossOpenFailureReopenAndClose) {
    const std::string other = TestBytes(70000, 15);
    server_.SetHandler([this, &other](const FixtureRequest& r) {
        if (r.target == "/missing")
            return HttpFixtureServer::Status("HTTP/1.1 404 Not Found");
        return HttpFixtureServer::ServeResource(r, r.target == "/a" ? body_ : other);
    });
    body_ = TestBytes(90000, 14);
    ASSERT_TRUE(server_.Start());
    UriFileMemory file;
    int32_t state = -1;
    file.GetState(&state);
    EXPECT_EQ(UF_STATE_IDLE, state);

    std::u16string missing = Wide(server_.Url("/missing")), a = Wide(server_.Url("/a")),
                   b = Wide(server_.Url("/b"));
    UriFileParams params;
    params.uri = missing.c_str();
    EXPECT_EQ(UF_HTTP_NOT_FOUND, file.Open(params, nullptr, nullptr));
    file.GetState(&state);
    EXPECT_EQ(UF_STATE_FAILED, state);
    char byte;
    uint32_t length = 1;
    EXPECT_NE(UF_OK, file.ReadAt(0, &byte, &length, true));

    // Opening again replaces the failed transfer; a second open replaces the first.
    for (const std::u16string* uri : {&a, &b}) {
        params.uri = uri->c_str();
        ASSERT_EQ(UF_OK, file.Open(params, nullptr, nullptr));
        file.GetState(&state);
        EXPECT_EQ(UF_STATE_TRANSFERRING, state);
        const std::string& expected = uri == &a ? body_ : other;
        uint64_t size = 0;
        ASSERT_EQ(UF_OK, file.GetInfo(UF_INFO_TOTAL_SIZE, &size));
        EXPECT_EQ(expected.size(), size);
        auto [r, bytes] = ReadAt(&file, 60000, 5000);
        ASSERT_EQ(UF_OK, r);
        EXPECT_EQ(expected.substr(60000, 5000), bytes);
    }
    file.Close();
    file.GetState(&state);
    EXPECT_EQ(UF_STATE_IDLE, state);
    length = 1;
    EXPECT_EQ(UF_FAIL, file.ReadAt(0, &byte, &length, true));
}

} // namespace
