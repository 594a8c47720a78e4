/*
 * Builds and checks the byte form of nolo messages. Small big-endian helpers read and write 32-
 * and 64-bit fields, and PutHeader stamps the 7-byte header for every encoder. LengthFits holds
 * the per-type length table that the decoder checks and the encoders' fixed lengths match.
 * NoloDecode validates in stages as bytes arrive, so a streaming reader can call it first with
 * only the header and again with the whole message.
 */
#include "http/NoloMessage.h"

#include <cstring>

namespace KorvoNet {
namespace {

// Most significant byte first: the bytes 00 00 01 02 give 258.
uint32_t Get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The first four bytes are the high half, so 2^32 + 5 is written as 00 00 00 01 00 00 00 05.
uint64_t Get64(const uint8_t* p) {
    return (uint64_t{Get32(p)} << 32) | Get32(p + 4);
}

void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void Put64(uint8_t* p, uint64_t v) {
    Put32(p, static_cast<uint32_t>(v >> 32));
    Put32(p + 4, static_cast<uint32_t>(v));
}

// Writes the header of a message of `total` bytes; false when it does not fit.
bool PutHeader(uint8_t* out, size_t capacity, uint8_t type, size_t total) {
    // Checking against 4103 keeps the 24-bit length field exact; 4103 is 0x1007, so out[2] is 0
    // for every message that passes.
    if (out == nullptr || total > capacity || total > kNoloMaxMessage) {
        return false;
    }
    out[0] = kNoloMagic;
    out[1] = kNoloVersion;
    out[2] = static_cast<uint8_t>(total >> 16);
    out[3] = static_cast<uint8_t>(total >> 8);
    out[4] = static_cast<uint8_t>(total);
    out[5] = type;
    out[6] = 0;
    return true;
}

// Whether a header's total length suits its type; the status of answers is needed for them, so
// `status` is -1 when it is not yet known (then either answer length is acceptable).
bool LengthFits(uint8_t type, size_t total, int status) {
    // Open needs at least one URL byte (total 8 or more), and close needs the error mark plus one
    // URL byte (9 or more); a read is 7 + 8 + 4 = 19. An unknown type fails here, so the decoder
    // rejects it from the header alone.
    switch (type) {
    case NOLO_OPEN:
        return total > kNoloHeaderSize;
    case NOLO_CLOSE:
        return total > kNoloHeaderSize + 1;
    case NOLO_READ:
        return total == kNoloReadLength;
    case NOLO_OPEN_ANSWER:
        if (status < 0) {
            // Until the status byte has arrived, both a failed answer (header plus status, 8
            // bytes) and a success answer remain possible.
            return total == kNoloOpenAnswerLength || total == kNoloFailedAnswerLength;
        }
        // Open answer success: 7 header + 1 status + 8 size = 16.
        return total == (status == 0 ? kNoloOpenAnswerLength : kNoloFailedAnswerLength);
    case NOLO_READ_ANSWER:
        if (status < 0) {
            return total == kNoloReadAnswerLength || total == kNoloFailedAnswerLength;
        }
        // Read answer success: 7 + 1 + 4 data length = 12; the data itself is outside this count.
        return total == (status == 0 ? kNoloReadAnswerLength : kNoloFailedAnswerLength);
    default:
        return false;
    }
}

} // namespace

NoloDecodeResult NoloDecode(const uint8_t* data, size_t size, NoloMessage* out, size_t* consumed) {
    // Set to zero first, so every early return reports no known length.
    if (consumed != nullptr) {
        *consumed = 0;
    }
    if (out == nullptr || (data == nullptr && size != 0)) {
        return NOLO_ERROR;
    }
    *out = NoloMessage{};
    // A wrong first byte is an error even when it is the only byte received, so a stream reader
    // can fail without waiting for more.
    if (size >= 1 && data[0] != kNoloMagic) {
        return NOLO_ERROR;
    }
    if (size >= 2 && data[1] != kNoloVersion) {
        return NOLO_ERROR;
    }
    if (size < kNoloHeaderSize) {
        return NOLO_NEED_MORE;
    }
    // A 24-bit big-endian total: 00 00 13 is 19, a read.
    const size_t total = (size_t{data[2]} << 16) | (size_t{data[3]} << 8) | data[4];
    const uint8_t type = data[5];
    if (total < kNoloHeaderSize || total > kNoloMaxMessage || !LengthFits(type, total, -1)) {
        return NOLO_ERROR;
    }
    // The status of an answer is checked as soon as byte 7 exists: a total of 8 with status 0, or
    // 16 with status 3, fails before the rest arrives.
    if (size >= kNoloHeaderSize + 1 && (type == NOLO_OPEN_ANSWER || type == NOLO_READ_ANSWER) &&
        !LengthFits(type, total, data[kNoloHeaderSize])) {
        return NOLO_ERROR;
    }
    // The header is valid here, so *consumed tells the caller how many bytes the whole message
    // takes.
    if (size < total) {
        if (consumed != nullptr) {
            *consumed = total;
        }
        return NOLO_NEED_MORE;
    }

    const uint8_t* payload = data + kNoloHeaderSize;
    const size_t payloadLength = total - kNoloHeaderSize;
    NoloMessage message;
    message.type = type;
    message.flags = data[6];
    message.totalLength = static_cast<uint32_t>(total);
    switch (type) {
    case NOLO_OPEN:
        message.url = std::string_view(reinterpret_cast<const char*>(payload), payloadLength);
        break;
    case NOLO_OPEN_ANSWER:
        // LengthFits guaranteed at least one payload byte for both answer types, so payload[0] is
        // within the message.
        message.status = payload[0];
        if (message.status == 0) {
            message.size = Get64(payload + 1);
        }
        break;
    case NOLO_READ:
        message.offset = Get64(payload);
        message.length = Get32(payload + 8);
        break;
    case NOLO_READ_ANSWER:
        message.status = payload[0];
        if (message.status == 0) {
            message.length = Get32(payload + 1);
        }
        break;
    case NOLO_CLOSE:
        // For close, LengthFits guaranteed payloadLength of at least 2, so the URL after the mark
        // is never empty.
        if (payload[0] > 1) {
            return NOLO_ERROR;
        }
        message.errorMark = payload[0];
        message.url =
            std::string_view(reinterpret_cast<const char*>(payload + 1), payloadLength - 1);
        break;
    default:
        return NOLO_ERROR;
    }
    *out = message;
    if (consumed != nullptr) {
        *consumed = total;
    }
    return NOLO_COMPLETE;
}

size_t NoloEncodeOpen(uint8_t* out, size_t capacity, std::string_view url) {
    const size_t total = kNoloHeaderSize + url.size();
    // The capacity and the 4103 limit are checked inside PutHeader before anything is written.
    if (url.empty() || url.size() > kNoloMaxPayload ||
        !PutHeader(out, capacity, NOLO_OPEN, total)) {
        return 0;
    }
    memcpy(out + kNoloHeaderSize, url.data(), url.size());
    return total;
}

size_t NoloEncodeOpenAnswer(uint8_t* out, size_t capacity, uint8_t status, uint64_t size) {
    // A failed answer carries only the status; the size argument is then dropped.
    const size_t total = status == 0 ? kNoloOpenAnswerLength : kNoloFailedAnswerLength;
    if (!PutHeader(out, capacity, NOLO_OPEN_ANSWER, total)) {
        return 0;
    }
    out[kNoloHeaderSize] = status;
    if (status == 0) {
        Put64(out + kNoloHeaderSize + 1, size);
    }
    return total;
}

size_t NoloEncodeRead(uint8_t* out, size_t capacity, uint64_t offset, uint32_t length) {
    if (!PutHeader(out, capacity, NOLO_READ, kNoloReadLength)) {
        return 0;
    }
    Put64(out + kNoloHeaderSize, offset);
    Put32(out + kNoloHeaderSize + 8, length);
    return kNoloReadLength;
}

size_t NoloEncodeReadAnswer(uint8_t* out, size_t capacity, uint8_t status, uint32_t dataLength) {
    const size_t total = status == 0 ? kNoloReadAnswerLength : kNoloFailedAnswerLength;
    if (!PutHeader(out, capacity, NOLO_READ_ANSWER, total)) {
        return 0;
    }
    out[kNoloHeaderSize] = status;
    if (status == 0) {
        Put32(out + kNoloHeaderSize + 1, dataLength);
    }
    return total;
}

size_t NoloEncodeClose(uint8_t* out, size_t capacity, uint8_t errorMark, std::string_view url) {
    const size_t total = kNoloHeaderSize + 1 + url.size();
    // One payload byte goes to the mark, so the URL limit is 4095.
    if (url.empty() || url.size() > kNoloMaxPayload - 1 || errorMark > 1 ||
        !PutHeader(out, capacity, NOLO_CLOSE, total)) {
        return 0;
    }
    out[kNoloHeaderSize] = errorMark;
    memcpy(out + kNoloHeaderSize + 1, url.data(), url.size());
    return total;
}

} // namespace KorvoNet
