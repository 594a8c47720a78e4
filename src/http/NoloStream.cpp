/*
 * Implements a blocking client for nolo servers on top of a non-blocking socket. ParseNoloUrl
 * turns the URL into an endpoint, and Open connects and exchanges the open message to learn the
 * size. Each Read sends one read request, takes the answer through ReceiveMessage and then the
 * announced data bytes through ReceiveExact. SendAll and ReceiveExact turn non-blocking sends and
 * receives into bounded waits by counting idle tries. Seek changes only the stored position, and
 * Close reports the error mark to the server before Reset clears all state.
 */
#include "http/NoloStream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace KorvoNet {
namespace {

constexpr std::string_view kNoloScheme = "nolo://";

// Reads a decimal number of at least one digit at `*pos`, at most `limit`; advances `*pos`.
bool ReadNumber(std::string_view text, size_t* pos, uint32_t limit, uint32_t* value) {
    uint32_t result = 0;
    size_t digits = 0;
    // Checking after each digit keeps the value from overflowing, since it never exceeds limit ×
    // 10 + 9. With a limit of 254, "0255" fails at 255, while leading zeros pass, so "010" reads
    // as 10.
    while (*pos < text.size() && text[*pos] >= '0' && text[*pos] <= '9') {
        result = result * 10 + static_cast<uint32_t>(text[*pos] - '0');
        if (result > limit) {
            return false;
        }
        ++*pos;
        ++digits;
    }
    *value = result;
    // No digits leaves *pos where it was and returns false, which makes ".." or a bare ":"
    // invalid.
    return digits > 0;
}

} // namespace

bool IsNoloUrl(std::string_view url) {
    return url.substr(0, kNoloScheme.size()) == kNoloScheme;
}

UFResult ParseNoloUrl(std::string_view url, Endpoint* out) {
    if (out == nullptr || !IsNoloUrl(url) || url.size() < kNoloMinUrlLength ||
        url.size() > kNoloMaxUrlLength) {
        return UF_INVALID_PARAM;
    }
    size_t pos = kNoloScheme.size();
    uint32_t parts[4] = {};
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= url.size() || url[pos] != '.') {
                return UF_INVALID_PARAM;
            }
            ++pos;
        }
        // Every number is limited to 254, so 255 is rejected even as the last one.
        if (!ReadNumber(url, &pos, 254, &parts[i])) {
            return UF_INVALID_PARAM;
        }
    }
    uint32_t port = kNoloDefaultPort;
    if (pos < url.size() && url[pos] == ':') {
        ++pos;
        if (!ReadNumber(url, &pos, 65535, &port) || port == 0) {
            return UF_INVALID_PARAM;
        }
    }
    // Anything after the address and optional port must start with "/"; the path is not checked
    // further.
    if (pos < url.size() && url[pos] != '/') {
        return UF_INVALID_PARAM;
    }
    char host[16];
    const int n =
        snprintf(host, sizeof(host), "%u.%u.%u.%u", parts[0], parts[1], parts[2], parts[3]);
    if (n <= 0 || !SetEndpoint(out, host, static_cast<size_t>(n), static_cast<uint16_t>(port))) {
        return UF_INVALID_PARAM;
    }
    return UF_OK;
}

NoloStream::~NoloStream() {
    Close();
}

void NoloStream::Reset() {
    SocketClose(&socket_);
    url_[0] = '\0';
    urlLength_ = 0;
    position_ = 0;
    size_ = 0;
    // Both flags are cleared, so a later Open starts without a pending error mark.
    errorMark_ = false;
    broken_ = false;
}

UFResult NoloStream::SendAll(const uint8_t* data, size_t length) {
    // idle counts consecutive attempts without progress; any bytes sent reset it, so only 51 empty
    // tries in a row of about 100 ms each end the send.
    uint32_t idle = 0;
    while (length > 0) {
        size_t sent = length;
        const int rc = SocketSend(socket_, data, &sent);
        if (rc == SOCK_FAILED) {
            return UF_FAIL;
        }
        if (rc == SOCK_DONE && sent > 0) {
            data += sent;
            length -= sent;
            idle = 0;
            continue;
        }
        if (++idle >= kNoloTries) {
            return UF_FAIL;
        }
        bool writable = false;
        // The wait only paces the loop; its writable result is not consulted, and the next send
        // decides.
        if (SocketWritable(socket_, kNoloTryIntervalMs, &writable) == SOCK_FAILED) {
            return UF_FAIL;
        }
    }
    return UF_OK;
}

