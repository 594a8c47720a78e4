// The transfer stream against the scriptable fixture server: request texts, fall-back to
// sequential mode, status handling, redirects, faults mid-body and malformed answers.
#include "TransferStreamTestSupport.h"

using namespace transfer_test;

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
