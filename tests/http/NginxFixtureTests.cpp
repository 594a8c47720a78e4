// The real-nginx fixture, driven over the library's socket layer: range requests (also beyond
// 4 GiB in a sparse file), keep-alive on and off, and ranges switched off.
#include "fixtures/BytePattern.h"
#include "fixtures/NginxFixture.h"
#include "http/HttpUrl.h"
#include "http/Socket.h"

#include <chrono>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>

using namespace KorvoNet;
using korvo::test::FirstPatternMismatch;
using korvo::test::NginxFixture;
using korvo::test::NginxOptions;

namespace {

struct Response {
    std::string head; // status line and headers, up to the empty line
    std::string body;
    bool closed = false; // the server closed the connection after this response
};

// A plain blocking-by-polling HTTP client over the socket layer, enough to check the fixture.
class Client {
public:
    // Connects a non-blocking socket; a connect in progress is given up to 10000 ms to become
    // writable, and the final code must be SOCK_DONE. Failures are recorded with EXPECT and do not
    // stop the test.
    explicit Client(const std::string& url) {
        HttpUrl parts;
        EXPECT_EQ(ParseHttpUrl(url, &parts), UF_OK);
        Endpoint endpoint;
        EXPECT_TRUE(SetEndpoint(&endpoint, parts.host.data(), parts.host.size(), parts.port));
        EXPECT_EQ(SocketCreate(&socket_), SOCK_DONE);
        EXPECT_EQ(SocketSetBlocking(socket_, false), SOCK_DONE);
        int rc = SocketConnect(socket_, endpoint);
        bool writable = false;
        if (rc == SOCK_WOULD_BLOCK) {
            rc = SocketWritable(socket_, 10000, &writable);
            EXPECT_TRUE(writable);
        }
        EXPECT_EQ(rc, SOCK_DONE);
    }
    ~Client() { SocketClose(&socket_); }

    // SocketSend reports in length how many bytes it took, so partial sends advance the offset. A
    // would-block waits up to 100 ms for room. The loop gives up on SOCK_FAILED or after 20 s, and
    // the result is true only if every byte went out.
    bool Send(const std::string& text) {
        size_t sent = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (sent < text.size() && std::chrono::steady_clock::now() < deadline) {
            size_t length = text.size() - sent;
            const int rc = SocketSend(socket_, text.data() + sent, &length);
            if (rc == SOCK_FAILED) {
                return false;
            }
            sent += length;
            bool writable = false;
            if (rc == SOCK_WOULD_BLOCK) {
                SocketWritable(socket_, 100, &writable);
            }
        }
        return sent == text.size();
    }

    // Reads one response with a Content-Length body; with `checkClose`, waits up to 2 s more to see
    // whether the server closes the connection after it.
    Response Receive(bool checkClose = false) {
        Response r;
        size_t headEnd = std::string::npos;
        size_t bodyLength = std::string::npos;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (headEnd == std::string::npos &&
                (headEnd = pending_.find("\r\n\r\n")) != std::string::npos) {
                // The head keeps the CR LF of its last header line, so every header ends in CR LF,
                // which the tests' searches for "...\r\n" rely on; the erase then drops the blank
                // line, leaving pending_ at the body.
                r.head = pending_.substr(0, headEnd + 2);
                pending_.erase(0, headEnd + 4);
                // The search is case-sensitive with exactly one space. A head without it is
                // recorded as a failure and read with an empty body. stoull stops at the CR after
                // the digits.
                const size_t at = r.head.find("Content-Length: ");
                EXPECT_NE(at, std::string::npos) << r.head;
                bodyLength = at == std::string::npos ? 0 : std::stoull(r.head.substr(at + 16));
            }
            // Bytes past this body stay in pending_ for the next response on the same connection.
            if (bodyLength != std::string::npos && pending_.size() >= bodyLength) {
                r.body = pending_.substr(0, bodyLength);
                pending_.erase(0, bodyLength);
                break;
            }
            // A close before the body is complete ends the loop and returns what was read so far.
            if (closed_) {
                break;
            }
            char buffer[65536];
            size_t length = sizeof(buffer);
            const int rc = SocketReceive(socket_, buffer, &length);
            // A successful receive of zero bytes means the peer closed the connection.
            if (rc == SOCK_DONE && length == 0) {
                closed_ = true;
            } else if (rc == SOCK_DONE) {
                pending_.append(buffer, length);
            } else if (rc == SOCK_FAILED) {
                closed_ = true;
            } else {
                bool readable = false;
                SocketReadable(socket_, 100, &readable);
            }
        }
        // Has the server closed right after the body?
        if (checkClose && !closed_) {
            bool readable = false;
            SocketReadable(socket_, 2000, &readable);
            char byte;
            size_t length = 1;
            // A zero-length read within the 2000 ms wait means the server closed right after the
            // body.
            if (readable && SocketReceive(socket_, &byte, &length) == SOCK_DONE && length == 0) {
                closed_ = true;
            } else if (length == 1) {
                pending_.push_back(byte);
            }
        }
        r.closed = closed_;
        return r;
    }

private:
    SocketHandle socket_ = kNoSocket;
    // Received bytes not yet handed out, carried across Receive calls; closed_ stays set once the
    // peer has closed.
    std::string pending_;
    bool closed_ = false;
};

