// The transfer stream against hostile servers: one table of scripted answers, each ending either
// in the resource's exact bytes or in a clean failure code within its time limit, with the
// requests the server saw kept within bounds (no spinning retries). Each row is its own test, so
// the rows run in parallel. The progress limits are shortened for the table.
#include "HttpFixtureServer.h"
#include "http/TransferStream.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace kvhttp;
using korvo::test::FixtureAction;
using korvo::test::FixtureReply;
using korvo::test::FixtureRequest;
using korvo::test::HttpFixtureServer;
using korvo::test::PatternBytes;
using korvo::test::ResourceOptions;

namespace {

// Shortened progress limit passed to every stream. Rows that fail for lack of progress allow this
// plus 1000 to 2000 ms of slack. The refused-port row also expects the read to last at least this
// long, less 50 ms.
constexpr uint32_t kProgressLimitMs = 1200;
// Limit for a server that keeps answering as unavailable. Only PermanentServiceUnavailable reaches
// it, and it must end with UF_GATEWAY_TIMEOUT within this plus 1500 ms.
constexpr uint32_t kUnavailableLimitMs = 2000;
// The resource every row serves unless it writes raw bytes. A successful read must return exactly
// these bytes, and a failed one only a prefix of them.
const std::string kBody = PatternBytes(300000, 7);
// Same length as kBody but built from another pattern. A transfer that splices two versions would
// hand out bytes that differ from kBody.
const std::string kOtherVersion = PatternBytes(300000, 8);

// Everything a row may look at: the server (its URL and recorded requests) and a counter the
// handler may use.
struct Scene {
    // Set only for rows with a live server. Redirect rows read its port or URL while building
    // their handler.
    HttpFixtureServer* server = nullptr;
    // Held by shared_ptr because handlers capture Scene by value. Every copy then counts into the
    // same integer across all requests and connections.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
};

using MakeHandler = std::function<HttpFixtureServer::Handler(Scene)>;

// One row of the table. Rows that give five values leave closedPort false and readAhead 0.
struct HostileCase {
    const char* name;
    MakeHandler handler;
    // Per the field's own comment, UF_OK rows demand the exact bytes. Otherwise the error code's
    // name must match, and the data so far must still be a prefix of kBody.
    UFResult expected;       // UF_OK: the exact bytes; else the transfer's error code
    uint32_t maxMs;          // the whole read ends within this
    size_t maxRequests;      // the server sees at most this many requests
    bool closedPort = false; // connect to a port nobody listens on
    // Copied into TransferOptions::readAhead. Only Chunked206OddChunks sets it, to 128 KiB, with
    // chunks of 65537 bytes that straddle it.
    uint32_t readAhead = 0;
};

// Copies the options and body into the handler, so it stays valid after the row's builder returns.
HttpFixtureServer::Handler Serve(ResourceOptions o, const std::string& body = kBody) {
    return
        [o, body](const FixtureRequest& r) { return HttpFixtureServer::ServeResource(r, body, o); };
}

// For rows whose answers ignore the scene and depend only on fixed options.
MakeHandler Plain(ResourceOptions o) {
    return [o](Scene) { return Serve(o); };
}

// Defaults to no extension and no trailers. Chunked206 supplies both, so the decoder must skip
// them rather than pass them on.
ResourceOptions Chunked(size_t chunk, std::string ext = {}, std::string trailers = {}) {
    ResourceOptions o;
    o.chunked = true;
    o.chunkBytes = chunk;
    o.chunkExtension = std::move(ext);
    o.trailers = std::move(trailers);
    return o;
}

// The first answer from one version, every later one from another of the same size.
MakeHandler ChangingSource(std::string first, std::string later) {
    return [first, later](Scene scene) {
        return [first, later, scene](const FixtureRequest& r) {
            ResourceOptions o;
            // fetch_add returns the old value, so only the first request of the whole run sees
            // `first`. Every later request, on any connection, gets the other version.
            bool isFirst = scene.calls->fetch_add(1) == 0;
            o.extraHeaders = isFirst ? first : later;
            return HttpFixtureServer::ServeResource(r, isFirst ? kBody : kOtherVersion, o);
        };
    };
}

// Sends the same bytes to every request. With close true it drops the connection right after, so
// the stream can only reconnect or give up.
MakeHandler Raw(std::string text, bool close = true) {
    return [text, close](Scene) {
        return [text, close](const FixtureRequest&) {
            // FixtureReply is built from a list of actions run in order: first the bytes, then an
            // optional close.
            FixtureReply reply{FixtureAction::Bytes(text)};
            if (close)
                reply.push_back(FixtureAction::CloseNow());
            return reply;
        };
    };
}

// maxRequests bounds retries per row. A fallback costs one or two extra requests, while
// limit-driven rows allow up to 30 or 40.
const HostileCase kCases[] = {
    // Chunked bodies are decoded, never handed out with their framing.
    {"Chunked206", Plain(Chunked(1000, ";name=value", "X-Trailer: 1\r\n")), UF_OK, 5000, 40},
    {"Chunked206OddChunks", Plain(Chunked(65537)), UF_OK, 5000, 40, false, 128 * 1024},
    {"Chunked200AfterRangeFallsBack",
     [](Scene) {
         // Ranges off makes the server answer 200 to the range request. The row then expects the
         // stream to switch to one sequential read within three requests.
         ResourceOptions o = Chunked(777);
         o.ranges = false;
         return Serve(o);
     },
     UF_OK, 5000, 3},
    {"ChunkedToTheHttp10Request",
     [](Scene) {
         ResourceOptions o = Chunked(5000);
         o.ranges = false;
         // An HTTP/1.0 request receives a chunked 1.1 answer, and the row still expects the exact
         // bytes.
         o.http10 = true;
         return Serve(o);
     },
     UF_OK, 5000, 3},
    {"ChunkedMalformedSize",
     Raw("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-65535/"
         "300000\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"),
     UF_FAIL, 1000, 3},
    {"ChunkedLongerThanItsRange",
     Raw("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-65535/300000\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
         HttpFixtureServer::ChunkedBody(kBody.substr(0, 65537), 4096)),
     UF_FAIL, 1000, 3},
    {"ChunkedShorterThanItsRange",
     Raw("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-65535/300000\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
             HttpFixtureServer::ChunkedBody(kBody.substr(0, 1000), 4096),
         false),
     UF_FAIL, 1000, 3},
    {"ChunkedCutBeforeTheLastChunk",
     [](Scene) {
         ResourceOptions o = Chunked(1000);
         o.ranges = false;
         // Each answer stops after 100000 body bytes, before the terminating chunk. Retries make
         // no progress past that point, so the progress limit ends the read.
         o.stopAfterBodyBytes = 100000;
         return Serve(o);
     },
     UF_FAIL, kProgressLimitMs + 2000, 30},
    {"UnknownTransferCoding",
     [](Scene) {
         ResourceOptions o;
         // gzip is listed before chunked, and the row expects the transfer to fail.
         o.extraHeaders = "Transfer-Encoding: gzip, chunked\r\n";
         return Serve(o);
     },
     UF_FAIL, 1000, 3},
    // A resource that changes between requests is never spliced.
    {"EtagChanges", ChangingSource("ETag: \"A\"\r\n", "ETag: \"B\"\r\n"), UF_FAIL, 1000, 4},
    {"LastModifiedChanges",
     ChangingSource("Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n",
                    "Last-Modified: Tue, 02 Jan 2024 00:00:00 GMT\r\n"),
     UF_FAIL, 1000, 4},
    {"StrongEtagKeptWhileLastModifiedMoves",
     [](Scene scene) {
         return [scene](const FixtureRequest& r) {
             ResourceOptions o;
             // The ETag stays the same while Last-Modified differs on every request. The row
             // expects success, so the strong ETag alone decides that the versions match.
             o.extraHeaders = "ETag: \"same\"\r\nLast-Modified: day " +
                              std::to_string(scene.calls->fetch_add(1)) + "\r\n";
             return HttpFixtureServer::ServeResource(r, kBody, o);
         };
     },
     UF_OK, 5000, 40},
    // No progress: the limit ends the transfer however connections come and go, and retries
    // back off.
    {"HeadersThenClose",
     Raw("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-65535/300000\r\n"
         "Content-Length: 65536\r\n\r\n"),
     UF_FAIL, kProgressLimitMs + 1500, 30},
    {"AlwaysCutHalfway",
     [](Scene) {
         ResourceOptions o;
         o.stopAfterBodyBytes = 30000;
         return Serve(o);
     },
     UF_FAIL, kProgressLimitMs + 1500, 30},
    {"LengthBeyondFourGiBWithAShortBody",
     Raw("HTTP/1.0 200 OK\r\nContent-Length: 4294967396\r\n\r\n" + kBody.substr(0, 100)), UF_FAIL,
     kProgressLimitMs + 1500, 30},
    {"SilentServer",
     [](Scene) {
         // Never answers and never closes, so only the progress limit can end the read.
         return [](const FixtureRequest&) { return FixtureReply{FixtureAction::HoldForever()}; };
     },
     UF_FAIL, kProgressLimitMs + 1500, 3},
    {"PermanentServiceUnavailable",
     Raw("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", false),
     UF_GATEWAY_TIMEOUT, kUnavailableLimitMs + 1500, 40},
    {"SlowButSteadyServer",
     [](Scene) {
         return [](const FixtureRequest& r) {
             // Each answer waits 400 ms, shorter than the 1200 ms progress limit. The transfer
             // must therefore finish despite the delay.
             FixtureReply reply{FixtureAction::Pause(400)};
             for (FixtureAction& a : HttpFixtureServer::ServeResource(r, kBody))
                 reply.push_back(a);
             return reply;
         };
     },
     UF_OK, 8000, 20},
    {"RefusedConnection", nullptr, UF_FAIL, kProgressLimitMs + 1000, 0, true},
    // Redirects.
    {"LocationInjectsAHeader",
     [](Scene scene) {
         // Read from the running server, which is why handlers are built after Start.
         std::string port = std::to_string(scene.server->Port());
         return [port](const FixtureRequest&) {
             // The Location value holds a bare LF followed by a header line. The test later checks
             // that no request the server saw contains X-Injected.
             return HttpFixtureServer::Status("HTTP/1.1 302 Found",
                                              "Location: http://127.0.0.1:" + port +
                                                  "/res\nX-Injected: yes\r\n");
         };
     },
     UF_FAIL, 1000, 2},
    {"RedirectLoop",
     [](Scene scene) {
         // Every answer redirects to the same URL, so only a redirect limit ends the loop. Up to
         // 45 requests are allowed.
         std::string url = scene.server->Url("/loop");
         return [url](const FixtureRequest&) {
             return HttpFixtureServer::Status("HTTP/1.1 302 Found", "Location: " + url + "\r\n");
         };
     },
     UF_FAIL, 3000, 45},
    {"RedirectToAnotherScheme",
     Raw("HTTP/1.1 301 Moved\r\nLocation: ftp://example.invalid/x\r\nContent-Length: 0\r\n\r\n",
         false),
     UF_INVALID_PARAM, 1000, 2},
    // Answers that do not fit their request, and malformed heads.
    {"WrongContentRange",
     [](Scene) {
         ResourceOptions o;
         o.rangeShift = 1; // the first answer fails; the sequential retry needs no range
         return Serve(o);
     },
     UF_OK, 5000, 2},
    {"WrongContentRangeLater",
     [](Scene) {
         return [](const FixtureRequest& r) {
             ResourceOptions o;
             // The first range is answered correctly, and every later range with a shifted
             // Content-Range.
             o.rangeShift = r.rangeFirst == 0 ? 0 : 1;
             return HttpFixtureServer::ServeResource(r, kBody, o);
         };
     },
     UF_FAIL, 1000, 4},
    {"PlainOkToARangeRequest",
     [](Scene) {
         ResourceOptions o;
         o.ranges = false;
         return Serve(o);
     },
     UF_OK, 5000, 2},
    {"ShortBodyThenClose",
     [](Scene) {
         ResourceOptions o;
         o.ranges = false;
         // The advertised total is 100 bytes more than the body, so the read can never complete.
         o.reportedTotal = 300100;
         return Serve(o);
     },
     UF_FAIL, kProgressLimitMs + 1500, 30},
    {"LongBodyIsCutAtItsLength",
     [](Scene) {
         return [](const FixtureRequest&) {
             // The body is followed by extra bytes. Success requires stopping at Content-Length
             // and returning exactly kBody.
             return FixtureReply{FixtureAction::Bytes("HTTP/1.0 200 OK\r\nContent-Length: " +
                                                      std::to_string(kBody.size()) + "\r\n\r\n" +
                                                      kBody + "trailing garbage"),
                                 FixtureAction::CloseNow()};
         };
     },
     UF_OK, 5000, 3},
    {"OneMebibyteOfHeaders",
     Raw("HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'h') + "\r\n\r\n"), UF_FAIL, 2000, 3},
    {"GarbageStatusLine", Raw("HTTX/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"), UF_FAIL, 1000,
     3},
    {"BinaryStatusLine", Raw(std::string("\0\x01\x02\xff\r\n\r\n", 8)), UF_FAIL, 1000, 3},
};

// Lets gtest print a row by its name instead of dumping the struct's bytes in failure messages.
void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileServer : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileServer, EndsWithTheRightBytesOrACleanCode) {
    const HostileCase& c = GetParam();
    HttpFixtureServer server;
    std::string url;
    if (c.closedPort) {
        // Take a port, then close it: nobody listens there.
        HttpFixtureServer probe;
        ASSERT_TRUE(probe.Start());
        url = probe.Url("/refused");
        probe.Stop();
    } else {
        ASSERT_TRUE(server.Start());
        Scene scene;
        scene.server = &server;
        // The handler is built only after Start, so a row that asks for the server's port or URL
        // gets a live one.
        server.SetHandler(c.handler(scene));
        url = server.Url("/hostile");
    }
    TransferOptions options;
    options.progressLimitMs = kProgressLimitMs;
    options.unavailableLimitMs = kUnavailableLimitMs;
    options.readAhead = c.readAhead;
    // Created only after the server is listening. ASSERT aborts the row if creation fails.
    TransferStreamPtr s(TransferStream::Create(url.c_str(), nullptr, &options));
    ASSERT_TRUE(s);

    auto start = std::chrono::steady_clock::now();
    std::string got;
    std::vector<char> buf(40000);
    UFResult r = UF_OK;
    for (;;) {
        uint32_t n = static_cast<uint32_t>(buf.size());
        // Blocking read, where n is both the buffer size in and the bytes delivered out. Any code
        // other than UF_OK or UF_END_OF_FILE ends the loop as a failure.
        r = s->Read(buf.data(), &n, true);
        // End of file is the normal finish and is folded into UF_OK for the checks below.
        if (r == UF_END_OF_FILE) {
            r = UF_OK;
            break;
        }
        if (r != UF_OK)
            break;
        ASSERT_NE(n, 0u) << "a blocking read must deliver or end";
        got.append(buf.data(), n);
    }
    // Covers every read, reconnect and backoff, but not the server's start.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();

    if (c.expected == UF_OK) {
        EXPECT_EQ(r, UF_OK) << UFResultName(s->ErrorCode());
        EXPECT_TRUE(got == kBody) << "got " << got.size() << " bytes";
    } else {
        EXPECT_NE(r, UF_OK);
        EXPECT_TRUE(s->Failed());
        // Compared as names so that a mismatch prints both codes readably.
        EXPECT_EQ(UFResultName(s->ErrorCode()), std::string(UFResultName(c.expected)));
        // Whatever came before the failure is the resource's own bytes.
        EXPECT_TRUE(got == kBody.substr(0, got.size()));
    }
    // Checked whether or not the row succeeded, so slow successes also fail the row.
    EXPECT_LE(ms, c.maxMs);
    if (c.closedPort) {
        // Reconnects back off within the one limit, and a connection never made is no reason
        // to fall back to sequential mode.
        EXPECT_GE(ms, kProgressLimitMs - 50);
        // Caps connection attempts so that reconnecting is shown to back off rather than spin.
        EXPECT_LE(s->ConnectAttempts(), 20u);
        bool sequential = true;
        // The row expects this query to succeed and report that the stream is not sequential.
        EXPECT_EQ(s->Sequential(&sequential, false), UF_OK);
        EXPECT_FALSE(sequential);
    } else {
        // Bounds how many requests each row may make, which rules out tight retry loops.
        EXPECT_LE(server.RequestCount(), c.maxRequests);
        // Applies to every row, not only the redirect one.
        for (const FixtureRequest& req : server.Requests())
            EXPECT_EQ(req.text.find("X-Injected"), std::string::npos) << req.text;
    }
}

// Rows are named after HostileCase::name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, HostileServer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
