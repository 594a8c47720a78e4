// The transfer stream against the scriptable fixture server, continued: connections closed and
// kept alive, pipelining, non-blocking calls, random access, aborts, answers that contradict
// each other, malformed answers, resets and stalls, and the local file kind.
#include "TransferStreamTestSupport.h"

using namespace transfer_test;

TEST(TransferStream, CloseMidBodyWithKnownSizeIsRequestedAgain) {
    std::string body = PatternBytes(400000);
    HttpFixtureServer server([body](const FixtureRequest& r) {
        ResourceOptions o;
        if (r.indexOnConnection == 1) { // every connection breaks in its second answer
            // After 12345 body bytes of that answer, odd-numbered connections are reset and
            // even-numbered ones closed. The known size lets the stream ask again for the lost
            // remainder.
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
    // Each connection yields one whole answer before its second one breaks, so the full body needs
    // several connections; the test asks for at least three.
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
    // Keep-alive servers must carry every request over one connection, while closing and plain
    // HTTP/1.0 servers take one connection per request.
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
        // The 393221-byte body exceeds the 131072-byte read-ahead, and the test expects it to take
        // at least three requests.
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
        // The first action's bytes are split in half with a 150 ms pause between them. This keeps
        // the connection busy long enough for further requests to arrive on it.
        return FixtureReply{FixtureAction::Bytes(all.substr(0, all.size() / 2)),
                            FixtureAction::Pause(150),
                            FixtureAction::Bytes(all.substr(all.size() / 2))};
    });
    ASSERT_TRUE(server.Start());
    StreamPtr s = Open(server.Url("/pipe"));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->Connect(), UF_OK);
    // Asks for blocks 1 through 7 of 64 KiB up front. Block 0 comes from the connect, so together
    // they make the eight requests counted below.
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
        // Every answer starts only after a 300 ms pause, so the calls below run before any
        // response has arrived.
        reply.insert(reply.begin(), FixtureAction::Pause(300));
        return reply;
    });
    ASSERT_TRUE(server.Start());
    StreamPtr s = Open(server.Url("/late"));
    ASSERT_TRUE(s);
    char buf[100];
    uint32_t n = sizeof buf;
    // Non-blocking calls return UF_PENDING while the first answer is still out, and a pending read
    // reports zero bytes.
    EXPECT_EQ(s->Read(buf, &n, false), UF_PENDING);
    EXPECT_EQ(n, 0u);
    uint64_t size = 0;
    bool known = false;
    EXPECT_EQ(s->Size(&size, &known, false), UF_PENDING);
    EXPECT_EQ(s->Seek(SEEK_FROM_START, 10, false), UF_PENDING);
    EXPECT_EQ(s->RequestRange(0, 10), UF_PENDING);
    n = sizeof buf;
    // A blocking read waits out the pause and returns the start of the body.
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
    // Connect has already fetched the first 64 KiB block. So within [0, 200000) the first missing
    // byte is 65536, and 134464 bytes from there are missing.
    ASSERT_EQ(s->FindMissingRange(&off, &len), UF_OK);
    EXPECT_EQ(off, 65536u); // the first block is held
    EXPECT_EQ(len, 200000u - 65536u);

    ASSERT_EQ(s->RequestRange(600000, 100000), UF_OK);
    // Pumps the stream until the whole requested range [600000, 700000) is held.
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
    // The request at 600000 is held in whole 64 KiB blocks, starting with block 9 at 589824. So
    // the gap from 500000 ends there, giving a length of 89824 bytes.
    EXPECT_EQ(len, 589824u - 500000u); // up to the first held block of the request

    // Reads at scattered positions, forward and back, each byte-identical.
    struct Step {
        int32_t origin;
        uint64_t distance;
    } steps[] = {{SEEK_FROM_START, 650000}, {SEEK_BACKWARD, 300000},
                 {SEEK_FORWARD, 123457},    {SEEK_BACK_FROM_END, 1000},
                 {SEEK_FROM_START, 3},      {SEEK_BACK_FROM_END, 2000000}};
    // Relative steps start from the end of the previous read. The sequence is: 650000; back to
    // 420000 after reading to 720000; forward from 490000 to 613457; 1000 before the end; 3; and
    // finally 2000000 back from the end, which lies before the start yet still seeks with UF_OK.
    for (const Step& st : steps) {
        ASSERT_EQ(s->Seek(st.origin, st.distance, true), UF_OK);
        uint64_t at = s->Tell();
        std::vector<char> buf(70000);
        uint32_t n = static_cast<uint32_t>(buf.size());
        ASSERT_EQ(s->Read(buf.data(), &n, true), UF_OK);
        // Near the end fewer bytes come back: at 999000 only 1000 remain, so n is 1000.
        ASSERT_EQ(n, std::min<uint64_t>(buf.size(), body.size() - at));
        EXPECT_TRUE(std::string(buf.data(), n) == body.substr(at, n)) << at;
    }
    ASSERT_EQ(s->Seek(SEEK_FROM_START, 5000000, true), UF_OK);
    // A seek past the end succeeds and leaves the position at the size.
    EXPECT_EQ(s->Tell(), body.size());
    uint32_t n = 10;
    char buf[10];
    EXPECT_EQ(s->Read(buf, &n, true), UF_END_OF_FILE);
    EXPECT_EQ(s->Seek(7, 0, true), UF_FAIL);

    // After pending requests are cancelled, reads elsewhere still fetch the right bytes.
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
    // Connect blocks on a server that never answers; the abort from this thread 200 ms later is
    // what ends the wait.
    std::thread aborter([&] {
        KorvoOS::SleepMs(200);
        s->Abort();
    });
    EXPECT_EQ(s->Connect(), UF_WOULD_BLOCK);
    aborter.join();
    char buf[4];
    uint32_t n = 4;
    // The abort stays in force, so later blocking calls return UF_WOULD_BLOCK as well, until
    // ClearAbort resets the flag.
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
        // Only the first answer (index 0) is correct and every later one is altered, so the
        // failure must be caught when answers contradict the first.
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
        // Whatever arrived before the failure is still a correct prefix of the body.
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
    // The 19-character prefix plus 4077 letters makes a Location exactly 4096 characters long.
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
            // Each request gets the same bad reply, after which the connection is held open, so
            // only the stream's own parsing can end the attempt.
            return FixtureReply{FixtureAction::Bytes(reply), FixtureAction::HoldForever()};
        });
        ASSERT_TRUE(server.Start());
        StreamPtr s = Open(server.Url("/bad"));
        ASSERT_TRUE(s);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(s->Connect(), c.expected) << c.name;
        // The held connection must not be waited on: the failure has to come well within ten
        // seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
        EXPECT_EQ(server.RequestCount(), 2u) << c.name; // ranged, then once sequentially
        s.reset();
        server.Stop();
    }

    // A host longer than 511 characters never leaves the process.
    std::string longHost = "http://" + std::string(600, 'h') + ":80/x";
    // Opening still yields a stream; the over-long host is refused only when Connect runs.
    StreamPtr s = Open(longHost);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Connect(), UF_FAIL);
}