// extra must be whole header lines ending in CR LF; the final CR LF ends the header block.
std::string Get(const std::string& path, const std::string& extra, uint16_t port) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
           "\r\n";
}

bool BodyMatches(const std::string& body, uint64_t offset) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
    // A return equal to the body size is taken to mean that no byte differs from the pattern at
    // that offset.
    return FirstPatternMismatch(bytes, offset, body.size()) == body.size();
}

TEST(NginxFixture, ServesRangesOverTheSocketLayer) {
    NginxFixture nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    ASSERT_TRUE(nginx.WritePatternFile("pattern.bin", 1 << 20));
    Client client(nginx.Url("/pattern.bin"));

    // Two ranges on one keep-alive connection, then the whole file.
    ASSERT_TRUE(client.Send(Get("/pattern.bin", "Range: bytes=1000-1999\r\n", nginx.Port())));
    Response r = client.Receive();
    EXPECT_EQ(r.head.rfind("HTTP/1.1 206", 0), 0u) << r.head;
    EXPECT_NE(r.head.find("Content-Range: bytes 1000-1999/1048576\r\n"), std::string::npos);
    ASSERT_EQ(r.body.size(), 1000u);
    EXPECT_TRUE(BodyMatches(r.body, 1000));

    // An open-ended range from 1048000 runs to the last byte, 1048575, which is 576 bytes.
    ASSERT_TRUE(client.Send(Get("/pattern.bin", "Range: bytes=1048000-\r\n", nginx.Port())));
    r = client.Receive();
    EXPECT_NE(r.head.find("Content-Range: bytes 1048000-1048575/1048576\r\n"), std::string::npos);
    EXPECT_TRUE(BodyMatches(r.body, 1048000));

    ASSERT_TRUE(client.Send(Get("/pattern.bin", "", nginx.Port())));
    r = client.Receive();
    EXPECT_EQ(r.head.rfind("HTTP/1.1 200", 0), 0u) << r.head;
    ASSERT_EQ(r.body.size(), 1u << 20);
    EXPECT_TRUE(BodyMatches(r.body, 0));

    // The 404 arrives on the same connection, so its head must also carry a Content-Length for
    // Receive to finish.
    ASSERT_TRUE(client.Send(Get("/missing.bin", "", nginx.Port())));
    r = client.Receive();
    EXPECT_EQ(r.head.rfind("HTTP/1.1 404", 0), 0u) << r.head;

    // The pid is read before Stop. kill with signal 0 only probes for the process, and it succeeds
    // on a zombie, so a nonzero result means the process has exited and been reaped.
    const pid_t pid = nginx.Pid();
    nginx.Stop();
    EXPECT_FALSE(nginx.Running());
    EXPECT_NE(kill(pid, 0), 0); // gone and reaped
}

