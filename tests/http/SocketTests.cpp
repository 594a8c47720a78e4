// The socket layer against real loopback peers: the 0 / 1 / 2 result convention, close-on-exec,
// name resolution, refused connects, and peers that close or reset (never SIGPIPE).
#include "http/Socket.h"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace KorvoNet;

namespace {

// A loopback listener on an ephemeral port, from plain POSIX calls (independent of the layer).
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~Listener() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    uint16_t Port() const { return port_; }
    int Accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

Endpoint MakeEndpoint(const std::string& host, uint16_t port) {
    Endpoint endpoint;
    EXPECT_TRUE(SetEndpoint(&endpoint, host.data(), host.size(), port));
    return endpoint;
}

// Creates a non-blocking socket and connects it to host:port, waiting for the connect to finish.
SocketHandle Connect(const std::string& host, uint16_t port) {
    SocketHandle s = kNoSocket;
    EXPECT_EQ(SocketCreate(&s), SOCK_DONE);
    EXPECT_EQ(SocketSetBlocking(s, false), SOCK_DONE);
    int rc = SocketConnect(s, MakeEndpoint(host, port));
    if (rc == SOCK_WOULD_BLOCK) {
        bool writable = false;
        rc = SocketWritable(s, 10000, &writable);
        EXPECT_TRUE(writable);
    }
    EXPECT_EQ(rc, SOCK_DONE);
    return s;
}

// Receives until `wanted` bytes came, the peer closed, or 10 s passed.
std::string ReceiveSome(SocketHandle s, size_t wanted) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.size() < wanted && std::chrono::steady_clock::now() < deadline) {
        char buffer[4096];
        size_t length = sizeof(buffer);
        const int rc = SocketReceive(s, buffer, &length);
        if (rc == SOCK_DONE && length == 0) {
            break;
        }
        if (rc == SOCK_FAILED) {
            ADD_FAILURE() << "receive failed";
            break;
        }
        if (rc == SOCK_WOULD_BLOCK) {
            EXPECT_EQ(length, 0u);
            bool readable = false;
            SocketReadable(s, 100, &readable);
            continue;
        }
        out.append(buffer, length);
    }
    return out;
}

TEST(Socket, ExchangesBytesUnderTheResultConvention) {
    Listener listener;
    ASSERT_NE(listener.Port(), 0);
    SocketHandle s = Connect("127.0.0.1", listener.Port());
    ASSERT_NE(s, kNoSocket);
    EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);

    // Nothing to receive yet: would block, length 0.
    char buffer[16];
    size_t length = sizeof(buffer);
    EXPECT_EQ(SocketReceive(s, buffer, &length), SOCK_WOULD_BLOCK);
    EXPECT_EQ(length, 0u);
    bool readable = true;
    EXPECT_EQ(SocketReadable(s, 0, &readable), SOCK_DONE);
    EXPECT_FALSE(readable);

    length = 5;
    ASSERT_EQ(SocketSend(s, "hello", &length), SOCK_DONE);
    EXPECT_EQ(length, 5u);
    char got[5];
    ASSERT_EQ(recv(peer, got, sizeof(got), MSG_WAITALL), 5);
    EXPECT_EQ(std::string(got, 5), "hello");

    ASSERT_EQ(send(peer, "world!", 6, 0), 6);
    EXPECT_EQ(ReceiveSome(s, 6), "world!");

    // The peer does not read: sends fill the buffers and then would block, sending nothing.
    std::vector<char> chunk(65536, 'x');
    int rc = SOCK_DONE;
    for (int i = 0; i < 10000 && rc == SOCK_DONE; ++i) {
        length = chunk.size();
        rc = SocketSend(s, chunk.data(), &length);
    }
    EXPECT_EQ(rc, SOCK_WOULD_BLOCK);
    EXPECT_EQ(length, 0u);
    bool writable = true;
    EXPECT_EQ(SocketWritable(s, 0, &writable), SOCK_DONE);
    EXPECT_FALSE(writable);

    // An orderly close by the peer reads as done with length 0.
    shutdown(peer, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        length = sizeof(buffer);
        rc = SocketReceive(s, buffer, &length);
        if (rc != SOCK_WOULD_BLOCK || std::chrono::steady_clock::now() > deadline) {
            break;
        }
        SocketReadable(s, 100, &readable);
    }
    EXPECT_EQ(rc, SOCK_DONE);
    EXPECT_EQ(length, 0u);
    close(peer);

    EXPECT_EQ(SocketClose(&s), SOCK_DONE);
    EXPECT_EQ(s, kNoSocket);
    EXPECT_EQ(SocketClose(&s), SOCK_DONE); // closing nothing is harmless
}

TEST(Socket, ResolvesHostNames) {
    Listener listener;
    SocketHandle s = Connect("localhost", listener.Port());
    ASSERT_NE(s, kNoSocket);
    const int peer = listener.Accept();
    EXPECT_GE(peer, 0);
    close(peer);
    SocketClose(&s);
}

