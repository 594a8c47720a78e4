// A TCP relay that caps each connection's download rate, for benchmarks of servers that limit
// every connection (nginx's limit_rate lets each request start with a second's worth of bytes at
// full speed, so short range requests escape it; this cap holds for every byte of a connection):
//
//   korvo_capping_proxy UPSTREAM_PORT BYTES_PER_SECOND [total]
//
// With "total" the rate is one link that every connection shares (the server's bytes of all
// connections together, one token bucket), like a capped line in front of the client; without it
// each connection has the rate of its own.
// Listens on a free loopback port and prints it on the first line of stdout; every connection is
// relayed to 127.0.0.1:UPSTREAM_PORT, the server's bytes at no more than BYTES_PER_SECOND (a token
// bucket of 256 KiB, so the rate holds over any stretch longer than 16 ms at 16 MiB/s, and a
// relay thread woken late on a busy machine catches up instead of losing the time), the client's
// bytes as they come. A bucket starts empty: a new connection gets its first bytes at the rate
// too, never a burst (a short range request must not escape the cap). Runs until killed.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kBucket = 262144;

// The bucket of a cap, per connection or shared by all of them.
struct Bucket {
    std::mutex lock;
    double tokens = 0; // empty at the start: the cap holds from a connection's first byte
    Clock::time_point last = Clock::now();

    // Bytes that may be read now (at most `most`), taken from the bucket; 0 after a sleep long
    // enough for 1 KiB to come in.
    size_t Take(double rate, size_t most) {
        double wait = 0;
        {
            std::lock_guard hold(lock);
            const Clock::time_point now = Clock::now();
            tokens = std::min(kBucket,
                              tokens + rate * std::chrono::duration<double>(now - last).count());
            last = now;
            if (tokens >= 1024) {
                const size_t n = std::min(most, static_cast<size_t>(tokens));
                tokens -= static_cast<double>(n);
                return n;
            }
            wait = (1024 - tokens) / rate;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        return 0;
    }
    void GiveBack(size_t n) {
        std::lock_guard hold(lock);
        tokens += static_cast<double>(n);
    }
};
Bucket sharedBucket;

// Copies from `from` to `to` until either side ends; at most `rate` bytes per second from
// `bucket` when it is not 0. Then shuts both directions down so the other relay thread ends too.
void Relay(int from, int to, double rate, Bucket* bucket) {
    char buffer[65536];
    for (;;) {
        size_t want = sizeof buffer;
        if (rate > 0 && (want = bucket->Take(rate, sizeof buffer)) == 0) {
            continue;
        }
        const ssize_t n = read(from, buffer, want);
        if (rate > 0 && static_cast<size_t>(std::max<ssize_t>(n, 0)) < want) {
            bucket->GiveBack(want - static_cast<size_t>(std::max<ssize_t>(n, 0)));
        }
        if (n <= 0) {
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = send(to, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
            if (w <= 0) {
                shutdown(from, SHUT_RDWR);
                shutdown(to, SHUT_RDWR);
                return;
            }
            done += w;
        }
    }
    shutdown(from, SHUT_RDWR);
    shutdown(to, SHUT_RDWR);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "total")) {
        std::fprintf(stderr, "usage: korvo_capping_proxy UPSTREAM_PORT BYTES_PER_SECOND [total]\n");
        return 2;
    }
    const bool total = argc == 4;
    const int upstream = std::atoi(argv[1]);
    const double rate = std::atof(argv[2]);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 128) != 0) {
        std::perror("korvo_capping_proxy: listen");
        return 1;
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(static_cast<uint16_t>(upstream));
        // A small receive buffer (set before connecting, so the window is sized by it): bytes
        // wait at the server, not in the relay's socket.
        const int small = 65536;
        if (server >= 0) {
            setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        if (server < 0 ||
            connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            close(client);
            if (server >= 0) {
                close(server);
            }
            continue;
        }
        const int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([client, server, rate, total] {
            std::thread up([client, server] { Relay(client, server, 0, nullptr); });
            Bucket own;
            Relay(server, client, rate, total ? &sharedBucket : &own);
            up.join();
            close(client);
            close(server);
        }).detach();
    }
}
