// The transfer stream against the scriptable fixture server: request texts, fall-back to
// sequential mode, status handling, redirects, faults mid-body and malformed answers.
#include "HttpFixtureServer.h"
#include "common/TestSupport.h"
#include "http/PoolAllocator.h"
#include "http/TransferStream.h"
#include "os/KorvoTime.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace kvhttp;
using korvo::test::FixtureAction;
using korvo::test::FixtureReply;
using korvo::test::FixtureRequest;
using korvo::test::HttpFixtureServer;
using korvo::test::PatternBytes;
using korvo::test::ResourceOptions;

namespace {

using StreamPtr = TransferStreamPtr;

StreamPtr Open(const std::string& url, const TransferOptions* options = nullptr) {
    return StreamPtr(TransferStream::Create(url.c_str(), nullptr, options));
}

// Reads the whole resource with blocking reads of `chunk` bytes.
UFResult ReadAll(TransferStream* s, std::string* out, uint32_t chunk = 50000) {
    std::vector<char> buf(chunk);
    for (;;) {
        uint32_t n = chunk;
        UFResult r = s->Read(buf.data(), &n, true);
        if (r == UF_END_OF_FILE)
            return UF_OK;
        if (r != UF_OK)
            return r;
        out->append(buf.data(), n);
        if (n == 0)
            return UF_FAIL; // a blocking read must deliver or end
    }
}

std::string Port(const HttpFixtureServer& server) {
    return std::to_string(server.Port());
}

std::string FirstRequestText(const std::string& target, const HttpFixtureServer& server,
                             const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + Port(server) +
           "\r\nUser-Agent: Korvo Agent\r\n" + extra +
           "Range: bytes=0-65535\r\nConnection: Keep-Alive\r\n\r\n";
}

std::string WholeRequestText(const std::string& target, const HttpFixtureServer& server) {
    return "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + Port(server) +
           "\r\nUser-Agent: Korvo Agent\r\nConnection: Keep-Alive\r\n\r\n";
}

// A server that serves `body` at every path with `options`.
HttpFixtureServer::Handler Serve(const std::string& body, ResourceOptions options = {}) {
    return [body, options](const FixtureRequest& r) {
        return HttpFixtureServer::ServeResource(r, body, options);
    };
}

} // namespace

TEST(TransferStream, DefaultTransferAsksForTheFirstBlockAndReadsEverything) {
    std::string body = PatternBytes(300000);
    HttpFixtureServer server(Serve(body));
    ASSERT_TRUE(server.Start());
    StreamPtr s = Open(server.Url("/dir/file.bin?x=1"));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->Connect(), UF_OK);
    uint64_t size = 0;
    bool known = false;
    ASSERT_EQ(s->Size(&size, &known, true), UF_OK);
    EXPECT_TRUE(known);
    EXPECT_EQ(size, body.size());
    std::string got;
    ASSERT_EQ(ReadAll(s.get(), &got), UF_OK);
    EXPECT_TRUE(got == body);
    bool atEnd = false;
    EXPECT_EQ(s->AtEnd(&atEnd, true), UF_OK);
    EXPECT_TRUE(atEnd);
    bool sequential = true;
    EXPECT_EQ(s->Sequential(&sequential, true), UF_OK);
    EXPECT_FALSE(sequential);
    char server_name[64];
    EXPECT_EQ(s->ServerName(server_name, sizeof server_name), UF_OK);
    EXPECT_STREQ(server_name, "KorvoFixture/1");
    EXPECT_EQ(s->ServerName(server_name, 5), UF_FAIL);

    std::vector<FixtureRequest> requests = server.Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].text, FirstRequestText("/dir/file.bin?x=1", server));
    // Later requests are ranged, block-aligned and travel on the same kept-alive connection.
    for (const FixtureRequest& r : requests) {
        EXPECT_EQ(r.version, "HTTP/1.1");
        EXPECT_TRUE(r.hasRange);
        EXPECT_EQ(r.rangeFirst % 65536, 0u);
        EXPECT_EQ(r.connection, 0);
    }
}

