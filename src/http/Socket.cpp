/*
 * Wraps POSIX IPv4 TCP calls into the three results SOCK_DONE, SOCK_FAILED and SOCK_WOULD_BLOCK.
 * Errors go through Failed, which records a thread-local failure category that LastSocketFailure
 * reads back. A connection is made with SocketCreate, SocketSetBlocking(false) and SocketConnect,
 * and SocketWritable completes it; then SocketSend and SocketReceive move data, with
 * SocketReadable or SocketWaitAny waiting for readiness. An eventfd wake handle lets another
 * thread end a SocketWaitAny early.
 */
#include "http/Socket.h"

#include "os/KorvoTime.h"

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace KorvoNet {
namespace {

// EINPROGRESS is included so that a non-blocking connect still under way maps to SOCK_WOULD_BLOCK.
bool IsWouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS;
}

// Thread-local, so one thread's failure never overwrites the reason another thread reads.
thread_local SocketFailure tLastFailure = SocketFailure::kOther;

// Notes why a call fails with `error` (an errno value); returns SOCK_FAILED.
int Failed(int error) {
    switch (error) {
    case ECONNREFUSED:
        tLastFailure = SocketFailure::kRefused;
        break;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
        tLastFailure = SocketFailure::kUnreachable;
        break;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
        tLastFailure = SocketFailure::kReset;
        break;
    case ETIMEDOUT:
        tLastFailure = SocketFailure::kTimedOut;
        break;
    // Any unlisted value, including the 0 that SocketWritable passes for a bare POLLERR, is
    // recorded as kOther.
    default:
        tLastFailure = SocketFailure::kOther;
        break;
    }
    return SOCK_FAILED;
}

// Polls one socket for `events`, retrying when a signal interrupts the wait (with what is left of
// the time-out). Returns poll's count (0 or 1) and the revents, or -1 on failure.
int PollOne(SocketHandle socket, short events, uint32_t timeoutMs, short* revents) {
    const uint32_t start = KorvoOS::GetTickCount();
    for (;;) {
        pollfd entry{socket, events, 0};
        // poll takes a signed int of milliseconds, and a negative value would wait forever, so
        // larger time-outs are clamped to INT_MAX.
        const int wait = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
        const int n = poll(&entry, 1, wait);
        if (n >= 0) {
            *revents = entry.revents;
            return n;
        }
        if (errno != EINTR) {
            return -1;
        }
        const uint32_t elapsed = KorvoOS::GetTickCount() - start;
        // The uint32_t subtraction stays correct across a wrap of the tick counter. Example: with
        // a 1000 ms time-out and a signal after 300 ms, the next wait is 700 ms; once the time is
        // used up, a last wait of 0 just looks.
        timeoutMs = elapsed >= timeoutMs ? 0 : timeoutMs - elapsed;
    }
}

// Resolves `host` to one IPv4 address (network order): dotted text directly, else the first IPv4
// address a name lookup gives.
bool ResolveIPv4(const char* host, in_addr* out) {
    // Dotted text is converted directly, with no name lookup.
    if (inet_pton(AF_INET, host, out) == 1) {
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) {
        return false;
    }
    bool found = false;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        // ai_addrlen is checked before the address is read as a sockaddr_in.
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr &&
            entry->ai_addrlen >= sizeof(sockaddr_in)) {
            *out = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
            found = true;
            break;
        }
    }
    freeaddrinfo(list);
    return found;
}

} // namespace

SocketFailure LastSocketFailure() {
    return tLastFailure;
}

bool SetEndpoint(Endpoint* endpoint, const char* host, size_t hostLength, uint16_t port) {
    if (endpoint == nullptr || host == nullptr || hostLength == 0 ||
        hostLength >= Endpoint::kHostCapacity || memchr(host, '\0', hostLength) != nullptr) {
        return false;
    }
    memcpy(endpoint->host, host, hostLength);
    endpoint->host[hostLength] = '\0';
    endpoint->port = port;
    return true;
}

int SocketCreate(SocketHandle* out) {
    if (out == nullptr) {
        return SOCK_FAILED;
    }
    *out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*out < 0) {
        *out = kNoSocket;
        return Failed(errno);
    }
    return SOCK_DONE;
}

int SocketClose(SocketHandle* socket) {
    if (socket == nullptr || *socket == kNoSocket) {
        return SOCK_DONE;
    }
    // Linux releases the descriptor even when close reports EINTR, so it is never retried.
    const int rc = close(*socket);
    *socket = kNoSocket;
    return rc == 0 || errno == EINTR ? SOCK_DONE : SOCK_FAILED;
}

int SocketSetBlocking(SocketHandle socket, bool blocking) {
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0) {
        return SOCK_FAILED;
    }
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && fcntl(socket, F_SETFL, wanted) < 0) {
        return SOCK_FAILED;
    }
    return SOCK_DONE;
}

int SocketConnect(SocketHandle socket, const Endpoint& endpoint) {
    // The host must be terminated within its buffer before it is handed to inet_pton or
    // getaddrinfo.
    if (socket == kNoSocket || memchr(endpoint.host, '\0', sizeof(endpoint.host)) == nullptr) {
        return SOCK_FAILED;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    // A resolution failure sets kUnresolved directly, since there is no errno for Failed to
    // classify.
    if (endpoint.host[0] == '\0' || !ResolveIPv4(endpoint.host, &address.sin_addr)) {
        tLastFailure = SocketFailure::kUnresolved;
        return SOCK_FAILED;
    }
    if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return SOCK_DONE;
    }
    // An interrupted connect goes on in the background, like a non-blocking one.
    if (errno == EINTR || errno == EALREADY) {
        return SOCK_WOULD_BLOCK;
    }
    return IsWouldBlock(errno) ? SOCK_WOULD_BLOCK : Failed(errno);
}

