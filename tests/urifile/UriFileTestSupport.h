// Small helpers shared by the URI file tests.
#pragma once

#include "os/FileUrl.h"
#include "os/TextConvert.h"

#include <cstdint>
#include <string>

namespace korvo::test {

// Deterministic content of a given size: byte i is a function of i, so any misplaced byte shows.
inline std::string TestBytes(size_t size, uint32_t seed = 1) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<char>((x >> 16) ^ (i >> 8));
    }
    return bytes;
}

inline std::u16string Wide(const std::string& utf8) {
    std::u16string out;
    kvpm::Utf8ToUtf16(utf8, out);
    return out;
}

inline std::string Narrow(const std::u16string& utf16) {
    std::string out;
    kvpm::Utf16ToUtf8(utf16, out);
    return out;
}

inline std::u16string FileUrlOf(const std::string& path) {
    return kvpm::PathToFileUrl(Wide(path));
}

} // namespace korvo::test