TEST(TransferStream, UserPartBecomesBasicAuthorization) {
    struct Case {
        const char* user;
        const char* encoded;
    } cases[] = {
        {"user:pw", "dXNlcjpwdw=="}, // 7 bytes: 1 modulo 3
        {"ab:cdef", "YWI6Y2RlZg=="},
        {"user:pwd", "dXNlcjpwd2Q="}, // 8 bytes: 2 modulo 3
        {"us:pwd", "dXM6cHdk"},
    };
    std::string body = PatternBytes(1000);
    for (const Case& c : cases) {
        HttpFixtureServer server(Serve(body));
        ASSERT_TRUE(server.Start());
        std::string url = "http://" + std::string(c.user) + "@127.0.0.1:" + Port(server) + "/f";
        StreamPtr s = Open(url);
        ASSERT_TRUE(s);
        ASSERT_EQ(s->Connect(), UF_OK);
        ASSERT_GE(server.RequestCount(), 1u);
        EXPECT_EQ(server.Requests()[0].text,
                  FirstRequestText("/f", server,
                                   "Authorization: Basic " + std::string(c.encoded) + "\r\n"))
            << c.user;
    }
}

TEST(TransferStream, OptionalHeaderLinesAndTheirLimits) {
    std::string body = PatternBytes(1000);
    HttpFixtureServer server(Serve(body));
    ASSERT_TRUE(server.Start());
    TransferOptions o;
    o.userAgent = "Agent/9";
    o.cookie = "k=v";
    o.referer = "http://ref.example/page";
    StreamPtr s = Open(server.Url("/f"), &o);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->Connect(), UF_OK);
    EXPECT_EQ(server.Requests()[0].text,
              "GET /f HTTP/1.1\r\nHost: 127.0.0.1:" + Port(server) +
                  "\r\nUser-Agent: Agent/9\r\nCookie: k=v\r\nRange: bytes=0-65535\r\n"
                  "Connection: Keep-Alive\r\nReferer: http://ref.example/page\r\n\r\n");

    // A user agent of 2048 characters or a cookie of 65536 is ignored; a referer of 4096 refuses
    // the stream.
    std::string hugeAgent(2048, 'a');
    std::string hugeCookie(65536, 'c');
    std::string hugeReferer(4096, 'r');
    TransferOptions big;
    big.userAgent = hugeAgent.c_str();
    big.cookie = hugeCookie.c_str();
    StreamPtr s2 = Open(server.Url("/g"), &big);
    ASSERT_TRUE(s2);
    ASSERT_EQ(s2->Connect(), UF_OK);
    EXPECT_EQ(server.Requests().back().text, FirstRequestText("/g", server));
    big.referer = hugeReferer.c_str();
    EXPECT_FALSE(Open(server.Url("/h"), &big));

    // A cookie that fits its buffer but not the 2048-byte request fails the transfer.
    std::string longCookie(3000, 'c');
    TransferOptions tooLong;
    tooLong.cookie = longCookie.c_str();
    StreamPtr s3 = Open(server.Url("/i"), &tooLong);
    ASSERT_TRUE(s3);
    EXPECT_EQ(s3->Connect(), UF_NO_SPACE);
}

TEST(TransferStream, RefusesBadOptionsAndUrls) {
    TransferOptions o;
    for (auto change : {+[](TransferOptions& t) { t.blockCount = 0; },
                        +[](TransferOptions& t) { t.blockSize = 0; },
                        +[](TransferOptions& t) { t.connections = 0; },
                        +[](TransferOptions& t) { t.blockSize = 65536 + 4096; }}) {
        TransferOptions t;
        change(t);
        EXPECT_FALSE(Open("http://127.0.0.1:1/f", &t));
    }
    EXPECT_FALSE(TransferStream::Create(nullptr, nullptr, nullptr));
    EXPECT_FALSE(Open("http://"));
    EXPECT_FALSE(Open("http://:80/x"));
    EXPECT_FALSE(Open("/no/such/file/anywhere"));
}

TEST(TransferStream, CallerPoolIsUsedAndGivenBack) {
    std::vector<unsigned char> region(3 * 1024 * 1024);
    PoolAllocator pool(region.data(), region.size());
    size_t before = pool.Used();
    TransferStream* s = TransferStream::Create("http://127.0.0.1:9/f", &pool, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_GT(pool.Used(), before + 2 * 1024 * 1024);
    TransferStream::Close(s);
    EXPECT_EQ(pool.Used(), before);

    std::vector<unsigned char> small(1024 * 1024);
    PoolAllocator tiny(small.data(), small.size());
    EXPECT_EQ(TransferStream::Create("http://127.0.0.1:9/f", &tiny, nullptr), nullptr);
    EXPECT_EQ(tiny.Used(), 0u);
}

TEST(TransferStream, PlainOkToTheRangedRequestFallsBackToSequential) {
    std::string body = PatternBytes(200000);
    ResourceOptions noRanges;
    noRanges.ranges = false;
    HttpFixtureServer server(Serve(body, noRanges));
    ASSERT_TRUE(server.Start());
    StreamPtr s = Open(server.Url("/plain"));
    ASSERT_TRUE(s);
    std::string got;
    ASSERT_EQ(ReadAll(s.get(), &got), UF_OK);
    EXPECT_TRUE(got == body);
    bool sequential = false;
    EXPECT_EQ(s->Sequential(&sequential, true), UF_OK);
    EXPECT_TRUE(sequential);
    std::vector<FixtureRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].text, FirstRequestText("/plain", server));
    EXPECT_EQ(requests[1].text, WholeRequestText("/plain", server));
    // No way back in sequential mode.
    EXPECT_EQ(s->Seek(SEEK_FROM_START, 0, true), UF_NOT_SUPPORTED);
    EXPECT_EQ(s->Seek(SEEK_BACKWARD, 1, true), UF_NOT_SUPPORTED);
    EXPECT_EQ(s->Seek(SEEK_BACK_FROM_END, 1, true), UF_NOT_SUPPORTED);
    EXPECT_EQ(s->RequestRange(0, 10), UF_NOT_SUPPORTED);
}

