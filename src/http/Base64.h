// Base64 with the standard alphabet, as used for "Authorization: Basic".
#pragma once

#include <cstddef>

namespace kvhttp {

// Characters needed for `length` input bytes: four per started group of three ("=" padded).
constexpr size_t Base64EncodedLength(size_t length) {
    return (length + 2) / 3 * 4;
}

// Encodes `length` bytes into `out` (no terminator written). Returns the characters written, or 0
// when `capacity` is too small (and `length` is not 0).
size_t Base64Encode(const void* data, size_t length, char* out, size_t capacity);

} // namespace kvhttp
