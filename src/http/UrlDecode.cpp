#include "http/UrlDecode.h"

#include <new>

namespace KorvoNet {
namespace {

// Strict UTF-16 to UTF-8: a lone or reversed surrogate fails.
bool ToUtf8(std::u16string_view wide, std::string* out) {
    out->clear();
    out->reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        uint32_t cp = wide[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= wide.size() || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF) {
                return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

UFResult DecodeUrl(std::u16string_view wide, std::string* out) {
    if (out == nullptr) {
        return UF_INVALID_PARAM;
    }
    out->clear();
    try {
        std::string narrow;
        if (!ToUtf8(wide, &narrow)) {
            return UF_INVALID_PARAM;
        }
        out->reserve(narrow.size());
        for (size_t i = 0; i < narrow.size(); ++i) {
            const char c = narrow[i];
            if (c == '+') {
                out->push_back(' ');
                continue;
            }
            if (c == '%' && narrow.size() - i >= 3) {
                const int high = HexValue(narrow[i + 1]);
                const int low = HexValue(narrow[i + 2]);
                const int value = high < 0 || low < 0 ? -1 : high * 16 + low;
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
