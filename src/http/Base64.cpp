/*
 * Encodes bytes as standard Base64 in groups of three input bytes to four characters, padding a
 * final partial group with '='.
 */
#include "http/Base64.h"

#include <cstdint>

namespace kvhttp {

size_t Base64Encode(const void* data, size_t length, char* out, size_t capacity) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The length bound keeps (length + 2) / 3 * 4 from overflowing size_t before it is compared
    // with capacity; empty input also returns 0.
    if (length > SIZE_MAX / 2 || Base64EncodedLength(length) > capacity)
        return 0;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    // Example: one leftover byte 'M' (0x4D) gives v = 0x4D0000, which yields "TQ==".
    size_t rest = length - i;
    if (rest != 0) {
        uint32_t v = uint32_t(in[i]) << 16;
        if (rest == 2)
            v |= uint32_t(in[i + 1]) << 8;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    return o;
}

} // namespace kvhttp
