/*
 * Converts text between UTF-16 and UTF-8 with strict validation, then wraps those two converters
 * as NUL-terminated heap buffers and as plain strings. Each converter builds into a local string
 * and moves it into `out` only on success, so failure always leaves `out` empty. Unpaired
 * surrogates, overlong forms, encoded surrogates and values above U+10FFFF are rejected rather
 * than replaced.
 */
#include "os/TextConvert.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace kvpm {

bool Utf16ToUtf8(std::u16string_view in, std::string& out) {
    out.clear();
    std::string result;
    // Three bytes per unit is an upper bound: one unit yields at most 3 bytes, and a surrogate
    // pair (2 units) yields 4.
    result.reserve(in.size() * 3);
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed by a low one.
            if (i + 1 >= in.size()) {
                return false;
            }
            uint32_t low = in[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            // Example: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            // Skips the low surrogate just consumed.
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false; // low surrogate without a high one
        }
        if (cp < 0x80) {
            result.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            result.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            result.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    out = std::move(result);
    return true;
}

bool Utf8ToUtf16(std::string_view in, std::u16string& out) {
    out.clear();
    std::u16string result;
    // One unit per input byte is an upper bound: a 4-byte sequence becomes only 2 units.
    result.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        uint8_t b0 = static_cast<uint8_t>(in[i]);
        uint32_t cp = 0;
        size_t extra = 0;
        uint32_t min = 0;
        if (b0 < 0x80) {
            cp = b0;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            cp = b0 & 0x1F;
            extra = 1;
            min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            cp = b0 & 0x0F;
            extra = 2;
            min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            cp = b0 & 0x07;
            extra = 3;
            min = 0x10000;
        } else {
            return false; // continuation byte, overlong lead (C0, C1) or beyond U+10FFFF (F5..FF)
        }
        // Written as a subtraction so it cannot overflow; `i < in.size()` keeps the right side
        // from wrapping.
        if (extra > in.size() - i - 1) {
            return false; // truncated sequence
        }
        for (size_t k = 1; k <= extra; ++k) {
            uint8_t b = static_cast<uint8_t>(in[i + k]);
            if ((b & 0xC0) != 0x80) {
                return false;
            }
            // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
            cp = (cp << 6) | (b & 0x3F);
        }
        // `min` catches overlong forms the lead range lets through. Example: E0 80 80 decodes to
        // 0, which is below 0x800, so it is rejected.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false; // overlong form, out of range, or an encoded surrogate
        }
        if (cp >= 0x10000) {
            // Example: 0x1F600 - 0x10000 = 0xF600 splits into D800 + 0x3D = D83D and DC00 + 0x200
            // = DE00.
            cp -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    out = std::move(result);
    return true;
}

size_t Utf16Length(const char16_t* in) {
    if (in == nullptr) {
        return 0;
    }
    // Counts units up to the first NUL terminator.
    return std::char_traits<char16_t>::length(in);
}

std::unique_ptr<char[]> Utf16ToUtf8Buffer(const char16_t* in) {
    if (in == nullptr) {
        return nullptr;
    }
    std::string converted;
    if (!Utf16ToUtf8(std::u16string_view(in, Utf16Length(in)), converted)) {
        return nullptr;
    }
    // nothrow allocation makes an out-of-memory result null as well. A null return covers null
    // input, invalid text and allocation failure alike.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[converted.size() + 1]);
    if (buffer) {
        // The size + 1 copies the terminator written by c_str().
        std::memcpy(buffer.get(), converted.c_str(), converted.size() + 1);
    }
    return buffer;
}

std::unique_ptr<char16_t[]> Utf8ToUtf16Buffer(const char* in) {
    if (in == nullptr) {
        return nullptr;
    }
    std::u16string converted;
    // string_view(in) stops at the first NUL, so only the text before it is converted.
    if (!Utf8ToUtf16(std::string_view(in), converted)) {
        return nullptr;
    }
    std::unique_ptr<char16_t[]> buffer(new (std::nothrow) char16_t[converted.size() + 1]);
    if (buffer) {
        std::memcpy(buffer.get(), converted.c_str(), (converted.size() + 1) * sizeof(char16_t));
    }
    return buffer;
}

std::string ToUtf8(std::u16string_view in) {
    std::string out;
    // The result is discarded, so invalid input returns an empty string indistinguishable from
    // empty input.
    Utf16ToUtf8(in, out);
    return out;
}

std::u16string ToUtf16(std::string_view in) {
    std::u16string out;
    Utf8ToUtf16(in, out);
    return out;
}

} // namespace kvpm