TEST(TransferStream, SequentialSeeksForwardWhileStreaming) {
    std::string body = PatternBytes(5 * 65536 + 77);
    ResourceOptions noRanges;
    noRanges.ranges = false;
    HttpFixtureServer server(Serve(body, noRanges));
    ASSERT_TRUE(server.Start());
    TransferOptions o;
    o.sequential = 1;
    o.blockCount = 2; // fewer blocks than the resource: they must be recycled
    StreamPtr s = Open(server.Url("/seq"), &o);
    ASSERT_TRUE(s);
    std::vector<char> buf(1000);
    uint32_t n = 1000;
    ASSERT_EQ(s->Read(buf.data(), &n, true), UF_OK);
    EXPECT_EQ(std::string(buf.data(), n), body.substr(0, 1000));
    ASSERT_EQ(s->Seek(SEEK_FORWARD, 3 * 65536, true), UF_OK);
    std::string rest;
    ASSERT_EQ(ReadAll(s.get(), &rest), UF_OK);
    EXPECT_TRUE(rest == body.substr(1000 + 3 * 65536));
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].text, WholeRequestText("/seq", server));
}

TEST(TransferStream, FirstRequestFailureIsRetriedOnceSequentially) {
    struct Case {
        const char* status;
        UFResult expected;
    } cases[] = {
        {"HTTP/1.1 404 Not Found", UF_HTTP_NOT_FOUND},
        {"HTTP/1.1 400 Bad Request", UF_HTTP_BAD_REQUEST},
        {"HTTP/1.0 403 Forbidden", UF_HTTP_FORBIDDEN},
        {"HTTP/1.1 504 Gateway Timeout", UF_GATEWAY_TIMEOUT},
        {"HTTP/1.1 506 Variant Also Negotiates", UF_HTTP_VARIANT_NEGOTIATES},
        {"HTTP/1.1 500 Internal Server Error", UF_FAIL},
        {"HTTP/1.1 410 Gone", UF_FAIL},
        {"HTTP/1.1 102 Processing", UF_FAIL},
        {"SPDY/3 200 OK", UF_FAIL},
    };
    for (const Case& c : cases) {
        std::string status = c.status;
        HttpFixtureServer server([status](const FixtureRequest&) {
            return HttpFixtureServer::Status(status, "", "no");
        });
        ASSERT_TRUE(server.Start());
        StreamPtr s = Open(server.Url("/missing"));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->Connect(), c.expected) << c.status;
        EXPECT_TRUE(s->Failed());
        EXPECT_EQ(s->ErrorCode(), c.expected) << c.status;
        std::vector<FixtureRequest> requests = server.Requests();
        ASSERT_EQ(requests.size(), 2u) << c.status;
        EXPECT_EQ(requests[0].text, FirstRequestText("/missing", server));
        EXPECT_EQ(requests[1].text, WholeRequestText("/missing", server));
        uint32_t n = 10;
        char buf[10];
        EXPECT_EQ(s->Read(buf, &n, true), UF_FAIL);
        EXPECT_EQ(n, 0u);
    }
}

