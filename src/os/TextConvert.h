// Strict conversion between UTF-16 (std::u16string / char16_t) and UTF-8 (std::string / char).
//
// Every function here is pure (no I/O, no locale). A lone or reversed surrogate in UTF-16, and any
// ill-formed UTF-8 (stray continuation byte, truncated sequence, overlong form, surrogate code
// point, value above U+10FFFF) make the conversion fail; nothing is replaced or dropped silently.
// Embedded NUL characters are converted like any other character.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kvpm {

// UTF-16 to UTF-8. On success `out` holds the converted text and true is returned; on failure
// `out` is left empty and false is returned.
bool Utf16ToUtf8(std::u16string_view in, std::string& out);

// UTF-8 to UTF-16, same contract as Utf16ToUtf8.
bool Utf8ToUtf16(std::string_view in, std::u16string& out);

// Value forms for text that is known good or where ill-formed input may count as empty: the
// converted text, or an empty string when the conversion fails.
std::string ToUtf8(std::u16string_view in);
std::u16string ToUtf16(std::string_view in);

// Buffer forms for NUL-terminated input. Each returns a newly allocated, NUL-terminated buffer that
// the caller owns, or null when `in` is null or the conversion fails.
std::unique_ptr<char[]> Utf16ToUtf8Buffer(const char16_t* in);
std::unique_ptr<char16_t[]> Utf8ToUtf16Buffer(const char* in);

// Value of one hexadecimal digit (either case), or -1 for any other character.
constexpr int HexDigitValue(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// Length in units of a NUL-terminated UTF-16 string (0 for null).
size_t Utf16Length(const char16_t* in);

} // namespace kvpm