UFResult NoloStream::ReceiveExact(uint8_t* data, size_t length) {
    uint32_t idle = 0;
    while (length > 0) {
        size_t received = length;
        const int rc = SocketReceive(socket_, data, &received);
        // A receive that completes with zero bytes means the peer closed the connection.
        if (rc == SOCK_FAILED || (rc == SOCK_DONE && received == 0)) {
            return UF_FAIL; // reset, or closed in the middle of a message
        }
        if (rc == SOCK_DONE) {
            data += received;
            length -= received;
            idle = 0;
            continue;
        }
        if (++idle >= kNoloTries) {
            return UF_FAIL;
        }
        bool readable = false;
        if (SocketReadable(socket_, kNoloTryIntervalMs, &readable) == SOCK_FAILED) {
            return UF_FAIL;
        }
    }
    return UF_OK;
}

UFResult NoloStream::ReceiveMessage(uint8_t expectedType, NoloMessage* message) {
    // The largest message fits on the stack; read data is not part of a message and never goes
    // through this buffer.
    uint8_t buffer[kNoloMaxMessage];
    if (ReceiveExact(buffer, kNoloHeaderSize) != UF_OK) {
        return UF_FAIL;
    }
    size_t total = 0;
    // For every valid type, decoding the header alone returns NOLO_NEED_MORE with the total,
    // because each type is longer than 7 bytes. A wrong magic, version, length or type fails here
    // without receiving more.
    NoloDecodeResult rc = NoloDecode(buffer, kNoloHeaderSize, message, &total);
    if (rc == NOLO_NEED_MORE) {
        // The decoder already bounds total; these checks keep ReceiveExact inside the buffer
        // regardless.
        if (total <= kNoloHeaderSize || total > sizeof(buffer) ||
            ReceiveExact(buffer + kNoloHeaderSize, total - kNoloHeaderSize) != UF_OK) {
            return UF_FAIL;
        }
        rc = NoloDecode(buffer, total, message, &total);
    }
    // The type check stops an answer of the wrong kind, such as a read answer during open, from
    // being taken as the expected one.
    if (rc != NOLO_COMPLETE || message->type != expectedType) {
        return UF_FAIL;
    }
    return UF_OK;
}

UFResult NoloStream::Open(std::string_view url) {
    // Closing first sends any pending close message and clears the previous position and size.
    Close();
    Endpoint endpoint;
    if (ParseNoloUrl(url, &endpoint) != UF_OK) {
        return UF_INVALID_PARAM;
    }
    // ParseNoloUrl limited the length to 512, which fits url_ with its terminator.
    memcpy(url_, url.data(), url.size());
    url_[url.size()] = '\0';
    urlLength_ = url.size();

    if (SocketCreate(&socket_) != SOCK_DONE || SocketSetBlocking(socket_, false) != SOCK_DONE) {
        Reset();
        return UF_FAIL;
    }
    // The connect is bounded like every other phase, so an address that never answers cannot hold
    // the caller for the minutes a blocking connect would take.
    int rc = SocketConnect(socket_, endpoint);
    // Each pass waits up to 100 ms for the socket to become writable, which ends the connect.
    // After 51 passes without that, or a failed wait, rc becomes SOCK_FAILED and the loop stops.
    for (uint32_t tries = 0; rc == SOCK_WOULD_BLOCK; ++tries) {
        bool writable = false;
        if (tries >= kNoloTries ||
            SocketWritable(socket_, kNoloTryIntervalMs, &writable) != SOCK_DONE) {
            rc = SOCK_FAILED;
        } else if (writable) {
            rc = SOCK_DONE;
        }
    }
    uint8_t message[kNoloMaxMessage];
    const size_t length = NoloEncodeOpen(message, sizeof(message), url);
    NoloMessage answer;
    // Any failure, from the connect to a non-zero status, closes the socket through Reset, so the
    // stream is not left half-open.
    if (rc != SOCK_DONE || length == 0 || SendAll(message, length) != UF_OK ||
        ReceiveMessage(NOLO_OPEN_ANSWER, &answer) != UF_OK || answer.status != 0) {
        Reset();
        return UF_FAIL;
    }
    position_ = 0;
    size_ = answer.size;
    return UF_OK;
}