TEST(TransferStream, UnauthorizedStopsTheTransferUntilCredentialsCome) {
    std::string body = PatternBytes(5000);
    HttpFixtureServer server([body](const FixtureRequest& r) {
        if (r.Header("Authorization") != "Basic dTpw")
            return HttpFixtureServer::Status("HTTP/1.1 401 Unauthorized",
                                             "WWW-Authenticate: Basic realm=\"k\"\r\n");
        return HttpFixtureServer::ServeResource(r, body);
    });
    ASSERT_TRUE(server.Start());
    StreamPtr s = Open(server.Url("/secret"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Connect(), UF_HTTP_UNAUTHORIZED);
    EXPECT_TRUE(s->NeedsAuthentication());
    uint32_t n = 10;
    char buf[10];
    EXPECT_EQ(s->Read(buf, &n, false), UF_HTTP_UNAUTHORIZED);
    EXPECT_EQ(server.RequestCount(), 1u);

    StreamPtr again = Open("http://u:p@127.0.0.1:" + Port(server) + "/secret");
    ASSERT_TRUE(again);
    std::string got;
    ASSERT_EQ(ReadAll(again.get(), &got), UF_OK);
    EXPECT_TRUE(got == body);
}

TEST(TransferStream, ServiceUnavailableThenOk) {
    std::string body = PatternBytes(100000);
    HttpFixtureServer server([body](const FixtureRequest& r) {
        if (r.index == 0) {
            FixtureReply reply =
                HttpFixtureServer::Status("HTTP/1.1 503 Service Unavailable", "Retry-After: 0\r\n");
            reply.push_back(FixtureAction::CloseNow());
            return reply;
        }
        return HttpFixtureServer::ServeResource(r, body);
    });
    ASSERT_TRUE(server.Start());
    StreamPtr s = Open(server.Url("/busy"));
    ASSERT_TRUE(s);
    std::string got;
    ASSERT_EQ(ReadAll(s.get(), &got), UF_OK);
    EXPECT_TRUE(got == body);
    std::vector<FixtureRequest> requests = server.Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].text, requests[0].text); // the same request, retried
    EXPECT_FALSE(s->Failed());
}

TEST(TransferStream, OkWithoutLengthEndsAtTheServersClose) {
    std::string body = PatternBytes(150001);
    ResourceOptions o;
    o.ranges = false;
    o.http10 = true;
    o.contentLength = false;
    HttpFixtureServer server([body, o](const FixtureRequest& r) {
        // Half the body, a pause while the client learns that the size is unknown, the rest.
        std::string all = HttpFixtureServer::ServeResource(r, body, o)[0].data;
        size_t half = all.size() / 2;
        return FixtureReply{FixtureAction::Bytes(all.substr(0, half)), FixtureAction::Pause(300),
                            FixtureAction::Bytes(all.substr(half)), FixtureAction::CloseNow()};
    });
    ASSERT_TRUE(server.Start());
    TransferOptions t;
    t.sequential = 1;
    StreamPtr s = Open(server.Url("/stream"), &t);
    ASSERT_TRUE(s);
    uint64_t size = 1;
    bool known = true;
    ASSERT_EQ(s->Size(&size, &known, true), UF_OK);
    EXPECT_FALSE(known);
    std::string got;
    ASSERT_EQ(ReadAll(s.get(), &got), UF_OK);
    EXPECT_TRUE(got == body);
    ASSERT_EQ(s->Size(&size, &known, true), UF_OK);
    EXPECT_TRUE(known);
    EXPECT_EQ(size, body.size());
    EXPECT_EQ(server.Requests()[0].text, WholeRequestText("/stream", server));
}

TEST(TransferStream, ContentLengthAfterContentRangeKeepsTheRangesTotal) {
    std::string body = PatternBytes(70000);
    HttpFixtureServer server([body](const FixtureRequest& r) {
        uint64_t first = r.rangeFirst;
        uint64_t last = std::min<uint64_t>(r.rangeLast, body.size() - 1);
        std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                           std::to_string(first) + "-" + std::to_string(last) + "/" +
                           std::to_string(body.size()) + "\r\nContent-Length: 999999999\r\n\r\n";
        return FixtureReply{FixtureAction::Bytes(head + body.substr(first, last - first + 1))};
    });
    ASSERT_TRUE(server.Start());
    StreamPtr s = Open(server.Url("/cr"));
    ASSERT_TRUE(s);
    uint64_t size = 0;
    bool known = false;
    ASSERT_EQ(s->Size(&size, &known, true), UF_OK);
    EXPECT_EQ(size, body.size());
    std::string got;
    ASSERT_EQ(ReadAll(s.get(), &got), UF_OK);
    EXPECT_TRUE(got == body);
}

