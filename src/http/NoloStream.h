// The "nolo://" transport: a blocking, seekable byte stream read from a server that speaks the
// small binary protocol of NoloMessage.h over one TCP connection.
//
// URL form: "nolo://" + four decimal numbers 0..254 separated by "." + optionally ":" + port
// (1..65535, default 31337) + optionally "/" and anything. The whole URL is longer than 13
// characters and at most 512 bytes.
//
// Waiting: every phase (connect, sending a message, receiving a header, a message body or read
// data) may go at most kNoloTries consecutive times kNoloTryIntervalMs without progress; each try
// waits on the socket, so an answer that is ready is taken at once. A phase that makes progress
// starts counting again, so a large read is never cut short by the count.
//
// A stream belongs to one owner, which serialises every call. There is no reconnection: after a
// failed exchange the stream is broken, and only Close (which still tells the server) is useful.
#pragma once

#include "http/NoloMessage.h"
#include "http/Socket.h"
#include "http/UriFileResult.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace KorvoNet {

constexpr uint16_t kNoloDefaultPort = 31337;
constexpr size_t kNoloMinUrlLength = 14; // longer than 13 characters
constexpr size_t kNoloMaxUrlLength = 512;
constexpr uint32_t kNoloTries = 51;
constexpr uint32_t kNoloTryIntervalMs = 100;

// True when `url` starts with "nolo://" (case-sensitive); says nothing about the rest.
bool IsNoloUrl(std::string_view url);

// Checks a "nolo://" URL and gives the server's dotted address and port in `*out` (host text
// without leading zeros, "10.0.0.1"). UF_INVALID_PARAM when the URL is malformed: wrong scheme,
// length out of range, not exactly four numbers, a number above 254, an empty number, a port of 0
// or above 65535 or without digits, or anything but "/" after the address and port.
UFResult ParseNoloUrl(std::string_view url, Endpoint* out);

class NoloStream {
public:
    NoloStream() = default;
    ~NoloStream(); // Close()
    NoloStream(const NoloStream&) = delete;
    NoloStream& operator=(const NoloStream&) = delete;

    // Checks the URL, connects, sends the open message and takes the size from the answer; the
    // position is then 0. UF_INVALID_PARAM: malformed URL (nothing sent). UF_FAIL: the connection
    // or the exchange failed, or the server answered with a non-zero status; the socket is closed.
    // A stream that is already open is closed first.
    UFResult Open(std::string_view url);

    // Reads up to `*length` bytes at the position into `buffer` and advances the position by the
    // bytes received, which `*length` becomes. The request is clipped to the size and to 2^32 - 1
    // bytes; a server may answer with fewer bytes than asked (the shorter length is reported).
    // Results: UF_OK (also for a zero length); UF_END_OF_FILE when the position is at or past the
    // size (not a failure; `*length` is 0); UF_FAIL when not open, the stream is broken, or the
    // exchange failed: `*length` is then 0 and the error mark is set. An answer with a non-zero
    // status leaves the stream usable; an answer announcing no data or more than asked, a malformed
    // message, or a closed or silent connection break it. UF_INVALID_PARAM for a null buffer or
    // length.
    UFResult Read(void* buffer, size_t* length);

    // Moves the position: SEEK_FORWARD adds, SEEK_BACKWARD subtracts, SEEK_FROM_START sets,
    // SEEK_BACK_FROM_END subtracts from the size. The result is clamped to 0 .. size. Nothing is
    // sent. UF_FAIL when not open or for an unknown origin.
    UFResult Seek(int32_t origin, uint64_t distance);

    uint64_t Tell() const { return position_; }
    uint64_t Size() const { return size_; }
    // Position at or past the size.
    bool AtEnd() const { return position_ >= size_; }
    bool IsOpen() const { return socket_ != kNoSocket; }
    // A read failed while the stream was open (sent to the server in the close message).
    bool ReadFailed() const { return errorMark_; }

    // Sends the close message (with the error mark and the URL), then closes the socket. UF_OK when
    // the message went out or the stream was not open; UF_FAIL when it could not be sent (the
    // socket is closed anyway).
    UFResult Close();

private:
    UFResult SendAll(const uint8_t* data, size_t length);
    UFResult ReceiveExact(uint8_t* data, size_t length);
    UFResult ReceiveMessage(uint8_t expectedType, NoloMessage* message);
    void Reset();

    SocketHandle socket_ = kNoSocket;
    char url_[kNoloMaxUrlLength + 1] = {}; // copy of the URL given to Open, NUL-terminated
    size_t urlLength_ = 0;
    uint64_t position_ = 0;  // next byte to read
    uint64_t size_ = 0;      // total size from the open answer
    bool errorMark_ = false; // a read failed while open
    bool broken_ = false;    // the byte stream is out of step: no further reads
};

} // namespace KorvoNet
