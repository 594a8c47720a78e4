// Result codes, file states and seek origins shared by the URI file layer and the HTTP layer below
// it. This numbering is its own, distinct from the exported PYR_ codes.
#pragma once

#include <cstdint>

using UFResult = int32_t;

enum : UFResult {
    UF_OK = 0,
    UF_PENDING = 1,     // not known yet (non-blocking call); also an incomplete header block or 503
    UF_END_OF_FILE = 2, // read at or past the end; nothing was read
    UF_REDIRECT = 3,    // HTTP 3xx, inside the HTTP layer
    UF_GATEWAY_TIMEOUT = 5, // HTTP 504
    UF_FAIL = 6,            // general failure: I/O, protocol, bad state
    UF_NO_SPACE = 7,        // out of memory, or an output buffer too small
    UF_INVALID_PARAM = 8,   // missing or malformed argument
    UF_NOT_IMPLEMENTED = 9, // default of the base class
    UF_WOULD_BLOCK = 10,    // aborted, or the data is not available now
    UF_NOT_SUPPORTED = 11,  // this kind of file does not offer the operation
    UF_NOT_FOUND = 12,      // an info key is absent
    UF_HTTP_BAD_REQUEST = 13,
    UF_HTTP_UNAUTHORIZED = 14,
    UF_HTTP_FORBIDDEN = 15,
    UF_HTTP_NOT_FOUND = 16,
    UF_HTTP_VARIANT_NEGOTIATES = 17,
    UF_TLS_VERIFY_FAILED = 18,   // the server's certificate did not verify (trust, name, dates)
    UF_TLS_FAILED = 19,          // any other failed TLS handshake
    UF_INSECURE_REDIRECT = 20,   // a redirect from https to plain http, refused
    UF_PROXY_AUTH_REQUIRED = 21, // the proxy answered 407
    UF_PROXY_FAILED = 22,        // the proxy refused or botched the tunnel
};

// Why the connections of a transfer last failed, for people: a failure code says UF_FAIL for all
// of these. 100 to 599 is the HTTP status of the last answer that failed a request.
enum : uint32_t {
    UF_CAUSE_NONE = 0,
    UF_CAUSE_REFUSED = 1,     // the server refused the connection (nothing listens there)
    UF_CAUSE_UNREACHABLE = 2, // no route to the server's address
    UF_CAUSE_UNRESOLVED = 3,  // the host name did not resolve
    UF_CAUSE_RESET = 4,       // the server reset the connection
    UF_CAUSE_CLOSED = 5,      // the server closed the connection before its answer was complete
    UF_CAUSE_TIMED_OUT = 6,   // no connection, or no answer, within the time limit
};

// The name of a result code ("UF_HTTP_NOT_FOUND"), or "UF_UNKNOWN".
inline const char* UFResultName(UFResult code) {
    switch (code) {
    case UF_OK:
        return "UF_OK";
    case UF_PENDING:
        return "UF_PENDING";
    case UF_END_OF_FILE:
        return "UF_END_OF_FILE";
    case UF_REDIRECT:
        return "UF_REDIRECT";
    case UF_GATEWAY_TIMEOUT:
        return "UF_GATEWAY_TIMEOUT";
    case UF_FAIL:
        return "UF_FAIL";
    case UF_NO_SPACE:
        return "UF_NO_SPACE";
    case UF_INVALID_PARAM:
        return "UF_INVALID_PARAM";
    case UF_NOT_IMPLEMENTED:
        return "UF_NOT_IMPLEMENTED";
    case UF_WOULD_BLOCK:
        return "UF_WOULD_BLOCK";
    case UF_NOT_SUPPORTED:
        return "UF_NOT_SUPPORTED";
    case UF_NOT_FOUND:
        return "UF_NOT_FOUND";
    case UF_HTTP_BAD_REQUEST:
        return "UF_HTTP_BAD_REQUEST";
    case UF_HTTP_UNAUTHORIZED:
        return "UF_HTTP_UNAUTHORIZED";
    case UF_HTTP_FORBIDDEN:
        return "UF_HTTP_FORBIDDEN";
    case UF_HTTP_NOT_FOUND:
        return "UF_HTTP_NOT_FOUND";
    case UF_HTTP_VARIANT_NEGOTIATES:
        return "UF_HTTP_VARIANT_NEGOTIATES";
    case UF_TLS_VERIFY_FAILED:
        return "UF_TLS_VERIFY_FAILED";
    case UF_TLS_FAILED:
        return "UF_TLS_FAILED";
    case UF_INSECURE_REDIRECT:
        return "UF_INSECURE_REDIRECT";
    case UF_PROXY_AUTH_REQUIRED:
        return "UF_PROXY_AUTH_REQUIRED";
    case UF_PROXY_FAILED:
        return "UF_PROXY_FAILED";
    default:
        return "UF_UNKNOWN";
    }
}

// File states reported by IUriFile::GetState.
enum : int32_t {
    UF_STATE_CONNECTING = 0,
    UF_STATE_FAILED = 1,
    UF_STATE_NEED_CREDENTIALS = 2,
    UF_STATE_TRANSFERRING = 3,
    UF_STATE_IDLE = 4,
    UF_STATE_COMPLETE = 5,
};

// Seek origins; the distance is always an unsigned magnitude. Any other origin fails with UF_FAIL.
enum SeekOrigin : int32_t {
    SEEK_FORWARD = 0,       // current + distance
    SEEK_BACKWARD = 1,      // current - distance
    SEEK_FROM_START = 2,    // distance
    SEEK_BACK_FROM_END = 3, // size - distance
};