TEST(TransferStream, RedirectsRewriteTheLocation) {
    std::string body = PatternBytes(3000);
    HttpFixtureServer server;
    std::string base;
    server.SetHandler([&base, body](const FixtureRequest& r) {
        if (r.target == "/start")
            return HttpFixtureServer::Status("HTTP/1.1 302 Found",
                                             "Location: " + base + "/a b%20c\"d\r\n");
        if (r.target == "/a%20b%20c%22d")
            return HttpFixtureServer::Status("HTTP/1.0 301 Moved",
                                             "Location: " + base + "/final|x\r\n");
        if (r.target == "/final%7Cx")
            return HttpFixtureServer::ServeResource(r, body);
        return HttpFixtureServer::Status("HTTP/1.1 404 Not Found");
    });
    ASSERT_TRUE(server.Start());
    base = "http://127.0.0.1:" + Port(server);
    StreamPtr s = Open(server.Url("/start"));
    ASSERT_TRUE(s);
    std::string got;
    ASSERT_EQ(ReadAll(s.get(), &got), UF_OK);
    EXPECT_TRUE(got == body);
    char url[256];
    ASSERT_EQ(s->ForwardedUrl(url, sizeof url), UF_OK);
    EXPECT_EQ(std::string(url), base + "/final%7Cx");
    std::vector<FixtureRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].text, FirstRequestText("/a%20b%20c%22d", server));
}

