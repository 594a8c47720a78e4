// The transfer stream over TLS: real nginx serving HTTPS with certificates from a private CA made
// at test time, a small TLS server of the test's own for broken streams, and a table of hostile
// TLS cases that must each end with a clear code in bounded time.
#include "fixtures/BytePattern.h"
#include "fixtures/HttpFixtureServer.h"
#include "fixtures/NginxFixture.h"
#include "fixtures/TestCertificates.h"
#include "http/TransferStream.h"
#include "http/Transport.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kvhttp;
using namespace korvo::test;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// The process's certificates. The client context reads SSL_CERT_FILE once, at its first use, so
// it is set before any TLS connection of this process.
const TestCertificates& Certs() {
    static TestCertificates* certs = [] {
        auto* c = new TestCertificates();
        if (c->Make()) {
            setenv("SSL_CERT_FILE", c->CaFile().c_str(), 1);
            unsetenv("SSL_CERT_DIR");
        }
        return c;
    }();
    return *certs;
}

// nginx with four HTTPS listeners: 0 good, 1 wrong host name, 2 expired, 3 unknown CA.
NginxOptions TlsOptions(const std::string& extra = {}) {
    const TestCertificates& c = Certs();
    NginxOptions o;
    for (const char* name : {"good", "wronghost", "expired", "rogue"}) {
        o.tls.push_back({c.Certificate(name), c.Key(name)});
    }
    o.extra = extra;
    return o;
}

struct FetchResult {
    UFResult code = UF_OK;
    std::string bytes;
    std::string text;
    std::chrono::milliseconds elapsed{0};
};

// Reads the whole resource with blocking reads; the code is UF_OK when the end was reached.
FetchResult Fetch(const std::string& url, TransferOptions o = {}) {
    FetchResult f;
    const auto start = std::chrono::steady_clock::now();
    TransferStreamPtr s(TransferStream::Create(url.c_str(), nullptr, &o));
    if (!s) {
        f.code = UF_INVALID_PARAM;
        return f;
    }
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        uint32_t n = static_cast<uint32_t>(buffer.size());
        const UFResult r = s->Read(buffer.data(), &n, true);
        if (r == UF_END_OF_FILE) {
            break;
        }
        if (r != UF_OK) {
            f.code = s->ErrorCode() != UF_OK ? s->ErrorCode() : r;
            break;
        }
        f.bytes.append(buffer.data(), n);
        if (n == 0) {
            break;
        }
    }
    f.text = s->ErrorText();
    f.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return f;
}

// A TLS server of the test's own, one connection at a time: the handshake with the good
// certificate, the request head read, then the reply script; the end is either a proper
// close_notify or a bare close of the socket. `silent`: accept TCP and never answer.
class TlsScriptServer {
public:
    TlsScriptServer(std::string reply, bool closeNotify, bool silent = false)
        : reply_(std::move(reply)), closeNotify_(closeNotify), silent_(silent) {}
    ~TlsScriptServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listen_ >= 0) {
            close(listen_);
        }
        SSL_CTX_free(ctx_);
    }
    bool Start() {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (ctx_ == nullptr ||
            SSL_CTX_use_certificate_file(ctx_, Certs().Certificate("good").c_str(),
                                         SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, Certs().Key("good").c_str(), SSL_FILETYPE_PEM) != 1) {
            return false;
        }
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            listen(listen_, 16) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return false;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Loop(); });
        return true;
    }
    std::string Url(const std::string& path) const {
        return "https://localhost:" + std::to_string(port_) + path;
    }
    int Connections() const { return connections_.load(); }

private:
    void Loop() {
        std::vector<int> held;
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            ++connections_;
            if (silent_) {
                held.push_back(fd);
                continue;
            }
            timeval t{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                std::string head;
                char c[1024];
                while (head.find("\r\n\r\n") == std::string::npos) {
                    const int n = SSL_read(ssl, c, sizeof(c));
                    if (n <= 0) {
                        break;
                    }
                    head.append(c, static_cast<size_t>(n));
                }
                SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
                if (closeNotify_) {
                    SSL_shutdown(ssl);
                }
            }
            SSL_free(ssl);
            close(fd); // without close_notify unless sent above
        }
        for (int fd : held) {
            close(fd);
        }
    }

    std::string reply_;
    bool closeNotify_;
    bool silent_;
    SSL_CTX* ctx_ = nullptr;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

} // namespace

