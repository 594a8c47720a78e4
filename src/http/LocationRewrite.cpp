#include "http/LocationRewrite.h"

#include <cstring>

namespace kvhttp {

namespace {

struct Row {
    const char* found;
    const char* replacement;
};

// Applied in this order, each row to the whole text.
constexpr Row kRows[] = {
    {" ", "%20"}, {"\"", "%22"}, {"%%", "%25"}, {"'", "%27"}, {"*", "%2A"},
    {"<", "%3C"}, {">", "%3E"},  {"[", "%5B"},  {"]", "%5D"}, {"^", "%5E"},
    {"`", "%60"}, {"{", "%7B"},  {"|", "%7C"},  {"}", "%7D"},
};

// Replaces every occurrence of row.found in text[0, *len) in place (the buffer holds `capacity`
// bytes). False when the result would not fit.
bool ApplyRow(const Row& row, char* text, size_t* len, size_t capacity) {
    size_t findLen = std::strlen(row.found);
    size_t replLen = std::strlen(row.replacement);
    // Count first to know the new length.
    size_t count = 0;
    for (size_t i = 0; i + findLen <= *len;) {
        if (std::memcmp(text + i, row.found, findLen) == 0) {
            ++count;
            i += findLen;
        } else {
            ++i;
        }
    }
    if (count == 0)
        return true;
    size_t newLen = *len + count * replLen - count * findLen; // replLen > findLen for every row
    if (newLen >= capacity)
        return false;
    // Rebuild from the back so the text can grow in place. Left-to-right matching of a single
    // character is the same from either end; for "%%" a run of k percent signs holds floor(k/2)
    // matches taken from the left, leaving one "%" at the run's right end when k is odd.
    size_t src = *len;
    size_t dst = newLen;
    while (src > 0) {
        if (findLen == 1) {
            if (text[src - 1] == row.found[0]) {
                dst -= replLen;
                std::memcpy(text + dst, row.replacement, replLen);
            } else {
                text[--dst] = text[src - 1];
            }
            --src;
            continue;
        }
        // Two-character row ("%%").
        if (text[src - 1] != '%') {
            text[--dst] = text[--src];
            continue;
        }
        size_t runEnd = src;
        size_t runStart = src;
        while (runStart > 0 && text[runStart - 1] == '%')
            --runStart;
        size_t run = runEnd - runStart;
        if (run % 2 == 1)
            text[--dst] = '%';
        for (size_t p = 0; p < run / 2; ++p) {
            dst -= replLen;
            std::memcpy(text + dst, row.replacement, replLen);
        }
        src = runStart;
    }
    *len = newLen;
    return true;
}

} // namespace

UFResult RewriteLocation(const char* location, size_t length, char* out, size_t capacity) {
    if (!location || !out || capacity == 0 || length >= kMaxUrlBytes || length >= capacity)
        return UF_INVALID_PARAM;
    // Control bytes would end the request line and start header lines of the server's choosing;
    // the rows below encode spaces but nothing else of that kind.
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(location[i]);
        if (c < 0x20 || c == 0x7f) {
            out[0] = '\0';
            return UF_INVALID_PARAM;
        }
    }
    std::memcpy(out, location, length);
    size_t len = length;
    for (const Row& row : kRows) {
        if (!ApplyRow(row, out, &len, capacity)) {
            out[0] = '\0';
            return UF_INVALID_PARAM;
        }
    }
    out[len] = '\0';
    return UF_OK;
}

} // namespace kvhttp