TEST(TransferStream, TwentiethRedirectFailsTheTransfer) {
    HttpFixtureServer server;
    std::string base;
    server.SetHandler([&base](const FixtureRequest& r) {
        return HttpFixtureServer::Status("HTTP/1.1 302 Found", "Location: " + base + "/hop" +
                                                                   std::to_string(r.index + 1) +
                                                                   "\r\n");
    });
    ASSERT_TRUE(server.Start());
    base = "http://127.0.0.1:" + Port(server);
    StreamPtr s = Open(server.Url("/hop0"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Connect(), UF_FAIL);
    EXPECT_EQ(server.RequestCount(), 20u);

    // Nineteen redirects are followed.
    HttpFixtureServer ok;
    std::string body = PatternBytes(100);
    ok.SetHandler([&base, body](const FixtureRequest& r) {
        if (r.index < 19)
            return HttpFixtureServer::Status("HTTP/1.1 307 Temporary", "Location: " + base + "/n" +
                                                                           std::to_string(r.index) +
                                                                           "\r\n");
        return HttpFixtureServer::ServeResource(r, body);
    });
    ASSERT_TRUE(ok.Start());
    base = "http://127.0.0.1:" + Port(ok);
    StreamPtr s2 = Open(ok.Url("/n"));
    ASSERT_TRUE(s2);
    std::string got;
    ASSERT_EQ(ReadAll(s2.get(), &got), UF_OK);
    EXPECT_EQ(got, body);
}

TEST(TransferStream, RelativeLocationFailsTheConnection) {
    HttpFixtureServer server([](const FixtureRequest&) {
        return HttpFixtureServer::Status("HTTP/1.1 302 Found", "Location: /elsewhere\r\n");
    });
    ASSERT_TRUE(server.Start());
    StreamPtr s = Open(server.Url("/here"));
    ASSERT_TRUE(s);
    EXPECT_NE(s->Connect(), UF_OK);
    EXPECT_TRUE(s->Failed());
    EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(TransferStream, CloseMidBodyWithKnownSizeIsRequestedAgain) {
    std::string body = PatternBytes(400000);
    HttpFixtureServer server([body](const FixtureRequest& r) {
        ResourceOptions o;
        if (r.indexOnConnection == 1) { // every connection breaks in its second answer
            o.stopAfterBodyBytes = 12345;
            o.afterStop = r.connection % 2 ? FixtureAction::Reset : FixtureAction::Close;
        }
        return HttpFixtureServer::ServeResource(r, body, o);
    });
    ASSERT_TRUE(server.Start());
    TransferOptions t;
    t.readAhead = 256 * 1024;
    StreamPtr s = Open(server.Url("/flaky"), &t);
    ASSERT_TRUE(s);
    std::string got;
    ASSERT_EQ(ReadAll(s.get(), &got, 7777), UF_OK);
    EXPECT_TRUE(got == body);
    EXPECT_GE(server.ConnectionCount(), 3);
}

TEST(TransferStream, KeepAliveAndClosingServers) {
    struct Case {
        const char* name;
        ResourceOptions options;
        bool oneConnection;
    };
    ResourceOptions keep11;
    ResourceOptions close11;
    close11.connectionClose = true;
    ResourceOptions plain10;
    plain10.http10 = true;
    ResourceOptions keep10;
    keep10.http10 = true;
    keep10.keepAlive = true;
    Case cases[] = {{"1.1 keep-alive", keep11, true},
                    {"1.1 close", close11, false},
                    {"1.0", plain10, false},
                    {"1.0 keep-alive", keep10, true}};
    std::string body = PatternBytes(6 * 65536 + 5);
    for (const Case& c : cases) {
        HttpFixtureServer server(Serve(body, c.options));
        ASSERT_TRUE(server.Start());
        TransferOptions t;
        t.readAhead = 2 * 65536;
        StreamPtr s = Open(server.Url("/k"), &t);
        ASSERT_TRUE(s);
        std::string got;
        ASSERT_EQ(ReadAll(s.get(), &got), UF_OK) << c.name;
        EXPECT_TRUE(got == body) << c.name;
        size_t requests = server.RequestCount();
        EXPECT_GE(requests, 3u) << c.name;
        if (c.oneConnection)
            EXPECT_EQ(server.ConnectionCount(), 1) << c.name;
        else
            EXPECT_EQ(static_cast<size_t>(server.ConnectionCount()), requests) << c.name;
    }
}

TEST(TransferStream, PipelinesOneRequestAhead) {
    std::string body = PatternBytes(8 * 65536);
    HttpFixtureServer server([body](const FixtureRequest& r) {
        FixtureReply reply = HttpFixtureServer::ServeResource(r, body);
        // Slow answers give the client time to send the next request before this one ends.
        std::string all = reply[0].data;
        return FixtureReply{FixtureAction::Bytes(all.substr(0, all.size() / 2)),
                            FixtureAction::Pause(150),
                            FixtureAction::Bytes(all.substr(all.size() / 2))};
    });
    ASSERT_TRUE(server.Start());
    StreamPtr s = Open(server.Url("/pipe"));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->Connect(), UF_OK);
    for (uint64_t off = 65536; off < body.size(); off += 65536)
        ASSERT_EQ(s->RequestRange(off, 65536), UF_OK);
    std::string got;
    ASSERT_EQ(ReadAll(s.get(), &got), UF_OK);
    EXPECT_TRUE(got == body);
    EXPECT_EQ(server.ConnectionCount(), 1);
    // The server's reader saw the second request while still answering the first: both arrived
    // on one connection without a reconnect, so pipelining did not lose anything.
    EXPECT_EQ(server.RequestCount(), 8u);
}

TEST(TransferStream, NonBlockingCallsBeforeTheFirstResponse) {
    std::string body = PatternBytes(1000);
    HttpFixtureServer server([body](const FixtureRequest& r) {
        FixtureReply reply = HttpFixtureServer::ServeResource(r, body);
        reply.insert(reply.begin(), FixtureAction::Pause(300));
        return reply;
    });
    ASSERT_TRUE(server.Start());
    StreamPtr s = Open(server.Url("/late"));
    ASSERT_TRUE(s);
    char buf[100];
    uint32_t n = sizeof buf;
    EXPECT_EQ(s->Read(buf, &n, false), UF_PENDING);
    EXPECT_EQ(n, 0u);
    uint64_t size = 0;
    bool known = false;
    EXPECT_EQ(s->Size(&size, &known, false), UF_PENDING);
    EXPECT_EQ(s->Seek(SEEK_FROM_START, 10, false), UF_PENDING);
    EXPECT_EQ(s->RequestRange(0, 10), UF_PENDING);
    n = sizeof buf;
    ASSERT_EQ(s->Read(buf, &n, true), UF_OK);
    EXPECT_EQ(std::string(buf, n), body.substr(0, n));
}

TEST(TransferStream, RandomAccessWithRequestsAndMissingRanges) {
    std::string body = PatternBytes(1000000);
    HttpFixtureServer server(Serve(body));
    ASSERT_TRUE(server.Start());
    TransferOptions t;
    t.connections = 2;
    StreamPtr s = Open(server.Url("/r"), &t);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->Connect(), UF_OK);

    uint64_t off = 0, len = 200000;
    ASSERT_EQ(s->FindMissingRange(&off, &len), UF_OK);
    EXPECT_EQ(off, 65536u); // the first block is held
    EXPECT_EQ(len, 200000u - 65536u);

    ASSERT_EQ(s->RequestRange(600000, 100000), UF_OK);
    ASSERT_TRUE(korvo::test::WaitUntil([&] {
        s->Pump();
        uint64_t o = 600000, l = 100000;
        s->FindMissingRange(&o, &l);
        return l == 0;
    }));
    off = 500000;
    len = 300000;
    ASSERT_EQ(s->FindMissingRange(&off, &len), UF_OK);
    EXPECT_EQ(off, 500000u);
    EXPECT_EQ(len, 589824u - 500000u); // up to the first held block of the request

    // Reads at scattered positions, forward and back, each byte-identical.
    struct Step {
        int32_t origin;
        uint64_t distance;
    } steps[] = {{SEEK_FROM_START, 650000}, {SEEK_BACKWARD, 300000},
                 {SEEK_FORWARD, 123457},    {SEEK_BACK_FROM_END, 1000},
                 {SEEK_FROM_START, 3},      {SEEK_BACK_FROM_END, 2000000}};
    for (const Step& st : steps) {
        ASSERT_EQ(s->Seek(st.origin, st.distance, true), UF_OK);
        uint64_t at = s->Tell();
        std::vector<char> buf(70000);
        uint32_t n = static_cast<uint32_t>(buf.size());
        ASSERT_EQ(s->Read(buf.data(), &n, true), UF_OK);
        ASSERT_EQ(n, std::min<uint64_t>(buf.size(), body.size() - at));
        EXPECT_TRUE(std::string(buf.data(), n) == body.substr(at, n)) << at;
    }
    ASSERT_EQ(s->Seek(SEEK_FROM_START, 5000000, true), UF_OK);
    EXPECT_EQ(s->Tell(), body.size());
    uint32_t n = 10;
    char buf[10];
    EXPECT_EQ(s->Read(buf, &n, true), UF_END_OF_FILE);
    EXPECT_EQ(s->Seek(7, 0, true), UF_FAIL);

    EXPECT_EQ(s->CancelRequests(), UF_OK);
    ASSERT_EQ(s->Seek(SEEK_FROM_START, 300000, true), UF_OK);
    n = 10;
    ASSERT_EQ(s->Read(buf, &n, true), UF_OK);
    EXPECT_EQ(std::string(buf, n), body.substr(300000, 10));
}

