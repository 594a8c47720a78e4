/*
 * Builds one GET request's bytes into a caller's fixed buffer through a small append-only writer
 * that records overflow instead of stopping. BuildHttpRequest can therefore emit every line in
 * order and check for room only once, at the end. Credentials from a URL's user part are
 * percent-decoded by DecodeUserPart and then base64-encoded for the Authorization and
 * Proxy-Authorization lines. IsHeaderSafe screens the If-Range validator before it is copied.
 */
#include "http/HttpRequest.h"

#include "http/Base64.h"
#include "os/TextConvert.h"

#include <cstdio>
#include <cstring>

namespace kvhttp {

namespace {

// Appends pieces to a fixed buffer; every piece is checked before it is written, and once one
// does not fit the writer stays failed.
class Writer {
public:
    Writer(char* out, size_t capacity) : out_(out), capacity_(capacity) {}
    void Put(const char* text, size_t length) {
        // Comparing against capacity_ - used_ instead of used_ + length cannot wrap, since used_
        // never exceeds capacity_; once failed, the writer ignores all later pieces.
        if (!ok_ || length > capacity_ - used_) {
            ok_ = false;
            return;
        }
        if (length)
            std::memcpy(out_ + used_, text, length);
        used_ += length;
    }
    void Put(const char* text) { Put(text, std::strlen(text)); }
    void PutNumber(uint64_t value) {
        // 24 bytes hold the 20 digits of the largest 64-bit value plus the terminator.
        char digits[24];
        int n =
            std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
        Put(digits, static_cast<size_t>(n));
    }
    void PutBase64(const char* data, size_t length) {
        // Refuses before encoding when the encoded text would not fit, so the encoder is never
        // handed too little room; the cursor then advances by the count the encoder returns.
        if (!ok_ || length > capacity_ || Base64EncodedLength(length) > capacity_ - used_) {
            ok_ = false;
            return;
        }
        used_ += Base64Encode(data, length, out_ + used_, capacity_ - used_);
    }
    void Fail() { ok_ = false; }
    bool Ok() const { return ok_; }
    size_t Used() const { return used_; }

private:
    char* out_;
    size_t capacity_;
    size_t used_ = 0;
    bool ok_ = true;
};

} // namespace

// The URL's user part carries "%XX" escapes (a password may hold "@", "/" or ":"); the
// Authorization header carries the bytes they stand for. Other text is copied as it is.
// `out` holds at least `length` bytes; returns the decoded length.
size_t DecodeUserPart(const char* text, size_t length, char* out) {
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        int hi = -1, lo = -1;
        // An escape needs two more bytes: "a%40b" decodes to "a@b" (3 bytes), while a trailing
        // "%4" or a non-hex "%zz" is copied byte for byte.
        if (text[i] == '%' && length - i >= 3) {
            hi = kvpm::HexDigitValue(text[i + 1]);
            lo = kvpm::HexDigitValue(text[i + 2]);
        }
        if (hi >= 0 && lo >= 0) {
            out[n++] = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out[n++] = text[i];
        }
    }
    return n;
}

bool IsHeaderSafe(const char* text, size_t length) {
    if (!text || length == 0)
        return false;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Tab, CR, LF and every byte outside printable ASCII are rejected.
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

UFResult BuildHttpRequest(const HttpRequestParams& p, char* out, size_t capacity, size_t* written) {
    if (written)
        *written = 0;
    if (!out)
        return UF_INVALID_PARAM;
    if (p.length == 0 && p.start != 0)
        return UF_FAIL;
    bool whole = p.start == 0 && p.length == 0;
    // A sum that wraps would put the Range end below its start.
    if (!whole && p.start + p.length < p.start) // the last byte would not be representable
        return UF_FAIL;

    Writer w(out, capacity);
    w.Put("GET ");
    if (p.absoluteForm) {
        w.Put("http://");
        w.Put(p.host ? p.host : "", p.host ? p.hostLength : 0);
        if (p.port != p.defaultPort) {
            w.Put(":");
            w.PutNumber(p.port);
        }
        if (!p.target || p.targetLength == 0)
            w.Put("/");
    }
    w.Put(p.target ? p.target : "", p.target ? p.targetLength : 0);
    w.Put(whole ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    w.Put("Host: ");
    w.Put(p.host ? p.host : "", p.host ? p.hostLength : 0);
    // The port appears only when it differs from the scheme's: port 8080 with default 80 gives
    // "Host: host:8080".
    if (p.port != p.defaultPort) {
        w.Put(":");
        w.PutNumber(p.port);
    }
    w.Put("\r\nUser-Agent: ");
    w.Put(p.userAgent ? p.userAgent : "Korvo Agent");
    w.Put("\r\n");
    if (p.cookie) {
        w.Put("Cookie: ");
        w.Put(p.cookie);
        w.Put("\r\n");
    }
    if (p.user && p.userLength != 0) {
        // A user part that long could never fit the request buffer anyway.
        char decoded[kRequestBufferBytes];
        size_t n =
            p.userLength <= sizeof decoded ? DecodeUserPart(p.user, p.userLength, decoded) : 0;
        w.Put("Authorization: Basic ");
        if (n == 0)
            w.Fail();
        else
            w.PutBase64(decoded, n);
        w.Put("\r\n");
    }
    // Proxy credentials go out only in absolute form, that is, over a plain HTTP proxy.
    if (p.absoluteForm && p.proxyUser && p.proxyUserLength != 0) {
        char decoded[kRequestBufferBytes];
        size_t n = p.proxyUserLength <= sizeof decoded
                       ? DecodeUserPart(p.proxyUser, p.proxyUserLength, decoded)
                       : 0;
        w.Put("Proxy-Authorization: Basic ");
        if (n == 0)
            w.Fail();
        else
            w.PutBase64(decoded, n);
        w.Put("\r\n");
    }
    if (!whole) {
        w.Put("Range: bytes=");
        w.PutNumber(p.start);
        w.Put("-");
        // The Range end is inclusive: start 4096 and length 1024 give "bytes=4096-5119".
        w.PutNumber(p.start + p.length - 1);
        w.Put("\r\n");
        // An absent or unsafe validator only leaves the If-Range line out; the request is still
        // built.
        if (IsHeaderSafe(p.ifRange, p.ifRangeLength)) {
            w.Put("If-Range: ");
            w.Put(p.ifRange, p.ifRangeLength);
            w.Put("\r\n");
        }
    }
    w.Put("Connection: Keep-Alive\r\n");
    if (p.referer) {
        w.Put("Referer: ");
        w.Put(p.referer);
        w.Put("\r\n");
    }
    w.Put("\r\n");
    // On failure *written stays 0 from the start of the call and the buffer holds a partial
    // request.
    if (!w.Ok())
        return UF_NO_SPACE;
    if (written)
        *written = w.Used();
    return UF_OK;
}

} // namespace kvhttp
