// Decoding a URL given as UTF-16 text into narrow (UTF-8) text.
#pragma once

#include "http/UriFileResult.h"

#include <string>
#include <string_view>

namespace KorvoNet {

// Converts `wide` to UTF-8, then copies it byte by byte: "+" becomes a space; "%" followed by two
// hexadecimal digits becomes the byte they give, and the three characters are consumed. Everything
// else is copied unchanged, which includes a "%" not followed by two hexadecimal digits (also at
// the end of the text) and "%00", so the result never carries a NUL byte that would cut it short as
// a C string. Never reads past the end of the input. UF_OK; UF_INVALID_PARAM when `wide` is not
// valid UTF-16 (a lone surrogate) or `out` is null; UF_NO_SPACE when memory runs out.
UFResult DecodeUrl(std::u16string_view wide, std::string* out);

} // namespace KorvoNet