TEST(Tls, DownloadsFromNginxByNameAndByAddress) {
    ASSERT_TRUE(Certs().Error().empty()) << Certs().Error();
    NginxFixture nginx(TlsOptions());
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    const uint64_t size = 8 * kMiB + 123;
    ASSERT_TRUE(nginx.WritePatternFile("f.bin", size));
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        for (uint32_t connections : {1u, 4u}) {
            TransferOptions o;
            o.connections = connections;
            o.readAhead = 1 << 20;
            const FetchResult f = Fetch(nginx.TlsUrl(0, "/f.bin", host), o);
            ASSERT_EQ(f.code, UF_OK) << UFResultName(f.code) << " " << f.text;
            ASSERT_EQ(f.bytes.size(), size);
            EXPECT_EQ(FirstPatternMismatch(reinterpret_cast<const uint8_t*>(f.bytes.data()), 0,
                                           f.bytes.size()),
                      f.bytes.size());
        }
    }
}

TEST(Tls, LaterConnectionsResumeTheSession) {
    NginxFixture nginx(TlsOptions());
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    ASSERT_TRUE(nginx.WritePatternFile("f.bin", 16 * kMiB));
    TransferOptions o;
    o.connections = 4;
    o.readAhead = 4 << 20;
    ASSERT_EQ(Fetch(nginx.TlsUrl(0, "/f.bin"), o).code, UF_OK);
    const TlsHandshakeCounts before = TlsHandshakes();
    // Two later transfers: one reading in order may keep as few as two connections busy.
    ASSERT_EQ(Fetch(nginx.TlsUrl(0, "/f.bin"), o).code, UF_OK);
    ASSERT_EQ(Fetch(nginx.TlsUrl(0, "/f.bin"), o).code, UF_OK);
    const TlsHandshakeCounts after = TlsHandshakes();
    const uint64_t handshakes = after.total - before.total;
    ASSERT_GT(handshakes, 2u); // several connections ran
    // Every connection of the later transfers offered a session of its own, and the server took
    // more than one of them (it may refuse a ticket that was issued on a resumed connection, so
    // not always all).
    EXPECT_EQ(after.offered - before.offered, handshakes);
    EXPECT_GE(after.resumed - before.resumed, 2u);
}

TEST(Tls, HttpRedirectToHttpsIsFollowed) {
    NginxFixture nginx(TlsOptions());
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    ASSERT_TRUE(nginx.WritePatternFile("f.bin", kMiB));
    const std::string target = nginx.TlsUrl(0, "/f.bin");
    HttpFixtureServer plain([&](const FixtureRequest&) {
        return HttpFixtureServer::Status("HTTP/1.1 302 Found", "Location: " + target + "\r\n");
    });
    ASSERT_TRUE(plain.Start());
    const FetchResult f = Fetch(plain.Url("/f.bin"));
    ASSERT_EQ(f.code, UF_OK) << UFResultName(f.code) << " " << f.text;
    EXPECT_EQ(f.bytes.size(), kMiB);
}

TEST(Tls, HttpsRedirectToPlainHttpIsRefused) {
    HttpFixtureServer plain([&](const FixtureRequest& r) {
        return HttpFixtureServer::ServeResource(r, PatternBytes(1000));
    });
    ASSERT_TRUE(plain.Start());
    const std::string reply =
        "HTTP/1.1 302 Found\r\nLocation: " + plain.Url("/f.bin") + "\r\nContent-Length: 0\r\n\r\n";
    TlsScriptServer tls(reply, true);
    ASSERT_TRUE(tls.Start());
    const FetchResult f = Fetch(tls.Url("/f.bin"));
    EXPECT_EQ(f.code, UF_INSECURE_REDIRECT) << UFResultName(f.code);
    EXPECT_TRUE(f.bytes.empty());
    EXPECT_EQ(plain.RequestCount(), 0u); // nothing went out in the clear
    EXPECT_NE(f.text.find("https"), std::string::npos) << f.text;
}