UFResult NoloStream::Read(void* buffer, size_t* length) {
    if (buffer == nullptr || length == nullptr) {
        return UF_INVALID_PARAM;
    }
    const size_t wanted = *length;
    *length = 0;
    if (!IsOpen() || broken_) {
        return UF_FAIL;
    }
    if (wanted == 0) {
        return UF_OK;
    }
    if (position_ >= size_) {
        return UF_END_OF_FILE;
    }
    // Example: wanted 4096, size 10000 and position 9000 give ask 1000; the UINT32_MAX cap matches
    // the 32-bit length field of the read message.
    const uint64_t ask64 = std::min<uint64_t>({wanted, size_ - position_, UINT32_MAX});
    const uint32_t ask = static_cast<uint32_t>(ask64);

    uint8_t message[kNoloReadLength];
    NoloMessage answer;
    if (NoloEncodeRead(message, sizeof(message), position_, ask) == 0 ||
        SendAll(message, sizeof(message)) != UF_OK ||
        ReceiveMessage(NOLO_READ_ANSWER, &answer) != UF_OK) {
        // A send or receive failure may leave part of a message on the wire, so the stream is
        // marked broken as well.
        errorMark_ = true;
        broken_ = true;
        return UF_FAIL;
    }
    if (answer.status != 0) {
        errorMark_ = true; // nothing follows a failed answer: the stream stays in step
        return UF_FAIL;
    }
    // More data than asked would overrun the caller's buffer; none at all before the end would
    // leave a blocking reader asking forever.
    if (answer.length > ask || answer.length == 0) {
        errorMark_ = true;
        broken_ = true;
        return UF_FAIL;
    }
    // answer.length ≤ ask ≤ wanted here, which is what makes the receive into the caller's buffer
    // fit.
    if (ReceiveExact(static_cast<uint8_t*>(buffer), answer.length) != UF_OK) {
        errorMark_ = true;
        broken_ = true;
        return UF_FAIL;
    }
    // The position advances only by what arrived, so after a short answer the next call asks for
    // the remainder.
    position_ += answer.length;
    *length = answer.length;
    return UF_OK;
}

UFResult NoloStream::Seek(int32_t origin, uint64_t distance) {
    if (!IsOpen()) {
        return UF_FAIL;
    }
    uint64_t target = 0;
    switch (origin) {
    case SEEK_FORWARD:
        // Comparing against the room left avoids overflowing position_ + distance: size 100,
        // position 90 and distance 20 give 100.
        target = distance > size_ - std::min(position_, size_) ? size_ : position_ + distance;
        break;
    case SEEK_BACKWARD:
        target = distance > position_ ? 0 : position_ - distance;
        break;
    case SEEK_FROM_START:
        target = distance;
        break;
    case SEEK_BACK_FROM_END:
        target = distance > size_ ? 0 : size_ - distance;
        break;
    default:
        return UF_FAIL;
    }
    // Clamps SEEK_FROM_START past the size; the other cases already stay within 0 .. size.
    position_ = std::min(target, size_);
    return UF_OK;
}

UFResult NoloStream::Close() {
    // When not open, Reset still clears the URL, position, size and flags, and nothing is sent.
    if (!IsOpen()) {
        Reset();
        return UF_OK;
    }
    uint8_t message[kNoloMaxMessage];
    // The URL goes back as given to Open; NoloEncodeClose accepts it because ParseNoloUrl limited
    // it to 512 bytes.
    const size_t length = NoloEncodeClose(message, sizeof(message), errorMark_ ? 1 : 0,
                                          std::string_view(url_, urlLength_));
    // Reset runs whatever the send result, so the socket is closed even when the message could not
    // go out.
    const UFResult rc = length != 0 && SendAll(message, length) == UF_OK ? UF_OK : UF_FAIL;
    Reset();
    return rc;
}

} // namespace KorvoNet
