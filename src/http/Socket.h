// Non-blocking IPv4 TCP sockets for the HTTP engine and the "nolo://" transport.
//
// Every operation returns one of three results: SOCK_DONE (0), SOCK_FAILED (1) or SOCK_WOULD_BLOCK
// (2, the operation could not progress now: EAGAIN, EWOULDBLOCK or EINPROGRESS). Sockets belong to
// one owner, which serialises every call on them; nothing here locks.
//
// Every socket is close-on-exec, and every send passes MSG_NOSIGNAL, so a peer that closed or reset
// the connection gives SOCK_FAILED and never raises SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KorvoNet {

using SocketHandle = int;
constexpr SocketHandle kNoSocket = -1;

enum SocketResult : int {
    SOCK_DONE = 0,
    SOCK_FAILED = 1,
    SOCK_WOULD_BLOCK = 2,
};

// Where to connect. `host` is NUL-terminated text, a dotted IPv4 address or a host name.
struct Endpoint {
    static constexpr size_t kHostCapacity = 512; // so at most 511 characters

    uint16_t port = 0; // host byte order
    char host[kHostCapacity] = {};
};

// Fills `endpoint` from a host of `hostLength` characters (not NUL-terminated) and a port. Fails
// (false, endpoint untouched) when the host is empty, longer than 511 characters, or contains a
// NUL byte.
bool SetEndpoint(Endpoint* endpoint, const char* host, size_t hostLength, uint16_t port);

// Why the last SOCK_FAILED of a connect, send or receive on this thread came (a connect that
// failed in the background included, as SocketWritable reports it). Kept until the next failure.
enum class SocketFailure : uint8_t {
    kOther,
    kUnresolved,  // the host name did not resolve
    kRefused,     // nothing listens there (ECONNREFUSED)
    kUnreachable, // no route to the address
    kReset,       // the peer reset or aborted the connection
    kTimedOut,    // the system gave up waiting for the peer
};
SocketFailure LastSocketFailure();

// A new blocking TCP/IPv4 socket (close-on-exec) in `*out`. SOCK_FAILED leaves kNoSocket.
int SocketCreate(SocketHandle* out);

// Closes the socket and sets the handle to kNoSocket. Closing kNoSocket does nothing. SOCK_DONE
// unless close itself reported an error (the handle is released either way).
int SocketClose(SocketHandle* socket);

// Blocking (true) or non-blocking (false) mode.
int SocketSetBlocking(SocketHandle socket, bool blocking);

// Connects to `endpoint`. A host that is not a dotted IPv4 address is resolved (IPv4 only) and its
// first address is used; resolution blocks the caller. On a non-blocking socket the usual answer is
// SOCK_WOULD_BLOCK: the connection is under way, and SocketWritable tells when it completed (or
// failed). SOCK_FAILED: the name did not resolve, or the connection was refused at once.
int SocketConnect(SocketHandle socket, const Endpoint& endpoint);

// One send of up to `*length` bytes. On SOCK_DONE `*length` is the number of bytes sent (possibly
// fewer than asked); on SOCK_WOULD_BLOCK and SOCK_FAILED it is 0.
int SocketSend(SocketHandle socket, const void* buffer, size_t* length);

// One receive of up to `*length` bytes. On SOCK_DONE `*length` is the number of bytes received, and
// 0 means the peer closed the connection in order. On SOCK_WOULD_BLOCK and SOCK_FAILED it is 0. A
// connection reset by the peer is SOCK_FAILED.
int SocketReceive(SocketHandle socket, void* buffer, size_t* length);

// Waits up to `timeoutMs` (0 = just look) for the socket to become writable; `*writable` is set to
// whether it is. A connection attempt that failed (refused, unreachable) shows as SOCK_FAILED with
// `*writable` false, so a failed connect is never mistaken for a connected socket.
int SocketWritable(SocketHandle socket, uint32_t timeoutMs, bool* writable);

// Waits up to `timeoutMs` (0 = just look) for bytes to receive, an orderly close or an error:
// `*readable` is true when the next SocketReceive will not block. SOCK_FAILED only when polling
// itself failed.
int SocketReadable(SocketHandle socket, uint32_t timeoutMs, bool* readable);

// One socket of a multi-socket wait and what it is waited on for.
struct SocketInterest {
    SocketHandle socket = kNoSocket;
    bool read = false;  // data, an orderly close or an error
    bool write = false; // room to send, or a connect that completed (or failed)
};
// Waits up to `timeoutMs` until any of the sockets is ready for what it is waited on for.
// SOCK_DONE when one is, SOCK_WOULD_BLOCK on time-out, SOCK_FAILED when the wait itself failed or
// `count` exceeds kMaxSocketInterests. Allocates nothing.
constexpr size_t kMaxSocketInterests = 64;
int SocketWaitAny(const SocketInterest* interests, size_t count, uint32_t timeoutMs);

// A wake handle: a descriptor that a multi-socket wait can watch for reading (read = true) and
// that another thread sets to end such a wait at once. Close it with SocketClose.
// SocketWakeCreate: SOCK_DONE or SOCK_FAILED (*out is kNoSocket then). SocketWakeSet may be called
// from any thread; SocketWakeClear takes the mark back (the handle no longer reads as ready).
int SocketWakeCreate(SocketHandle* out);
void SocketWakeSet(SocketHandle wake);
void SocketWakeClear(SocketHandle wake);

// Sleeps the calling thread for `ms` milliseconds.
void SocketSleep(uint32_t ms);

} // namespace KorvoNet
