// The text of one GET request, built byte for byte into a fixed buffer.
#pragma once

#include "http/UriFileResult.h"

#include <cstddef>
#include <cstdint>

namespace kvhttp {

// The request buffer of a connection.
constexpr size_t kRequestBufferBytes = 2048;

// Inputs of one request. Texts are pointer + length (not NUL-terminated); null pointers with
// length 0 mean absent.
struct HttpRequestParams {
    const char* target = nullptr; // from the first "/" after host and port; may be empty
    size_t targetLength = 0;
    const char* host = nullptr;
    size_t hostLength = 0;
    uint16_t port = 80;
    uint16_t defaultPort = 80;       // the scheme's port, left out of "Host:" (443 for https)
    const char* userAgent = nullptr; // null: "Korvo Agent"
    const char* cookie = nullptr;    // null: no "Cookie:" line
    const char* user = nullptr;      // URL user part ("name:password"); empty: no "Authorization:"
    size_t userLength = 0;
    const char* referer = nullptr; // null: no "Referer:" line
    // Byte range: start 0 and length 0 = the whole resource (HTTP/1.0, no "Range:").
    uint64_t start = 0;
    uint64_t length = 0;
    // Validator of the version whose bytes are held (strong ETag or HTTP date), sent as
    // "If-Range:" with a ranged request only; absent when null or empty. A value holding a
    // control byte is never sent (it would inject header lines).
    const char* ifRange = nullptr;
    size_t ifRangeLength = 0;
    // Through an HTTP proxy: the request line carries "http://host[:port]" before the target, and
    // a proxy user part ("name:pass", "%XX" escapes) becomes "Proxy-Authorization: Basic".
    bool absoluteForm = false;
    const char* proxyUser = nullptr;
    size_t proxyUserLength = 0;
};

// Decodes the "%XX" escapes of a URL's user part into `out` (at least `length` bytes); other
// text is copied as it is. Returns the decoded length.
size_t DecodeUserPart(const char* text, size_t length, char* out);

// Whether `text` may travel as a header value: printable ASCII and spaces only, not empty.
bool IsHeaderSafe(const char* text, size_t length);

// Builds the request text into `out` (no terminator). *written = its length.
// UF_NO_SPACE when it does not fit `capacity`; UF_FAIL for length 0 with a non-zero start.
UFResult BuildHttpRequest(const HttpRequestParams& params, char* out, size_t capacity,
                          size_t* written);

} // namespace kvhttp