TEST(NginxFixture, ServesASparseFileBeyond4GiB) {
    NginxFixture nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    // 5 GiB + 12345 bytes, with data written at 4 GiB + 100000, so both the offsets and the total
    // need more than 32 bits.
    const uint64_t size = (5ull << 30) + 12345;
    const uint64_t dataAt = (4ull << 30) + 100000;
    ASSERT_TRUE(nginx.MakeSparseFile("big.bin", size));
    ASSERT_TRUE(nginx.WritePatternAt("big.bin", dataAt, 65536));

    Client client(nginx.Url("/big.bin"));
    const std::string range =
        "Range: bytes=" + std::to_string(dataAt) + "-" + std::to_string(dataAt + 65535) + "\r\n";
    ASSERT_TRUE(client.Send(Get("/big.bin", range, nginx.Port())));
    Response r = client.Receive();
    EXPECT_EQ(r.head.rfind("HTTP/1.1 206", 0), 0u) << r.head;
    // (Built by appending: GCC 12 warns falsely about "literal" + std::string here.)
    const std::string total = std::string("/").append(std::to_string(size)).append("\r\n");
    EXPECT_NE(r.head.find(total), std::string::npos) << r.head;
    ASSERT_EQ(r.body.size(), 65536u);
    EXPECT_TRUE(BodyMatches(r.body, dataAt));

    // The hole reads as zeros, and the last bytes of the file are served.
    ASSERT_TRUE(client.Send(Get("/big.bin", "Range: bytes=-16\r\n", nginx.Port())));
    r = client.Receive();
    EXPECT_NE(r.head.find("Content-Range: bytes " + std::to_string(size - 16) + "-" +
                          std::to_string(size - 1) + "/" + std::to_string(size)),
              std::string::npos)
        << r.head;
    EXPECT_EQ(r.body, std::string(16, '\0'));
}

TEST(NginxFixture, KeepAliveCanBeSwitchedOff) {
    NginxOptions options;
    // With keep-alive off, the reply must say Connection: close and the server must close after
    // it, which Receive(true) watches for.
    options.keepAlive = false;
    NginxFixture nginx(options);
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    ASSERT_TRUE(nginx.WritePatternFile("f.bin", 5000));
    Client client(nginx.Url("/f.bin"));
    ASSERT_TRUE(client.Send(Get("/f.bin", "Range: bytes=0-99\r\n", nginx.Port())));
    const Response r = client.Receive(true);
    EXPECT_EQ(r.head.rfind("HTTP/1.1 206", 0), 0u) << r.head;
    EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos) << r.head;
    EXPECT_TRUE(BodyMatches(r.body, 0));
    EXPECT_TRUE(r.closed);
}

TEST(NginxFixture, RangesCanBeSwitchedOff) {
    NginxOptions options;
    options.ranges = false;
    NginxFixture nginx(options);
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    // 70000 bytes exceeds the requested 65536, so a body of the full size shows that the Range
    // header was ignored rather than honoured.
    ASSERT_TRUE(nginx.WritePatternFile("f.bin", 70000));
    Client client(nginx.Url("/f.bin"));
    ASSERT_TRUE(client.Send(Get("/f.bin", "Range: bytes=0-65535\r\n", nginx.Port())));
    const Response r = client.Receive(true);
    EXPECT_EQ(r.head.rfind("HTTP/1.1 200", 0), 0u) << r.head;
    EXPECT_EQ(r.head.find("Content-Range:"), std::string::npos) << r.head;
    ASSERT_EQ(r.body.size(), 70000u);
    EXPECT_TRUE(BodyMatches(r.body, 0));
    // The default keep-alive still holds, so the connection stays open after the whole body.
    EXPECT_FALSE(r.closed);
}

TEST(NginxFixture, TwoInstancesRunSideBySide) {
    NginxFixture first;
    NginxFixture second;
    ASSERT_TRUE(first.Start()) << first.Error();
    ASSERT_TRUE(second.Start()) << second.Error();
    EXPECT_NE(first.Port(), second.Port());
    EXPECT_NE(first.Directory(), second.Directory());
    // The file exists only in the second instance's directory, so the first instance must answer
    // 404.
    ASSERT_TRUE(second.WritePatternFile("only-second.bin", 10));
    Client client(first.Url("/only-second.bin"));
    ASSERT_TRUE(client.Send(Get("/only-second.bin", "", first.Port())));
    EXPECT_EQ(client.Receive().head.rfind("HTTP/1.1 404", 0), 0u);
}

} // namespace