TEST(Socket, RefusedConnectIsAFailureNotAConnection) {
    uint16_t port = 0;
    {
        Listener closed; // take a free port and give it back: nobody listens there now
        port = closed.Port();
    }
    SocketHandle s = kNoSocket;
    ASSERT_EQ(SocketCreate(&s), SOCK_DONE);
    ASSERT_EQ(SocketSetBlocking(s, false), SOCK_DONE);
    int rc = SocketConnect(s, MakeEndpoint("127.0.0.1", port));
    bool writable = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rc == SOCK_WOULD_BLOCK && std::chrono::steady_clock::now() < deadline) {
        rc = SocketWritable(s, 100, &writable);
        if (rc == SOCK_DONE && !writable) {
            rc = SOCK_WOULD_BLOCK;
        }
    }
    EXPECT_EQ(rc, SOCK_FAILED);
    EXPECT_FALSE(writable);
    SocketClose(&s);

    // A blocking connect reports the refusal at once.
    ASSERT_EQ(SocketCreate(&s), SOCK_DONE);
    EXPECT_EQ(SocketConnect(s, MakeEndpoint("127.0.0.1", port)), SOCK_FAILED);
    SocketClose(&s);
}

TEST(Socket, EndpointHostLimits) {
    Endpoint endpoint;
    const std::string longest(Endpoint::kHostCapacity - 1, 'h');
    EXPECT_TRUE(SetEndpoint(&endpoint, longest.data(), longest.size(), 80));
    EXPECT_EQ(std::string(endpoint.host), longest);
    EXPECT_EQ(endpoint.port, 80);
    const std::string tooLong(Endpoint::kHostCapacity, 'h');
    EXPECT_FALSE(SetEndpoint(&endpoint, tooLong.data(), tooLong.size(), 81));
    EXPECT_EQ(endpoint.port, 80); // untouched
    EXPECT_FALSE(SetEndpoint(&endpoint, "", 0, 80));
    EXPECT_FALSE(SetEndpoint(&endpoint, "a\0b", 3, 80));

    // A socket-level connect to an empty host fails without touching the network.
    SocketHandle s = kNoSocket;
    ASSERT_EQ(SocketCreate(&s), SOCK_DONE);
    Endpoint empty;
    EXPECT_EQ(SocketConnect(s, empty), SOCK_FAILED);
    SocketClose(&s);
    EXPECT_EQ(SocketConnect(kNoSocket, endpoint), SOCK_FAILED);
}

// The peer goes away while we send: with the default SIGPIPE disposition a plain send() would kill
// this process. Every variant must end in SOCK_FAILED and the test must live to check it.
TEST(Socket, PeerThatResetsOrClosesNeverRaisesSigpipe) {
    signal(SIGPIPE, SIG_DFL);
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        Listener listener;
        SocketHandle s = Connect("127.0.0.1", listener.Port());
        const int peer = listener.Accept();
        ASSERT_GE(peer, 0);
        if (reset) {
            linger option{1, 0};
            setsockopt(peer, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
        }
        close(peer);

        std::vector<char> chunk(4096, 'y');
        int rc = SOCK_DONE;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (rc != SOCK_FAILED && std::chrono::steady_clock::now() < deadline) {
            size_t length = chunk.size();
            rc = SocketSend(s, chunk.data(), &length);
            if (rc == SOCK_FAILED) {
                EXPECT_EQ(length, 0u);
            }
            if (rc != SOCK_FAILED) {
                bool writable = false;
                SocketWritable(s, 10, &writable);
            }
        }
        EXPECT_EQ(rc, SOCK_FAILED);
        if (reset) {
            char buffer[16];
            size_t length = sizeof(buffer);
            const int received = SocketReceive(s, buffer, &length);
            EXPECT_TRUE(received == SOCK_FAILED || (received == SOCK_DONE && length == 0));
        }
        SocketClose(&s);
    }
}

TEST(Socket, ReadableReportsDataAndCloseWithinTheTimeout) {
    Listener listener;
    SocketHandle s = Connect("127.0.0.1", listener.Port());
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    bool readable = true;
    EXPECT_EQ(SocketReadable(s, 20, &readable), SOCK_DONE);
    EXPECT_FALSE(readable);
    ASSERT_EQ(send(peer, "z", 1, 0), 1);
    EXPECT_EQ(SocketReadable(s, 10000, &readable), SOCK_DONE);
    EXPECT_TRUE(readable);
    EXPECT_EQ(ReceiveSome(s, 1), "z");
    close(peer);
    EXPECT_EQ(SocketReadable(s, 10000, &readable), SOCK_DONE);
    EXPECT_TRUE(readable);
    SocketClose(&s);
}

} // namespace
