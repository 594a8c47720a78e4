/*
 * Runs a loopback TCP proxy. Start binds a listener on a port the system chooses and starts an
 * accept thread, which starts one Serve thread per client. Each Serve thread opens its own
 * connection to the target port and relays bytes both ways. The seeder's bytes pass through a
 * per-connection Corrupter, which cuts them into messages and alters piece payloads. All threads
 * share stop_ and the corrupted_ counter, and the destructor joins the accept thread before the
 * connection threads.
 */
#include "CorruptingProxy.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace korvo::test {
namespace {

constexpr size_t kHandshakeBytes = 68; // pstrlen, "BitTorrent protocol", reserved, hashes, id
constexpr uint8_t kPieceMessage = 7;

// Loops because send may write fewer bytes than asked, and a zero or negative result ends the copy
// as failed. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. With n of 0 it
// returns true at once.
bool SendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) {
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Cuts the seeder's stream into messages (after the handshake) and flips the first data byte of
// every "piece" message: <length:4><7><index:4><begin:4><block>.
class Corrupter {
public:
    explicit Corrupter(std::atomic<uint64_t>* count) : count_(count) {}
    // Appends `data`, returns the bytes that may be forwarded now.
    std::string Feed(const char* data, size_t n) {
        pending_.append(data, n);
        std::string out;
        for (;;) {
            if (!handshakeDone_) {
                // A partial message stays in pending_ until a later Feed completes it, so out can
                // be empty. The 68-byte handshake passes untouched, and framing by length prefix
                // starts only after it.
                if (pending_.size() < kHandshakeBytes) {
                    break;
                }
                out.append(pending_, 0, kHandshakeBytes);
                pending_.erase(0, kHandshakeBytes);
                handshakeDone_ = true;
                continue;
            }
            if (pending_.size() < 4) {
                break;
            }
            uint32_t length = 0;
            std::memcpy(&length, pending_.data(), 4);
            length = ntohl(length);
            // The big-endian prefix does not count itself, so a whole message takes 4 + length
            // bytes; a keep-alive (length 0) goes out as its 4 bytes alone.
            if (pending_.size() < 4 + static_cast<size_t>(length)) {
                break;
            }
            // Offset 13 is the first block byte, after the length (4), id (1), index (4) and begin
            // (4); length above 9 keeps it inside the message. Example: a 16384-byte block has
            // length 16393, so 16397 bytes go out with byte 13 XORed by 0x5A.
            if (length > 9 && static_cast<uint8_t>(pending_[4]) == kPieceMessage) {
                pending_[13] = static_cast<char>(pending_[13] ^ 0x5A);
                count_->fetch_add(1);
            }
            out.append(pending_, 0, 4 + length);
            pending_.erase(0, 4 + length);
        }
        return out;
    }

private:
    std::atomic<uint64_t>* count_;
    std::string pending_;
    bool handshakeDone_ = false;
};

} // namespace

CorruptingProxy::~CorruptingProxy() {
    // Setting stop_ first makes every loop leave within one 50 ms poll. The accept thread is
    // joined before connections_ is walked because that thread is the one appending to it.
    stop_.store(true);
    if (listener_ >= 0) {
        ::shutdown(listener_, SHUT_RDWR);
    }
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    for (std::thread& t : connections_) {
        t.join();
    }
    if (listener_ >= 0) {
        ::close(listener_);
    }
}

bool CorruptingProxy::Start(int target) {
    target_ = target;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the system choose, and getsockname reads the chosen port back into a. If a later
    // step fails, listener_ stays open for the destructor to close.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return false;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void CorruptingProxy::AcceptLoop() {
    while (!stop_.load()) {
        pollfd p{listener_, POLLIN, 0};
        // A 50 ms poll instead of a blocking accept lets the loop notice stop_.
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        connections_.emplace_back([this, client] { Serve(client); });
    }
}

void CorruptingProxy::Serve(int client) {
    const int seeder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    // An unreachable seeder closes the client at once, so the downloader sees this peer drop.
    if (seeder < 0 || ::connect(seeder, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        if (seeder >= 0) {
            ::close(seeder);
        }
        return;
    }
    Corrupter corrupter(&corrupted_);
    char buffer[65536];
    bool open = true;
    while (open && !stop_.load()) {
        pollfd p[2] = {{client, POLLIN, 0}, {seeder, POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0) {
            continue;
        }
        for (int i = 0; i < 2 && open; ++i) {
            if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                open = false;
                break;
            }
            // Index 0 is the client, whose requests go through raw; only the seeder's replies are
            // framed and corrupted. A failed recv or send on either side ends both.
            if (i == 0) {
                open = SendAll(seeder, buffer, static_cast<size_t>(n));
            } else {
                const std::string out = corrupter.Feed(buffer, static_cast<size_t>(n));
                open = SendAll(client, out.data(), out.size());
            }
        }
    }
    ::close(client);
    ::close(seeder);
}

} // namespace korvo::test