TEST(TransferStream, AbortEndsBlockingWaits) {
    HttpFixtureServer server(
        [](const FixtureRequest&) { return FixtureReply{FixtureAction::HoldForever()}; });
    ASSERT_TRUE(server.Start());
    StreamPtr s = Open(server.Url("/never"));
    ASSERT_TRUE(s);
    std::thread aborter([&] {
        KorvoOS::SleepMs(200);
        s->Abort();
    });
    EXPECT_EQ(s->Connect(), UF_WOULD_BLOCK);
    aborter.join();
    char buf[4];
    uint32_t n = 4;
    EXPECT_EQ(s->Read(buf, &n, true), UF_WOULD_BLOCK);
    EXPECT_TRUE(s->Aborted());
    s->ClearAbort();
    EXPECT_FALSE(s->Aborted());
    server.Stop();
}

TEST(TransferStream, WrongContentRangeOrChangingSizeFailsTheTransfer) {
    struct Case {
        const char* name;
        ResourceOptions later;
    };
    ResourceOptions shifted;
    shifted.rangeShift = 1;
    ResourceOptions resized;
    resized.reportedTotal = 500001;
    ResourceOptions plain;
    plain.ranges = false;
    Case cases[] = {
        {"shifted range", shifted}, {"size changed", resized}, {"plain 200 later", plain}};
    std::string body = PatternBytes(500000);
    for (const Case& c : cases) {
        ResourceOptions later = c.later;
        HttpFixtureServer server([body, later](const FixtureRequest& r) {
            return HttpFixtureServer::ServeResource(r, body,
                                                    r.index == 0 ? ResourceOptions{} : later);
        });
        ASSERT_TRUE(server.Start());
        StreamPtr s = Open(server.Url("/x"));
        ASSERT_TRUE(s);
        std::string got;
        EXPECT_EQ(ReadAll(s.get(), &got), UF_FAIL) << c.name;
        EXPECT_TRUE(s->Failed()) << c.name;
        EXPECT_EQ(got, body.substr(0, got.size())) << c.name;
    }
}

