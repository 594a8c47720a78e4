/*
 * Decodes a form-encoded URL by converting the UTF-16 input to UTF-8 once, then walking those
 * bytes and writing '+' and valid percent escapes into a fresh string.
 */
#include "http/UrlDecode.h"

#include <new>

#include "os/TextConvert.h"

namespace KorvoNet {

UFResult DecodeUrl(std::u16string_view wide, std::string* out) {
    if (out == nullptr) {
        return UF_INVALID_PARAM;
    }
    out->clear();
    try {
        std::string narrow;
        if (!kvpm::Utf16ToUtf8(wide, narrow)) {
            return UF_INVALID_PARAM;
        }
        out->reserve(narrow.size());
        for (size_t i = 0; i < narrow.size(); ++i) {
            const char c = narrow[i];
            if (c == '+') {
                out->push_back(' ');
                continue;
            }
            // The size test keeps both digit reads in range: in "ab%4", at i = 2 only two bytes
            // are left, so the "%" is copied as it is.
            if (c == '%' && narrow.size() - i >= 3) {
                const int high = kvpm::HexDigitValue(narrow[i + 1]);
                const int low = kvpm::HexDigitValue(narrow[i + 2]);
                const int value = high < 0 || low < 0 ? -1 : high * 16 + low;
                // Zero is excluded, so "%00" stays as three literal characters.
                if (value > 0) {
                    out->push_back(static_cast<char>(value));
                    i += 2;
                    continue;
                }
            }
            out->push_back(c);
        }
    } catch (const std::bad_alloc&) {
        out->clear();
        return UF_NO_SPACE;
    }
    return UF_OK;
}

} // namespace KorvoNet
