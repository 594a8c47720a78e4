// Encoder and decoder of the binary "nolo://" messages. Pure: bytes in, result out, no I/O.
//
// Every message starts with a 7-byte header: "N" (78), version 1, the total length of the message
// including the header (24 bits), the type, and a flags byte. All numbers are big-endian. A message
// is at most 4103 bytes. The data of a read answer follows the message and is not part of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace KorvoNet {

constexpr uint8_t kNoloMagic = 78; // "N"
constexpr uint8_t kNoloVersion = 1;
constexpr size_t kNoloHeaderSize = 7;
constexpr size_t kNoloMaxPayload = 4096;
constexpr size_t kNoloMaxMessage = kNoloHeaderSize + kNoloMaxPayload; // 4103

enum NoloType : uint8_t {
    NOLO_OPEN = 1,        // client: the URL text
    NOLO_OPEN_ANSWER = 2, // server: status; when 0, the total size (high and low 32-bit halves)
    NOLO_READ = 3,        // client: offset (high and low halves), length (32 bits)
    NOLO_READ_ANSWER = 4, // server: status; when 0, the data length (32 bits); the data follows
    NOLO_CLOSE = 5,       // client: error mark (1 = a read failed), then the URL text
};

// Exact total lengths of the fixed-size messages.
constexpr size_t kNoloOpenAnswerLength = 16;
constexpr size_t kNoloFailedAnswerLength = 8; // an open or read answer with a non-zero status
constexpr size_t kNoloReadLength = 19;
constexpr size_t kNoloReadAnswerLength = 12;

// One decoded message. `url` points into the decoded bytes.
struct NoloMessage {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t totalLength = 0; // header included
    uint8_t status = 0;       // answers
    uint64_t size = 0;        // open answer with status 0
    uint64_t offset = 0;      // read
    uint32_t length = 0;      // read: bytes asked; read answer with status 0: bytes that follow
    uint8_t errorMark = 0;    // close
    std::string_view url;     // open, close
};

enum NoloDecodeResult : int {
    NOLO_COMPLETE = 0,  // one whole message decoded; `*consumed` is its length
    NOLO_NEED_MORE = 1, // a valid beginning; `*consumed` is the total needed when known, else 0
    NOLO_ERROR = 2,     // not a valid message (magic, version, length, type or payload)
};

// Decodes the message at the start of `data`. Checks as early as the bytes allow: the magic and the
// version as soon as they are there, the length (7..4103, and exactly as the type requires) once
// the header is complete, the payload once the message is complete (open and close URLs of 1..4096
// bytes, a close error mark of 0 or 1). Never reads past `size`.
NoloDecodeResult NoloDecode(const uint8_t* data, size_t size, NoloMessage* out, size_t* consumed);

// Encoders: each writes one message into `out` (capacity `capacity`) and returns its length, or 0
// when it does not fit or the URL is empty or longer than 4096 bytes (4095 for close). The flags
// byte is written as 0.
size_t NoloEncodeOpen(uint8_t* out, size_t capacity, std::string_view url);
size_t NoloEncodeOpenAnswer(uint8_t* out, size_t capacity, uint8_t status, uint64_t size);
size_t NoloEncodeRead(uint8_t* out, size_t capacity, uint64_t offset, uint32_t length);
size_t NoloEncodeReadAnswer(uint8_t* out, size_t capacity, uint8_t status, uint32_t dataLength);
size_t NoloEncodeClose(uint8_t* out, size_t capacity, uint8_t errorMark, std::string_view url);

} // namespace KorvoNet
