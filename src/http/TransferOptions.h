// Options of one transfer stream: a plain record, filled with its defaults by construction, that
// the caller changes before creating the stream.
#pragma once

#include <cstdint>

namespace kvhttp {

struct TransferOptions {
    // Bytes to request ahead of the read position; 0 = request only the first block and the
    // ranges callers ask for.
    uint32_t readAhead = 0;
    // Number of request records (ranges that can be pending at once).
    uint32_t requestSlots = 256;
    // Number of parallel HTTP connections.
    uint32_t connections = 1;
    // 1 = never use ranges: one HTTP/1.0 request for the whole resource.
    uint32_t sequential = 0;
    // Number of block buffers and the size of one; blockSize must be a power of two.
    uint32_t blockCount = 32;
    uint32_t blockSize = 65536;
    // Optional header values, NUL-terminated, or null. They are copied at creation; the caller
    // keeps ownership. userAgent null means "Korvo Agent".
    const char* referer = nullptr;
    const char* userAgent = nullptr;
    const char* cookie = nullptr;
    // Validator (strong ETag or HTTP date) of the version of the resource the caller already
    // holds bytes of, or null. Ranged requests carry it as "If-Range:" until the first answer's
    // own validator replaces it, so a changed resource answers with its whole new version instead
    // of a range of it. Copied at creation; a value that is not a safe header value is ignored.
    const char* ifRange = nullptr;
    // The proxy of this transfer: null takes the environment (http_proxy, https_proxy /
    // HTTPS_PROXY, all_proxy / ALL_PROXY); "" goes direct; any other text is the proxy URL
    // ("http://[user:password@]host[:port]") for http and https alike.
    const char* proxy = nullptr;
    // Hosts that go direct (the no_proxy syntax); null takes no_proxy / NO_PROXY.
    const char* noProxy = nullptr;
    // 1 = the first answer gets one attempt: a refused connect, a "503", a broken answer or any
    // other failure before the first usable response fails the transfer at once, without retries
    // and without falling back to a request without ranges. For an additional connection to a
    // source that may cap how many it serves: a refusal means "fewer", not "later".
    uint32_t oneAttempt = 0;
    // Where the first request starts and how many bytes it asks for (0: one block), and where the
    // read position starts: a caller that wants bytes far into the resource learns the size and
    // version from the answer that brings them, without a request at offset 0 first. The request
    // starts at the block holding firstOffset. A server that answers without ranges is read from
    // its start, the bytes before firstOffset discarded; one that answers "416" (the offset lies
    // at or past the end) tells the size, and the stream stands at its end.
    uint64_t firstOffset = 0;
    uint64_t firstLength = 0;

    // Internal limits; tests shorten them. While requests are outstanding, a transfer that gains
    // no new body byte for progressLimitMs fails with UF_FAIL; when the server answered "503
    // Service Unavailable" meanwhile, the limit is unavailableLimitMs and the code
    // UF_GATEWAY_TIMEOUT.
    uint32_t progressLimitMs = 15000;
    uint32_t unavailableLimitMs = 60000;
};

} // namespace kvhttp
