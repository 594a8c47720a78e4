/*
 * Adapts the HTTP connection code's plain types (int sockets, ConnUrl, ConnWait) to KorvoNet's URL
 * and socket layer, and gives it the OS tick count. Sockets are set non-blocking right after they
 * are created. Connect, send and receive pass KorvoNet's codes back unchanged, and a caller blocks
 * in ConnSocketWaitAny on up to kMaxConnWaits sockets. The wake handle functions pass straight
 * through to KorvoNet.
 */
#include "http/ConnectionSocket.h"

#include "http/HttpUrl.h"
#include "http/Socket.h"
#include "os/KorvoTime.h"

#include <string_view>

namespace kvhttp {

bool ConnParseUrl(const char* url, ConnUrl* out) {
    KorvoNet::HttpUrl parts;
    if (KorvoNet::ParseHttpUrl(url, &parts) != UF_OK)
        return false;
    // Each part goes out as a pointer plus a length, so a caller must not expect a terminator
    // after it.
    out->user = parts.user.data();
    out->userLength = parts.user.size();
    out->host = parts.host.data();
    out->hostLength = parts.host.size();
    out->port = parts.port;
    out->target = parts.target.data();
    out->targetLength = parts.target.size();
    out->tls = parts.tls;
    return true;
}

int ConnSocketOpenAndConnect(const char* host, uint16_t port, int* socket) {
    *socket = KorvoNet::kNoSocket;
    KorvoNet::Endpoint endpoint;
    std::string_view name(host);
    if (!KorvoNet::SetEndpoint(&endpoint, name.data(), name.size(), port))
        return KorvoNet::SOCK_FAILED;
    KorvoNet::SocketHandle s = KorvoNet::kNoSocket;
    if (KorvoNet::SocketCreate(&s) != KorvoNet::SOCK_DONE)
        return KorvoNet::SOCK_FAILED;
    if (KorvoNet::SocketSetBlocking(s, false) != KorvoNet::SOCK_DONE) {
        KorvoNet::SocketClose(&s);
        return KorvoNet::SOCK_FAILED;
    }
    // A non-blocking connect may answer with a code other than done; only SOCK_FAILED closes the
    // socket, and any other code hands the socket to the caller along with that code.
    int r = KorvoNet::SocketConnect(s, endpoint);
    if (r == KorvoNet::SOCK_FAILED) {
        KorvoNet::SocketClose(&s);
        return r;
    }
    *socket = s;
    return r;
}

void ConnSocketClose(int socket) {
    KorvoNet::SocketHandle s = socket;
    KorvoNet::SocketClose(&s);
}

int ConnSocketSend(int socket, const void* data, size_t* length) {
    return KorvoNet::SocketSend(socket, data, length);
}

int ConnSocketReceive(int socket, void* data, size_t* length) {
    return KorvoNet::SocketReceive(socket, data, length);
}

int ConnSocketWritable(int socket, bool* writable) {
    // A timeout of 0 checks writability without waiting.
    return KorvoNet::SocketWritable(socket, 0, writable);
}

// Ties the two limits together, so the fixed array below fits every count the check allows.
static_assert(kMaxConnWaits == KorvoNet::kMaxSocketInterests);

int ConnSocketWaitAny(const ConnWait* waits, size_t count, uint32_t timeoutMs) {
    KorvoNet::SocketInterest interests[KorvoNet::kMaxSocketInterests];
    // A count above the limit fails before any interest is copied.
    if (count > KorvoNet::kMaxSocketInterests) {
        return KorvoNet::SOCK_FAILED;
    }
    for (size_t i = 0; i < count; ++i) {
        interests[i].socket = waits[i].socket;
        interests[i].read = waits[i].read;
        interests[i].write = waits[i].write;
    }
    return KorvoNet::SocketWaitAny(interests, count, timeoutMs);
}

int ConnWakeCreate() {
    KorvoNet::SocketHandle wake = KorvoNet::kNoSocket;
    KorvoNet::SocketWakeCreate(&wake);
    return wake;
}

void ConnWakeSet(int wake) {
    KorvoNet::SocketWakeSet(wake);
}

void ConnWakeClear(int wake) {
    KorvoNet::SocketWakeClear(wake);
}

uint32_t KorvoTick() {
    return KorvoOS::GetTickCount();
}

} // namespace kvhttp
