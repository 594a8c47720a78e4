// A transfer over one connection asks for the next range while the answer before it still
// arrives, so that the server has the request when that answer ends instead of a round trip later.
// The server here is a bare socket that watches for the next request while it holds the rest of
// an answer back: the scripted fixture server reads a request only after its previous answer.
#include "HttpFixtureServer.h"
#include "http/TransferStream.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kvhttp;
using korvo::test::PatternBytes;

namespace {

constexpr size_t kTotal = 2u << 20;

// A server of one connection that answers ranged GETs of `body`. When the first answer longer
// than `holdAt` bytes reaches that many, it stops sending and waits (at most `holdMs`) for the
// next request's head, noting whether it came, then sends the rest.
class HoldingServer {
public:
    HoldingServer(const std::string& body, size_t holdAt, int holdMs)
        : body_(body), holdAt_(holdAt), holdMs_(holdMs) {}
    ~HoldingServer() {
        if (thread_.joinable())
            thread_.join();
        if (listen_ >= 0)
            ::close(listen_);
    }

    bool Start() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 4) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
        return true;
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/f.bin"; }
    // Whether the next request came while the rest of an answer was held back.
    bool SawRequestWhileHolding() const { return early_.load(); }
    int Held() const { return held_.load(); }

private:
    // Waits (at most `ms`) until `in` holds a whole request head, reading more into it.
    bool ReadHead(int fd, std::string& in, int ms) {
        while (in.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, ms) != 1)
                return false;
            char buf[4096];
            const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got <= 0)
                return false;
            in.append(buf, static_cast<size_t>(got));
        }
        return true;
    }
    bool SendAll(int fd, const char* p, size_t n) {
        while (n != 0) {
            const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            p += sent;
            n -= static_cast<size_t>(sent);
        }
        return true;
    }
    void Serve() {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            return;
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::string in;
        while (ReadHead(fd, in, 10000)) {
            const size_t end = in.find("\r\n\r\n") + 4;
            const std::string head = in.substr(0, end);
            in.erase(0, end);
            unsigned long long first = 0, last = 0;
            const size_t r = head.find("Range: bytes=");
            if (r == std::string::npos ||
                std::sscanf(head.c_str() + r, "Range: bytes=%llu-%llu", &first, &last) != 2 ||
                last < first || last >= body_.size())
                break;
            const size_t length = static_cast<size_t>(last - first + 1);
            const std::string answer = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                       std::to_string(first) + "-" + std::to_string(last) + "/" +
                                       std::to_string(body_.size()) +
                                       "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
            if (!SendAll(fd, answer.data(), answer.size()))
                break;
            size_t part = 0; // sent so far
            if (length > holdAt_ && held_.load() == 0) {
                part = holdAt_;
                if (!SendAll(fd, body_.data() + first, part))
                    break;
                ++held_;
                if (ReadHead(fd, in, holdMs_))
                    early_ = true;
            }
            if (!SendAll(fd, body_.data() + first + part, length - part))
                break;
        }
        ::close(fd);
    }

    std::string body_;
    size_t holdAt_;
    int holdMs_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> early_{false};
    std::atomic<int> held_{0};
};

} // namespace

TEST(TransferPipeline, OneConnectionSendsTheNextRangeWhileTheAnswerBeforeItArrives) {
    const std::string body = PatternBytes(kTotal, 11);
    // The first answer longer than 256 KiB stops there until the next request comes (or 5 s
    // pass).
    HoldingServer server(body, 256u << 10, 5000);
    ASSERT_TRUE(server.Start());
    TransferStreamPtr s(TransferStream::Create(server.Url().c_str(), nullptr, nullptr));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->Connect(), UF_OK);
    // The first half, then (while its answer is held back) the second half.
    ASSERT_EQ(s->RequestRange(0, kTotal / 2), UF_OK);
    std::string got(kTotal, '\0');
    uint32_t n = 192u << 10;
    ASSERT_EQ(s->Read(got.data(), &n, true), UF_OK);
    ASSERT_EQ(n, 192u << 10);
    ASSERT_EQ(s->RequestRange(kTotal / 2, kTotal / 2), UF_OK);
    size_t at = n;
    while (at < kTotal) {
        n = static_cast<uint32_t>(kTotal - at);
        ASSERT_EQ(s->Read(got.data() + at, &n, true), UF_OK) << at;
        ASSERT_NE(n, 0u) << at;
        at += n;
    }
    EXPECT_TRUE(got == body);
    EXPECT_GE(server.Held(), 1);
    EXPECT_TRUE(server.SawRequestWhileHolding())
        << "the second range was asked for only after the first answer ended";
}