// Malformed answers to every request: each ends in its failure code within the limits.
TEST(TransferStream, MalformedResponses) {
    struct Case {
        const char* name;
        std::string reply;
        UFResult expected;
    };
    std::string longLocation = "http://127.0.0.1:1/" + std::string(4096 - 19, 'a');
    std::string growingLocation = "http://127.0.0.1:1/" + std::string(2100, ' ');
    Case cases[] = {
        {"no header end", "HTTP/1.1 200 OK\r\nX: " + std::string(3000, 'x'), UF_FAIL},
        {"headers over 2048", "HTTP/1.1 206 P\r\nX: " + std::string(2100, 'x') + "\r\n\r\n",
         UF_FAIL},
        {"garbage", "garbage\r\n\r\n", UF_FAIL},
        {"binary", std::string("\0\1\2\3\r\n\r\n", 8), UF_FAIL},
        {"absurd range",
         "HTTP/1.1 206 P\r\nContent-Range: bytes 0-99999999999999999999999/1\r\n\r\n", UF_FAIL},
        {"range past total", "HTTP/1.1 206 P\r\nContent-Range: bytes 0-65535/100\r\n\r\n", UF_FAIL},
        {"absurd length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         UF_FAIL},
        {"location 4096", "HTTP/1.1 302 F\r\nLocation: " + longLocation + "\r\n\r\n", UF_FAIL},
        {"location grows past 4095", "HTTP/1.1 302 F\r\nLocation: " + growingLocation + "\r\n\r\n",
         UF_FAIL},
    };
    for (const Case& c : cases) {
        std::string reply = c.reply;
        HttpFixtureServer server([reply](const FixtureRequest&) {
            return FixtureReply{FixtureAction::Bytes(reply), FixtureAction::HoldForever()};
        });
        ASSERT_TRUE(server.Start());
        StreamPtr s = Open(server.Url("/bad"));
        ASSERT_TRUE(s);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(s->Connect(), c.expected) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
        EXPECT_EQ(server.RequestCount(), 2u) << c.name; // ranged, then once sequentially
        s.reset();
        server.Stop();
    }

    // A host longer than 511 characters never leaves the process.
    std::string longHost = "http://" + std::string(600, 'h') + ":80/x";
    StreamPtr s = Open(longHost);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Connect(), UF_FAIL);
}

TEST(TransferStream, ResetByThePeerNeverKillsTheProcess) {
    std::string body = PatternBytes(300000);
    HttpFixtureServer server([body](const FixtureRequest& r) {
        if (r.index % 3 == 1)
            return FixtureReply{FixtureAction::ResetNow()};
        return HttpFixtureServer::ServeResource(r, body);
    });
    ASSERT_TRUE(server.Start());
    TransferOptions t;
    t.readAhead = 128 * 1024;
    StreamPtr s = Open(server.Url("/rst"), &t);
    ASSERT_TRUE(s);
    std::string got;
    ASSERT_EQ(ReadAll(s.get(), &got), UF_OK);
    EXPECT_TRUE(got == body);
}

TEST(TransferStream, StallMidBodyFailsAfterFifteenSeconds) {
    std::string body = PatternBytes(200000);
    HttpFixtureServer server([body](const FixtureRequest& r) {
        ResourceOptions o;
        o.stopAfterBodyBytes = 1000;
        o.afterStop = FixtureAction::Hold;
        return HttpFixtureServer::ServeResource(r, body, o);
    });
    ASSERT_TRUE(server.Start());
    StreamPtr s = Open(server.Url("/stall"));
    ASSERT_TRUE(s);
    auto start = std::chrono::steady_clock::now();
    std::string got;
    EXPECT_EQ(ReadAll(s.get(), &got), UF_FAIL);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(14900));
    EXPECT_EQ(got, body.substr(0, 1000));
    EXPECT_EQ(server.RequestCount(), 1u);
    s.reset();
    server.Stop();
}

TEST(TransferStream, LocalFileKind) {
    std::string dir = korvo::test::MakeTempDir();
    std::string body = PatternBytes(5000);
    korvo::test::WriteFile(dir + "/f.bin", body);
    StreamPtr s = Open(dir + "/f.bin");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Kind(), StreamKind::LocalFile);
    EXPECT_EQ(s->Connect(), UF_OK);
    char buf[100];
    uint32_t n = 100;
    ASSERT_EQ(s->Seek(SEEK_BACK_FROM_END, 50, false), UF_OK);
    ASSERT_EQ(s->Read(buf, &n, false), UF_OK);
    EXPECT_EQ(std::string(buf, n), body.substr(4950));
    n = 100;
    EXPECT_EQ(s->Read(buf, &n, false), UF_END_OF_FILE);
    bool atEnd = false;
    EXPECT_EQ(s->AtEnd(&atEnd, false), UF_OK);
    EXPECT_TRUE(atEnd);
    EXPECT_EQ(s->Seek(SEEK_FROM_START, uint64_t(1) << 31, true), UF_FAIL);
    ASSERT_EQ(s->Seek(SEEK_FROM_START, 10, true), UF_OK);
    EXPECT_EQ(s->Tell(), 10u);
    uint64_t off = 7, len = 9;
    EXPECT_EQ(s->FindMissingRange(&off, &len), UF_OK);
    EXPECT_EQ(off, 16u);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(s->RequestRange(0, 10), UF_OK);
    uint64_t size;
    bool known;
    EXPECT_EQ(s->Size(&size, &known, true), UF_NOT_SUPPORTED);
    bool sequential = true;
    EXPECT_EQ(s->Sequential(&sequential, true), UF_OK);
    EXPECT_FALSE(sequential);
    EXPECT_EQ(s->ServerName(buf, sizeof buf), UF_NOT_SUPPORTED);
}
