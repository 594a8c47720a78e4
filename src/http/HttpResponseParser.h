// Parser of an HTTP response's status line and header block. Pure: bytes in, result out.
#pragma once

#include "http/UriFileResult.h"

#include <cstddef>
#include <cstdint>

namespace kvhttp {

// The header buffer of a connection; a header block must end within this many bytes.
constexpr size_t kHeaderBufferBytes = 2048;

// A header value: pointer into the parsed bytes and its length, without the trailing CR LF.
struct HeaderValue {
    const char* data = nullptr;
    size_t length = 0;
};

struct HttpResponse {
    HeaderValue location;
    HeaderValue lastModified;
    HeaderValue server;
    HeaderValue etag;
    uint64_t totalSize = 0;   // total from "Content-Range:", else "Content-Length:"; 0 = none
    uint64_t rangeStart = 0;  // first byte of "Content-Range:"
    uint64_t rangeLength = 0; // last - first + 1 of "Content-Range:"
    bool hasContentRange = false;
    // A "416" answer's "Content-Range: bytes */total": the resource's size, told by a server
    // refusing a range that starts at or past its end.
    bool hasUnsatisfiedRange = false;
    uint64_t unsatisfiedTotal = 0;
    bool chunked = false;    // "Transfer-Encoding: chunked": the body comes in chunks
    bool willClose = false;  // the server closes the connection after this response
    size_t headerLength = 0; // bytes up to and including the CR LF CR LF
    int32_t status = 0;      // the three-digit status code, 0 when it could not be read
};

// Parses data[0, length). Results:
//   UF_OK                 2xx; *out filled, body starts at out->headerLength
//   UF_PENDING            no CR LF CR LF yet, or a 503 answer (keep waiting)
//   UF_REDIRECT           3xx (location as given, possibly empty)
//   UF_HTTP_BAD_REQUEST, UF_HTTP_UNAUTHORIZED, UF_HTTP_FORBIDDEN, UF_HTTP_NOT_FOUND,
//   UF_GATEWAY_TIMEOUT, UF_HTTP_VARIANT_NEGOTIATES   for 400, 401, 403, 404, 504, 506
//   UF_FAIL               any other status, a garbage status line, or a malformed or absurd
//                         "Content-Range:" / "Content-Length:" or a transfer coding other than
//                         "chunked" (or "identity") in a 2xx answer
// With "Transfer-Encoding: chunked" a "Content-Length:" is ignored: the chunks frame the body.
// The caller decides what "no end within kHeaderBufferBytes" means; the parser only looks at
// what it is given. Header values point into `data`.
UFResult ParseHttpResponse(const char* data, size_t length, HttpResponse* out);

} // namespace kvhttp
