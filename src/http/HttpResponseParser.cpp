/*
 * Parses an HTTP response's status line and headers from raw bytes without copying. It finds the
 * blank line that ends the header block, maps the status line to a result through the ordered
 * kStatusRows table, then walks each header line, matching known names case-insensitively and
 * pointing captured values into the input. Numbers go through ReadNumber, which rejects overflow,
 * and the Content-Range helpers check that a range lies inside its total. Malformed numbers or an
 * unknown transfer coding turn only a 2xx result into UF_FAIL; the row's default plus the
 * Connection headers decide willClose.
 */
#include "http/HttpResponseParser.h"

#include <cstring>

namespace kvhttp {

namespace {

// One status-line prefix and what it maps to; the table is scanned in order, so specific codes
// such as "HTTP/1.1 404" must come before the catch-all "HTTP/1.1 4".
struct StatusRow {
    const char* prefix;
    UFResult result;
    bool keepOpen; // kept open by default (no "Connection:" header needed)
};

// First match wins.
constexpr StatusRow kStatusRows[] = {
    {"HTTP/1.1 2", UF_OK, true},
    {"HTTP/1.0 2", UF_OK, false},
    {"HTTP/1.1 3", UF_REDIRECT, true},
    {"HTTP/1.0 3", UF_REDIRECT, true},
    {"HTTP/1.1 400", UF_HTTP_BAD_REQUEST, true},
    {"HTTP/1.0 400", UF_HTTP_BAD_REQUEST, true},
    {"HTTP/1.1 401", UF_HTTP_UNAUTHORIZED, true},
    {"HTTP/1.0 401", UF_HTTP_UNAUTHORIZED, true},
    {"HTTP/1.1 403", UF_HTTP_FORBIDDEN, true},
    {"HTTP/1.0 403", UF_HTTP_FORBIDDEN, true},
    {"HTTP/1.1 404", UF_HTTP_NOT_FOUND, true},
    {"HTTP/1.0 404", UF_HTTP_NOT_FOUND, true},
    {"HTTP/1.1 4", UF_FAIL, false},
    {"HTTP/1.0 4", UF_FAIL, false},
    {"HTTP/1.1 503", UF_PENDING, false},
    {"HTTP/1.0 503", UF_PENDING, false},
    {"HTTP/1.1 504", UF_GATEWAY_TIMEOUT, false},
    {"HTTP/1.0 504", UF_GATEWAY_TIMEOUT, false},
    {"HTTP/1.1 506", UF_HTTP_VARIANT_NEGOTIATES, false},
    {"HTTP/1.0 506", UF_HTTP_VARIANT_NEGOTIATES, false},
    {"HTTP/1.1 5", UF_FAIL, false},
    {"HTTP/1.0 5", UF_FAIL, false},
};

bool StartsWith(const char* data, size_t length, const char* prefix) {
    size_t n = std::strlen(prefix);
    return length >= n && std::memcmp(data, prefix, n) == 0;
}

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(const char* data, size_t length, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (length < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (Lower(data[i]) != Lower(prefix[i]))
            return false;
    return true;
}

// Reads decimal digits at text[*pos]; false when there are none or the value overflows 64 bits.
bool ReadNumber(const char* text, size_t length, size_t* pos, uint64_t* value) {
    size_t i = *pos;
    uint64_t v = 0;
    size_t digits = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
        uint64_t d = static_cast<uint64_t>(text[i] - '0');
        // Tests v*10+d against UINT64_MAX without overflowing: v may grow only while v <=
        // (UINT64_MAX - d)/10. On failure *pos and *value are left unchanged.
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
        ++i;
        ++digits;
    }
    if (digits == 0)
        return false;
    *pos = i;
    *value = v;
    return true;
}

// The value of "Transfer-Encoding:" without surrounding blanks.
bool TrimmedEquals(const char* v, size_t n, const char* word) {
    size_t b = 0;
    while (b < n && (v[b] == ' ' || v[b] == '\t'))
        ++b;
    while (n > b && (v[n - 1] == ' ' || v[n - 1] == '\t'))
        --n;
    // Blanks on both ends are dropped before an exact case-insensitive match: " Chunked\t" equals
    // "chunked", but "chunked, gzip" does not.
    return n - b == std::strlen(word) && StartsWithNoCase(v + b, n - b, word);
}

bool OnlyBlanks(const char* text, size_t from, size_t length) {
    for (size_t i = from; i < length; ++i)
        if (text[i] != ' ' && text[i] != '\t')
            return false;
    return true;
}

// "first-last/total" after "Content-Range: bytes ".
bool ParseContentRange(const char* v, size_t n, HttpResponse* out) {
    size_t pos = 0;
    uint64_t first = 0, last = 0, total = 0;
    if (!ReadNumber(v, n, &pos, &first) || pos >= n || v[pos] != '-')
        return false;
    ++pos;
    if (!ReadNumber(v, n, &pos, &last) || pos >= n || v[pos] != '/')
        return false;
    ++pos;
    if (!ReadNumber(v, n, &pos, &total) || !OnlyBlanks(v, pos, n))
        return false;
    // The range must lie inside the resource: first <= last < total.
    if (last < first || last >= total)
        return false;
    // Example: "0-99/1000" gives rangeStart 0, rangeLength 100 and totalSize 1000; "100-99/1000"
    // and "0-1000/1000" are refused above.
    out->rangeStart = first;
    out->rangeLength = last - first + 1;
    out->totalSize = total;
    out->hasContentRange = true;
    return true;
}

// "*/total" after "Content-Range: bytes " (the form of a "416" answer).
bool ParseUnsatisfiedRange(const char* v, size_t n, HttpResponse* out) {
    size_t pos = 2;
    uint64_t total = 0;
    if (n < 2 || v[0] != '*' || v[1] != '/' || !ReadNumber(v, n, &pos, &total) ||
        !OnlyBlanks(v, pos, n))
        return false;
    out->unsatisfiedTotal = total;
    out->hasUnsatisfiedRange = true;
    return true;
}

} // namespace

UFResult ParseHttpResponse(const char* data, size_t length, HttpResponse* out) {
    if (!out || (!data && length != 0))
        return UF_INVALID_PARAM;
    *out = HttpResponse();
    // Fewer than four bytes cannot hold CR LF CR LF.
    if (length < 4)
        return UF_PENDING;

    // 1. The end of the header block.
    size_t end = 0;
    bool found = false;
    // The first CR LF CR LF ends the header block; anything after it is body and is not examined.
    for (size_t i = 0; i + 4 <= length; ++i) {
        if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') {
            end = i + 4;
            found = true;
            break;
        }
    }
    if (!found)
        return UF_PENDING;
    out->headerLength = end;

