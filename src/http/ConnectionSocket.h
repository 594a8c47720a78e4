// The socket and URL calls the HTTP connection needs, in one place. Results follow the socket
// convention: 0 done, 2 would block, 1 any other failure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvhttp {

// An "http://" or "https://" URL split into its parts (pointers into the URL text).
struct ConnUrl {
    const char* user = nullptr;
    size_t userLength = 0;
    const char* host = nullptr;
    size_t hostLength = 0;
    uint16_t port = 80;
    const char* target = nullptr;
    size_t targetLength = 0;
    bool tls = false; // "https://"
};

bool ConnParseUrl(const char* url, ConnUrl* out);

// Creates a non-blocking socket into *socket and starts connecting to host:port. 0 connected,
// 2 in progress (wait for writability), 1 failed (*socket is -1 then).
int ConnSocketOpenAndConnect(const char* host, uint16_t port, int* socket);
void ConnSocketClose(int socket);
int ConnSocketSend(int socket, const void* data, size_t* length);
// *length 0 with result 0 means the peer closed.
int ConnSocketReceive(int socket, void* data, size_t* length);
// Zero-time-out writability poll.
int ConnSocketWritable(int socket, bool* writable);

// What a connection waits for on its socket.
struct ConnWait {
    int socket = -1;
    bool read = false;
    bool write = false;
};
// Waits up to `timeoutMs` until any socket is ready for what it is waited on for (0 ready,
// 2 time-out, 1 failure). At most kMaxConnWaits sockets (a wake handle counts as one).
constexpr size_t kMaxConnWaits = 64;
int ConnSocketWaitAny(const ConnWait* waits, size_t count, uint32_t timeoutMs);

// A wake handle (see KorvoNet::SocketWakeCreate): -1 when it cannot be made.
int ConnWakeCreate();
void ConnWakeSet(int wake);
void ConnWakeClear(int wake);

// Millisecond tick (32-bit, wraps).
uint32_t KorvoTick();

} // namespace kvhttp