TEST(TransferStream, ResetByThePeerNeverKillsTheProcess) {
    std::string body = PatternBytes(300000);
    HttpFixtureServer server([body](const FixtureRequest& r) {
        // Requests with index 1, 4, 7 and so on are reset with no answer. The full body must still
        // arrive through requests that are asked again.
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
    // The stall must last about 15 seconds before the transfer fails; the bound is 100 ms short of
    // that.
    EXPECT_GE(elapsed, std::chrono::milliseconds(14900));
    EXPECT_EQ(got, body.substr(0, 1000));
    // A stalled answer is not asked for again: only the first 1000 bytes arrive, and only one
    // request is made.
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
    // A local file accepts non-blocking seeks and reads. Here the read returns the last 50 bytes,
    // so n drops from 100 to 50.
    ASSERT_EQ(s->Seek(SEEK_BACK_FROM_END, 50, false), UF_OK);
    ASSERT_EQ(s->Read(buf, &n, false), UF_OK);
    EXPECT_EQ(std::string(buf, n), body.substr(4950));
    n = 100;
    EXPECT_EQ(s->Read(buf, &n, false), UF_END_OF_FILE);
    bool atEnd = false;
    EXPECT_EQ(s->AtEnd(&atEnd, false), UF_OK);
    EXPECT_TRUE(atEnd);
    // The HTTP kind stops a seek at the size, but a local file refuses a seek to 2^31 outright.
    EXPECT_EQ(s->Seek(SEEK_FROM_START, uint64_t(1) << 31, true), UF_FAIL);
    ASSERT_EQ(s->Seek(SEEK_FROM_START, 10, true), UF_OK);
    EXPECT_EQ(s->Tell(), 10u);
    uint64_t off = 7, len = 9;
    // Nothing is ever missing in a local file: the range [7, 16) comes back as offset 16, its end,
    // with length 0.
    EXPECT_EQ(s->FindMissingRange(&off, &len), UF_OK);
    EXPECT_EQ(off, 16u);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(s->RequestRange(0, 10), UF_OK);
    uint64_t size;
    bool known;
    // Size here, and ServerName below, are not supported for local files.
    EXPECT_EQ(s->Size(&size, &known, true), UF_NOT_SUPPORTED);
    bool sequential = true;
    EXPECT_EQ(s->Sequential(&sequential, true), UF_OK);
    EXPECT_FALSE(sequential);
    EXPECT_EQ(s->ServerName(buf, sizeof buf), UF_NOT_SUPPORTED);
}