int SocketSend(SocketHandle socket, const void* buffer, size_t* length) {
    if (length == nullptr) {
        return SOCK_FAILED;
    }
    const size_t wanted = *length;
    *length = 0;
    if (buffer == nullptr && wanted != 0) {
        return SOCK_FAILED;
    }
    for (;;) {
        // With MSG_NOSIGNAL a closed peer gives EPIPE instead of SIGPIPE, and Failed records it as
        // kReset.
        const ssize_t sent = send(socket, buffer, wanted, MSG_NOSIGNAL);
        if (sent >= 0) {
            *length = static_cast<size_t>(sent);
            return SOCK_DONE;
        }
        // EINTR means nothing was transferred, so the call is simply repeated.
        if (errno == EINTR) {
            continue;
        }
        return IsWouldBlock(errno) ? SOCK_WOULD_BLOCK : Failed(errno);
    }
}

int SocketReceive(SocketHandle socket, void* buffer, size_t* length) {
    if (length == nullptr) {
        return SOCK_FAILED;
    }
    const size_t wanted = *length;
    *length = 0;
    if (buffer == nullptr && wanted != 0) {
        return SOCK_FAILED;
    }
    for (;;) {
        const ssize_t received = recv(socket, buffer, wanted, 0);
        // A return of 0 is an orderly close and passes through as SOCK_DONE with *length 0.
        if (received >= 0) {
            *length = static_cast<size_t>(received);
            return SOCK_DONE;
        }
        if (errno == EINTR) {
            continue;
        }
        return IsWouldBlock(errno) ? SOCK_WOULD_BLOCK : Failed(errno);
    }
}

int SocketWritable(SocketHandle socket, uint32_t timeoutMs, bool* writable) {
    if (writable == nullptr) {
        return SOCK_FAILED;
    }
    *writable = false;
    short revents = 0;
    const int n = PollOne(socket, POLLOUT, timeoutMs, &revents);
    // POLLNVAL means the descriptor is not open.
    if (n < 0 || (revents & POLLNVAL) != 0) {
        return SOCK_FAILED;
    }
    if (n == 0) {
        return SOCK_DONE;
    }
    // A connect that failed in the background reports POLLERR (and often POLLOUT with it): read the
    // pending error so the caller sees the failure rather than a "connected" socket.
    int pending = 0;
    socklen_t size = sizeof(pending);
    // Reading SO_ERROR also clears the pending error, so it is reported only once.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) {
        return Failed(errno);
    }
    if (pending != 0) {
        return Failed(pending);
    }
    if ((revents & POLLERR) != 0) {
        return Failed(0);
    }
    *writable = (revents & POLLOUT) != 0;
    return SOCK_DONE;
}

int SocketReadable(SocketHandle socket, uint32_t timeoutMs, bool* readable) {
    if (readable == nullptr) {
        return SOCK_FAILED;
    }
    *readable = false;
    short revents = 0;
    const int n = PollOne(socket, POLLIN, timeoutMs, &revents);
    if (n < 0 || (revents & POLLNVAL) != 0) {
        return SOCK_FAILED;
    }
    // Data, an orderly close (POLLIN or POLLHUP) and an error (POLLERR) all make the next receive
    // return at once.
    *readable = n > 0 && (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return SOCK_DONE;
}

int SocketWakeCreate(SocketHandle* out) {
    if (out == nullptr) {
        return SOCK_FAILED;
    }
    *out = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (*out < 0) {
        *out = kNoSocket;
        return SOCK_FAILED;
    }
    return SOCK_DONE;
}

void SocketWakeSet(SocketHandle wake) {
    if (wake == kNoSocket) {
        return;
    }
    // Each set adds 1 to the counter; without EFD_SEMAPHORE one read resets it to 0, so several
    // sets are cleared by one SocketWakeClear.
    uint64_t one = 1;
    ssize_t n;
    do {
        n = write(wake, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void SocketWakeClear(SocketHandle wake) {
    if (wake == kNoSocket) {
        return;
    }
    uint64_t value = 0;
    ssize_t n;
    do {
        n = read(wake, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
}

void SocketSleep(uint32_t ms) {
    KorvoOS::SleepMs(ms);
}

int SocketWaitAny(const SocketInterest* interests, size_t count, uint32_t timeoutMs) {
    if (count > kMaxSocketInterests || (count > 0 && interests == nullptr)) {
        return SOCK_FAILED;
    }
    pollfd fds[kMaxSocketInterests];
    for (size_t i = 0; i < count; ++i) {
        fds[i].fd = interests[i].socket;
        // A socket with neither read nor write still gets POLLERR and POLLHUP reported by poll.
        fds[i].events = static_cast<short>((interests[i].read ? POLLIN : 0) |
                                           (interests[i].write ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    const int timeout = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
    int n;
    do {
        // After a signal, the wait restarts with the full time-out.
        n = poll(fds, static_cast<nfds_t>(count), timeout);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return SOCK_FAILED;
    }
    // The revents are not returned, so callers find the ready sockets by asking each one, for
    // instance with SocketReadable and a 0 time-out.
    return n > 0 ? SOCK_DONE : SOCK_WOULD_BLOCK;
}

} // namespace KorvoNet