// Every hostile TLS case ends with a clear code, in bounded time, without bytes of a failed
// answer.
TEST(Tls, HostileTable) {
    NginxFixture nginx(TlsOptions());
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    ASSERT_TRUE(nginx.WritePatternFile("f.bin", kMiB));
    const std::string body(300000, 'x');
    // A body without framing, cut without close_notify: its end cannot be trusted.
    TlsScriptServer unframedCut("HTTP/1.0 200 OK\r\n\r\n" + body, false);
    // The same with close_notify: a clean end.
    TlsScriptServer unframedClean("HTTP/1.0 200 OK\r\n\r\n" + body, true);
    // Content-Length promises more than comes before the cut.
    TlsScriptServer lengthCut("HTTP/1.1 200 OK\r\nContent-Length: 600000\r\n\r\n" + body, false);
    TlsScriptServer silent("", false, true);
    for (TlsScriptServer* s : {&unframedCut, &unframedClean, &lengthCut, &silent}) {
        ASSERT_TRUE(s->Start());
    }
    // nginx's plain port answers the TLS hello with a plain "400 Bad Request".
    const std::string plainAsTls = "https://127.0.0.1:" + std::to_string(nginx.Port()) + "/f.bin";
    const std::string tlsAsPlain =
        "http://127.0.0.1:" + std::to_string(nginx.TlsPort(0)) + "/f.bin";
    struct Case {
        const char* name;
        std::string url;
        UFResult code;
        const char* text; // expected in the error text ("" for none)
        size_t bytes;     // bytes expected on success
    };
    const Case cases[] = {
        {"unknown CA", nginx.TlsUrl(3, "/f.bin"), UF_TLS_VERIFY_FAILED,
         "unable to get local issuer", 0},
        {"wrong host name", nginx.TlsUrl(1, "/f.bin"), UF_TLS_VERIFY_FAILED, "localhost", 0},
        {"wrong address", nginx.TlsUrl(1, "/f.bin", "127.0.0.1"), UF_TLS_VERIFY_FAILED, "127.0.0.1",
         0},
        {"expired", nginx.TlsUrl(2, "/f.bin"), UF_TLS_VERIFY_FAILED, "expired", 0},
        {"TLS to a plain port", plainAsTls, UF_TLS_FAILED, "127.0.0.1", 0},
        {"plain to a TLS port", tlsAsPlain, UF_HTTP_BAD_REQUEST, "", 0},
        {"handshake never answered", silent.Url("/f.bin"), UF_FAIL, "", 0},
        {"unframed body cut without close_notify", unframedCut.Url("/f.bin"), UF_FAIL, "", 0},
        {"unframed body with close_notify", unframedClean.Url("/f.bin"), UF_OK, "", body.size()},
        {"length body cut", lengthCut.Url("/f.bin"), UF_FAIL, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferOptions o;
        o.progressLimitMs = 2000;
        const FetchResult f = Fetch(c.url, o);
        EXPECT_EQ(f.code, c.code) << UFResultName(f.code) << " " << f.text;
        EXPECT_NE(f.text.find(c.text), std::string::npos) << f.text;
        if (c.code != UF_OK && c.code != UF_FAIL) {
            EXPECT_TRUE(f.bytes.empty()); // nothing of an unverified or refused answer
        } else if (c.code == UF_FAIL) {
            // A cut answer may have delivered its first bytes, but the read ends in a failure,
            // never in an end of file that would pass them off as the whole resource.
            EXPECT_LT(f.bytes.size(), body.size() + 1);
        } else {
            EXPECT_EQ(f.bytes.size(), c.bytes);
        }
        EXPECT_LT(f.elapsed, std::chrono::seconds(20));
    }
}