    // 2. The status line.
    const StatusRow* row = nullptr;
    for (const StatusRow& r : kStatusRows) {
        if (StartsWith(data, end, r.prefix)) {
            row = &r;
            break;
        }
    }
    // The code sits right after the 9-byte "HTTP/1.x " prefix; it is read even when no row
    // matches, so status is set for those UF_FAIL results too.
    if (end >= 12 && data[9] >= '0' && data[9] <= '9' && data[10] >= '0' && data[10] <= '9' &&
        data[11] >= '0' && data[11] <= '9')
        out->status = (data[9] - '0') * 100 + (data[10] - '0') * 10 + (data[11] - '0');
    if (!row)
        return UF_FAIL;

    // 3. Header lines up to the empty line.
    bool keepAlive = false;
    bool close = false;
    bool badNumber = false;
    bool badCoding = false;
    uint64_t contentLength = 0;
    bool haveContentLength = false;
    size_t line = 0;
    // Skips the status line up to its CR LF; the block's own terminator guarantees there is one
    // before end.
    while (line < end && !(data[line] == '\r' && data[line + 1] == '\n'))
        ++line; // skip the status line
    line += 2;
    while (line + 2 <= end) {
        size_t eol = line;
        // eol stops at the next CR LF; a line with nothing before its CR LF is the blank line that
        // ends the block.
        while (eol + 1 < end && !(data[eol] == '\r' && data[eol + 1] == '\n'))
            ++eol;
        if (eol == line)
            break; // the empty line
        const char* text = data + line;
        size_t n = eol - line;
        auto rest = [&](const char* prefix) {
            size_t p = std::strlen(prefix);
            return HeaderValue{text + p, n - p};
        };
        if (StartsWithNoCase(text, n, "Last-Modified: ")) {
            out->lastModified = rest("Last-Modified: ");
        } else if (StartsWithNoCase(text, n, "ETag: ")) {
            out->etag = rest("ETag: ");
        } else if (StartsWithNoCase(text, n, "Connection: close")) {
            close = true;
        } else if (StartsWithNoCase(text, n, "Content-Range: bytes ")) {
            HeaderValue v = rest("Content-Range: bytes ");
            if (out->status == 416 ? !ParseUnsatisfiedRange(v.data, v.length, out)
                                   : !ParseContentRange(v.data, v.length, out))
                badNumber = true;
        } else if (StartsWithNoCase(text, n, "Server: ")) {
            out->server = rest("Server: ");
        } else if (StartsWithNoCase(text, n, "Location: ")) {
            out->location = rest("Location: ");
        } else if (StartsWithNoCase(text, n, "Content-Length:")) {
            // This prefix has no trailing space, so blanks after the colon are skipped here;
            // trailing blanks are allowed after the digits.
            size_t pos = std::strlen("Content-Length:");
            while (pos < n && (text[pos] == ' ' || text[pos] == '\t'))
                ++pos;
            uint64_t value = 0;
            if (!ReadNumber(text, n, &pos, &value) || !OnlyBlanks(text, pos, n))
                badNumber = true;
            else {
                contentLength = value;
                haveContentLength = true;
            }
        } else if (StartsWithNoCase(text, n, "Transfer-Encoding:")) {
            HeaderValue v = rest("Transfer-Encoding:");
            if (TrimmedEquals(v.data, v.length, "chunked"))
                out->chunked = true;
            else if (!TrimmedEquals(v.data, v.length, "identity"))
                badCoding = true; // a coding this client cannot undo
        } else if (StartsWithNoCase(text, n, "Connection: Keep-Alive")) {
            keepAlive = true;
        }
        line = eol + 2;
    }

    // Example: "Content-Length: 500" with no Content-Range and no chunking gives totalSize 500;
    // with a Content-Range, the range's total is kept instead.
    if (haveContentLength && !out->hasContentRange && !out->chunked)
        out->totalSize = contentLength;

    // 4. Whether the server closes after this response.
    out->willClose = (!row->keepOpen && !keepAlive) || close;
    if (row->result == UF_OK && (badNumber || badCoding))
        return UF_FAIL;
    return row->result;
}

} // namespace kvhttp
