// The pure parts of the transfer engine: request text, response parsing, "Location:" rewriting,
// base64 and the pool.
#include "http/Base64.h"
#include "http/HttpRequest.h"
#include "http/HttpResponseParser.h"
#include "http/LocationRewrite.h"
#include "http/PoolAllocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace kvhttp;

namespace {

// Returns exactly the count Base64Encode reports, so an encode refused for lack of room (it
// returns 0, as the last check of the padding test shows) comes back as an empty string; the
// 64-byte buffer limits this helper to short inputs.
std::string Encode(const std::string& s) {
    char out[64];
    size_t n = Base64Encode(s.data(), s.size(), out, sizeof out);
    return std::string(out, n);
}

// Fills capacity plus 16 guard bytes with '#' but hands the builder only capacity, so any write
// past the limit shows up as a changed guard byte; the returned text is whatever the builder
// reports as written, whatever the result.
std::string Build(HttpRequestParams p, UFResult expect = UF_OK, size_t capacity = 2048) {
    std::vector<char> buf(capacity + 16, '#');
    size_t written = 0;
    EXPECT_EQ(BuildHttpRequest(p, buf.data(), capacity, &written), expect);
    for (size_t i = capacity; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], '#') << "wrote past the buffer";
    return std::string(buf.data(), written);
}

// Only host, port and target are set, with lengths from strlen; every other field keeps its
// default, which the expected texts below show as no range (HTTP/1.0, no Range line), the default
// User-Agent and no optional headers.
HttpRequestParams Params(const char* host, uint16_t port, const char* target) {
    HttpRequestParams p;
    p.host = host;
    p.hostLength = std::strlen(host);
    p.port = port;
    p.target = target;
    p.targetLength = std::strlen(target);
    return p;
}

} // namespace

// Each 3 input bytes make 4 output characters; a remainder of 1 or 2 bytes yields "==" or "="
// respectively, and the empty input yields nothing.
TEST(Base64, PaddingFollowsTheLengthModuloThree) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"user:pass", "dXNlcjpwYXNz"},
        {"\xff\xfe", "//4="},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Encode(c.in), c.out) << c.in;
    // "Zg==" needs 4 characters, so a 3-byte buffer is refused with a return of 0 rather than a
    // truncated encoding.
    char small[3];
    EXPECT_EQ(Base64Encode("f", 1, small, sizeof small), 0u);
}

// The texts pin down the rules: HTTP/1.1 only when a range is set, otherwise HTTP/1.0; the port is
// left out of Host for 80; the Range end is start + length - 1; headers come in the fixed order
// Host, User-Agent, Cookie, Authorization, Range, If-Range, Connection, with Referer last.
TEST(HttpRequest, TextsAreExact) {
    struct Case {
        const char* name;
        HttpRequestParams params;
        const char* expected;
    };
    HttpRequestParams first = Params("127.0.0.1", 8080, "/file.bin");
    first.start = 0;
    // A length of 65536 from 0 gives "bytes=0-65535".
    first.length = 65536;
    HttpRequestParams whole = Params("example.org", 80, "/a/b?c=d");
    // An empty target is sent as it is, which leaves two spaces between GET and the version in
    // origin form.
    HttpRequestParams noPath = Params("example.org", 80, "");
    noPath.start = 100;
    noPath.length = 1;
    HttpRequestParams all = Params("h", 81, "/x");
    all.userAgent = "UA/2";
    all.cookie = "a=b; c=d";
    all.user = "u:p";
    all.userLength = 3;
    all.referer = "http://ref/";
    // A start of 2^32 checks that the range arithmetic is 64-bit: 4294967296 + 10 - 1 =
    // 4294967305.
    all.start = 4294967296ull;
    all.length = 10;
    HttpRequestParams pad1 = Params("h", 80, "/");
    // Five bytes leave a remainder of 2 after groups of three, so the Authorization value ends in
    // a single '='.
    pad1.user = "ab:cd";
    pad1.userLength = 5;
    // If-Range goes with ranged requests only, and only as a clean header value: a validator read
    // from a descriptor or a server never injects header lines.
    auto withIfRange = [](HttpRequestParams p, const char* value) {
        p.ifRange = value;
        p.ifRangeLength = std::strlen(value);
        return p;
    };
    // Through a proxy: the absolute form and the proxy's own credentials, decoded.
    HttpRequestParams proxied = Params("origin.test", 8080, "/f");
    proxied.start = 0;
    proxied.length = 10;
    proxied.absoluteForm = true;
    // The %40 escape is turned into '@' before encoding, so the 7 bytes given become a 5-byte
    // credential in the Proxy-Authorization header.
    proxied.proxyUser = "u:p%40w";
    proxied.proxyUserLength = 7;
    // In absolute form an empty target becomes "/", and port 80 is again dropped from both the URL
    // and Host; with no range the version is HTTP/1.0.
    HttpRequestParams proxiedRoot = Params("origin.test", 80, "");
    proxiedRoot.absoluteForm = true;
    // The If-Range rows show that the header is dropped when there is no range, or when the value
    // holds CR, LF or a byte of 0x80 and above; the rest of the request is unchanged.
    Case cases[] = {
        {"absolute form", proxied,
         "GET http://origin.test:8080/f HTTP/1.1\r\nHost: origin.test:8080\r\n"
         "User-Agent: Korvo Agent\r\nProxy-Authorization: Basic dTpwQHc=\r\n"
         "Range: bytes=0-9\r\nConnection: Keep-Alive\r\n\r\n"},
        {"absolute form without a path", proxiedRoot,
         "GET http://origin.test/ HTTP/1.0\r\nHost: origin.test\r\nUser-Agent: Korvo Agent\r\n"
         "Connection: Keep-Alive\r\n\r\n"},
        {"if-range etag", withIfRange(noPath, "\"v1\""),
         "GET  HTTP/1.1\r\nHost: example.org\r\nUser-Agent: Korvo Agent\r\n"
         "Range: bytes=100-100\r\nIf-Range: \"v1\"\r\nConnection: Keep-Alive\r\n\r\n"},
        {"if-range date", withIfRange(noPath, "Sat, 12 Dec 2026 10:00:00 GMT"),
         "GET  HTTP/1.1\r\nHost: example.org\r\nUser-Agent: Korvo Agent\r\n"
         "Range: bytes=100-100\r\nIf-Range: Sat, 12 Dec 2026 10:00:00 GMT\r\n"
         "Connection: Keep-Alive\r\n\r\n"},
        {"if-range on a whole request", withIfRange(whole, "\"v1\""),
         "GET /a/b?c=d HTTP/1.0\r\nHost: example.org\r\nUser-Agent: Korvo Agent\r\n"
         "Connection: Keep-Alive\r\n\r\n"},
        {"if-range with CR LF", withIfRange(noPath, "\"v1\"\r\nX-Evil: 1"),
         "GET  HTTP/1.1\r\nHost: example.org\r\nUser-Agent: Korvo Agent\r\n"
         "Range: bytes=100-100\r\nConnection: Keep-Alive\r\n\r\n"},
        {"if-range with a high byte", withIfRange(noPath, "\"v\xC3\xA9\""),
         "GET  HTTP/1.1\r\nHost: example.org\r\nUser-Agent: Korvo Agent\r\n"
         "Range: bytes=100-100\r\nConnection: Keep-Alive\r\n\r\n"},
        {"first block", first,
         "GET /file.bin HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: Korvo Agent\r\n"
         "Range: bytes=0-65535\r\nConnection: Keep-Alive\r\n\r\n"},
        {"whole resource", whole,
         "GET /a/b?c=d HTTP/1.0\r\nHost: example.org\r\nUser-Agent: Korvo Agent\r\n"
         "Connection: Keep-Alive\r\n\r\n"},
        {"empty target", noPath,
         "GET  HTTP/1.1\r\nHost: example.org\r\nUser-Agent: Korvo Agent\r\n"
         "Range: bytes=100-100\r\nConnection: Keep-Alive\r\n\r\n"},
        {"every line", all,
         "GET /x HTTP/1.1\r\nHost: h:81\r\nUser-Agent: UA/2\r\nCookie: a=b; c=d\r\n"
         "Authorization: Basic dTpw\r\nRange: bytes=4294967296-4294967305\r\n"
         "Connection: Keep-Alive\r\nReferer: http://ref/\r\n\r\n"},
        {"padding", pad1,
         "GET / HTTP/1.0\r\nHost: h\r\nUser-Agent: Korvo Agent\r\nAuthorization: Basic YWI6Y2Q=\r\n"
         "Connection: Keep-Alive\r\n\r\n"},
    };
    // Every case uses the default 2048-byte capacity and must succeed without touching the guard
    // bytes.
    for (const Case& c : cases)
        EXPECT_EQ(Build(c.params), c.expected) << c.name;
}

TEST(HttpRequest, RefusesBadRangesAndOverflow) {
    HttpRequestParams p = Params("h", 80, "/");
    // A zero length is an empty range and is refused.
    p.start = 5;
    p.length = 0;
    Build(p, UF_FAIL);
    p.start = 1;
    // start + length - 1 would wrap past UINT64_MAX here, so the builder must detect the overflow
    // instead of emitting a bogus range.
    p.length = UINT64_MAX;
    Build(p, UF_FAIL);

    // Every capacity short of the full text fails cleanly without writing past it.
    HttpRequestParams big = Params("host", 8080, "/path");
    // The 1500-byte cookie makes the text long enough that the loop below tries many capacities
    // that cut inside a header, not only near the start.
    std::string cookie(1500, 'c');
    big.cookie = cookie.c_str();
    big.start = 0;
    big.length = 10;
    std::string full = Build(big);
    ASSERT_FALSE(full.empty());
    // For each capacity from 0 up to one short of the full size, the result must be UF_NO_SPACE,
    // and Build checks the guard bytes each time.
    for (size_t cap = 0; cap < full.size(); ++cap)
        Build(big, UF_NO_SPACE, cap);
    // A capacity equal to the text length is enough, so the builder needs no spare byte for a
    // terminator.
    EXPECT_EQ(Build(big, UF_OK, full.size()), full);

    // A 3000-byte User-Agent alone exceeds the default 2048 capacity.
    std::string hugeAgent(3000, 'a');
    big.userAgent = hugeAgent.c_str();
    Build(big, UF_NO_SPACE);
}

namespace {

// total, rangeStart and rangeLength are compared only when the expected result is UF_OK, and
// willClose only when the result is neither UF_FAIL nor UF_PENDING.
struct ParseCase {
    const char* name;
    std::string text;
    UFResult result;
    uint64_t total;
    uint64_t rangeStart;
    uint64_t rangeLength;
    bool willClose;
};

std::vector<ParseCase> ParseCases() {
    // From the rows: rangeLength is last - first + 1 (0-65535 gives 65536); a Content-Range
    // overrides an earlier Content-Length but not a later one; header names match in any case and
    // leading spaces in values are skipped; HTTP/1.0 closes unless keep-alive is given and 1.1
    // stays open unless close is given; redirects report an open connection even on 1.0; 503 is
    // UF_PENDING and closes.
    return {
        {"206 keep-alive",
         "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-65535/100000\r\nContent-Length: 65536\r\n"
         "Server: nx\r\nETag: \"e\"\r\nLast-Modified: Mon\r\n\r\nBODY",
         UF_OK, 100000, 0, 65536, false},
        {"length after range does not override",
         "HTTP/1.1 206 P\r\nContent-Range: bytes 10-19/50\r\nContent-Length: 999\r\n\r\n", UF_OK,
         50, 10, 10, false},
        {"length before range is overridden",
         "HTTP/1.1 206 P\r\nContent-Length: 10\r\nContent-Range: bytes 10-19/50\r\n\r\n", UF_OK, 50,
         10, 10, false},
        {"1.0 closes by default", "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\n", UF_OK, 7, 0, 0,
         true},
        {"1.0 keep-alive",
         "HTTP/1.0 200 OK\r\ncontent-length:   7\r\nconnection: keep-alive\r\n\r\n", UF_OK, 7, 0, 0,
         false},
        {"1.1 close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", UF_OK, 0, 0, 0, true},
        {"beyond 4 GiB",
         "HTTP/1.1 206 P\r\nContent-Range: bytes 5000000000-5000000009/6000000000\r\n\r\n", UF_OK,
         6000000000ull, 5000000000ull, 10, false},
        {"incomplete", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n", UF_PENDING, 0, 0, 0, false},
        {"redirect", "HTTP/1.1 302 Found\r\nLocation: http://x/y\r\n\r\n", UF_REDIRECT, 0, 0, 0,
         false},
        {"redirect 1.0 stays open", "HTTP/1.0 301 Moved\r\nLocation: /rel\r\n\r\n", UF_REDIRECT, 0,
         0, 0, false},
        {"400", "HTTP/1.1 400 Bad\r\n\r\n", UF_HTTP_BAD_REQUEST, 0, 0, 0, false},
        {"401", "HTTP/1.0 401 Auth\r\n\r\n", UF_HTTP_UNAUTHORIZED, 0, 0, 0, false},
        {"403", "HTTP/1.1 403 F\r\n\r\n", UF_HTTP_FORBIDDEN, 0, 0, 0, false},
        {"404", "HTTP/1.1 404 NF\r\n\r\n", UF_HTTP_NOT_FOUND, 0, 0, 0, false},
        {"416", "HTTP/1.1 416 R\r\n\r\n", UF_FAIL, 0, 0, 0, true},
        {"503", "HTTP/1.1 503 Busy\r\n\r\n", UF_PENDING, 0, 0, 0, true},
        {"504", "HTTP/1.1 504 GT\r\n\r\n", UF_GATEWAY_TIMEOUT, 0, 0, 0, true},
        {"506", "HTTP/1.0 506 V\r\n\r\n", UF_HTTP_VARIANT_NEGOTIATES, 0, 0, 0, true},
        {"500", "HTTP/1.1 500 E\r\n\r\n", UF_FAIL, 0, 0, 0, true},
        {"1xx", "HTTP/1.1 100 Continue\r\n\r\n", UF_FAIL, 0, 0, 0, false},
        {"garbage", "ICY 200 OK\r\n\r\n", UF_FAIL, 0, 0, 0, false},
        {"http/2", "HTTP/2 200\r\n\r\n", UF_FAIL, 0, 0, 0, false},
        {"lower-case version", "http/1.1 200 OK\r\n\r\n", UF_FAIL, 0, 0, 0, false},
        {"range overflow",
         "HTTP/1.1 206 P\r\nContent-Range: bytes 0-99999999999999999999/5\r\n\r\n", UF_FAIL, 0, 0,
         0, false},
        {"range last before first", "HTTP/1.1 206 P\r\nContent-Range: bytes 9-3/50\r\n\r\n",
         UF_FAIL, 0, 0, 0, false},
        {"range beyond total", "HTTP/1.1 206 P\r\nContent-Range: bytes 0-50/50\r\n\r\n", UF_FAIL, 0,
         0, 0, false},
        {"range negative", "HTTP/1.1 206 P\r\nContent-Range: bytes -5-3/50\r\n\r\n", UF_FAIL, 0, 0,
         0, false},
        {"range star", "HTTP/1.1 206 P\r\nContent-Range: bytes */50\r\n\r\n", UF_FAIL, 0, 0, 0,
         false},
        {"length overflow", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
         UF_FAIL, 0, 0, 0, false},
        {"length max", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", UF_OK,
         UINT64_MAX, 0, 0, false},
        {"length junk", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", UF_FAIL, 0, 0, 0,
         false},
        {"length negative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", UF_FAIL, 0, 0, 0,
         false},
        {"bad numbers ignored in a 404", "HTTP/1.1 404 NF\r\nContent-Length: x\r\n\r\n",
         UF_HTTP_NOT_FOUND, 0, 0, 0, false},
    };
}

// Because willClose is skipped on UF_FAIL and UF_PENDING, the willClose column of the 416, 500 and
// 503 rows is not actually checked.
void CheckCase(const ParseCase& c, const std::string& bytes) {
    HttpResponse r;
    UFResult result = ParseHttpResponse(bytes.data(), bytes.size(), &r);
    EXPECT_EQ(result, c.result) << c.name;
    if (result == UF_OK) {
        EXPECT_EQ(r.totalSize, c.total) << c.name;
        EXPECT_EQ(r.rangeStart, c.rangeStart) << c.name;
        EXPECT_EQ(r.rangeLength, c.rangeLength) << c.name;
    }
    if (result != UF_FAIL && result != UF_PENDING) {
        EXPECT_EQ(r.willClose, c.willClose) << c.name;
    }
}

} // namespace

TEST(HttpResponseParser, StatusTableAndHeaderPrefixes) {
    for (const ParseCase& c : ParseCases())
        CheckCase(c, c.text);
}

// Header names match regardless of case ("SERVER", "Etag"), and a value keeps its inner spaces up
// to the CR LF; headerLength counts every byte up to and including the blank line, here the text
// size less the 4-byte body "rest".
TEST(HttpResponseParser, ValuesPointIntoTheBuffer) {
    std::string text = "HTTP/1.1 301 Moved\r\nLocation: http://h/a b\r\nSERVER: srv 1\r\n"
                       "Etag: \"x\"\r\nLast-Modified: Tue\r\n\r\nrest";
    HttpResponse r;
    ASSERT_EQ(ParseHttpResponse(text.data(), text.size(), &r), UF_REDIRECT);
    EXPECT_EQ(std::string(r.location.data, r.location.length), "http://h/a b");
    EXPECT_EQ(std::string(r.server.data, r.server.length), "srv 1");
    EXPECT_EQ(std::string(r.etag.data, r.etag.length), "\"x\"");
    EXPECT_EQ(std::string(r.lastModified.data, r.lastModified.length), "Tue");
    EXPECT_EQ(r.headerLength, text.size() - 4);
    EXPECT_EQ(r.status, 301);
}

// Feeding the response in two pieces, as a connection receives it, never changes the outcome:
// every prefix short of the header end is incomplete, and the whole gives the same answer.
TEST(HttpResponseParser, EverySplitGivesTheSameResult) {
    for (const ParseCase& c : ParseCases()) {
        // Only the "incomplete" row has no blank line, so for it every prefix, including the whole
        // text, must stay UF_PENDING.
        size_t end = c.text.find("\r\n\r\n");
        for (size_t split = 0; split <= c.text.size(); ++split) {
            std::string head = c.text.substr(0, split);
            // Parse a copy in a buffer of exactly the prefix length so ASan sees any over-read.
            std::vector<char> exact(head.begin(), head.end());
            HttpResponse r;
            UFResult partial = ParseHttpResponse(exact.data(), exact.size(), &r);
            // A prefix that stops anywhere before the last byte of CR LF CR LF must be UF_PENDING;
            // once the header is complete, the partial result is not checked here.
            if (end == std::string::npos || split < end + 4) {
                EXPECT_EQ(partial, UF_PENDING) << c.name << " split " << split;
            }
            // Appending the rest of the text rebuilds the full response, which must give the
            // table's outcome again.
            std::string joined = head;
            joined.append(c.text, split, std::string::npos);
            CheckCase(c, joined);
        }
    }
}

// Spaces and each of the listed characters become %XX, a valid escape such as %20 is kept, "%%"
// becomes "%25", and a trailing lone '%' is left as it is, so "%%%" gives "%25%"; the output is
// NUL-terminated, as EXPECT_STREQ needs.
TEST(LocationRewrite, LiteralTable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://h/a b", "http://h/a%20b"},
        {"http://h/a%20b", "http://h/a%20b"},
        {"http://h/%%", "http://h/%25"},
        {"http://h/%%%", "http://h/%25%"},
        {"http://h/\"'*<>[]^`{|}", "http://h/%22%27%2A%3C%3E%5B%5D%5E%60%7B%7C%7D"},
        {"http://h/ok?q=1&r=2#f", "http://h/ok?q=1&r=2#f"},
        {"% ", "%2520"}, // row by row: the space row makes "%%20", which the "%%" row then sees
        {"", ""},
    };
    for (const Case& c : cases) {
        char out[kMaxUrlBytes];
        ASSERT_EQ(RewriteLocation(c.in, std::strlen(c.in), out, sizeof out), UF_OK) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST(LocationRewrite, LimitsNeverWritePastTheBuffer) {
    // Output of 4095 characters fits in kMaxUrlBytes, and an input of 4096 is refused with
    // UF_INVALID_PARAM.
    std::string exact(4095, 'a');
    std::vector<char> out(kMaxUrlBytes + 8, '#');
    EXPECT_EQ(RewriteLocation(exact.data(), exact.size(), out.data(), kMaxUrlBytes), UF_OK);
    EXPECT_EQ(std::strlen(out.data()), 4095u);

    std::string tooLong(4096, 'a');
    EXPECT_EQ(RewriteLocation(tooLong.data(), tooLong.size(), out.data(), kMaxUrlBytes),
              UF_INVALID_PARAM);

    // 2000 spaces grow to 6000 characters: refused, and nothing beyond the buffer is touched.
    std::string spaces = "http://h/" + std::string(2000, ' ');
    // The guard bytes are reset so that only this call can have changed them.
    std::fill(out.begin(), out.end(), '#');
    EXPECT_EQ(RewriteLocation(spaces.data(), spaces.size(), out.data(), kMaxUrlBytes),
              UF_INVALID_PARAM);
    for (size_t i = kMaxUrlBytes; i < out.size(); ++i)
        ASSERT_EQ(out[i], '#');

    // Growing to exactly 4095 characters fits; to 4096 does not.
    std::string fits = std::string(4093, 'a') + " ";
    // 4093 bytes plus a space that grows to 3 bytes gives 4096, one too many; 4092 + 3 = 4095
    // fits.
    EXPECT_EQ(RewriteLocation(fits.data(), fits.size(), out.data(), kMaxUrlBytes),
              UF_INVALID_PARAM);
    std::string fits2 = std::string(4092, 'a') + " ";
    EXPECT_EQ(RewriteLocation(fits2.data(), fits2.size(), out.data(), kMaxUrlBytes), UF_OK);
    EXPECT_EQ(std::strlen(out.data()), 4095u);
}

TEST(PoolAllocator, AlignsZeroesAndRewinds) {
    alignas(16) unsigned char region[256];
    std::memset(region, 0xAB, sizeof region);
    // Starting one byte past an aligned address forces the pool to pad the first allocation up to
    // kAlignment, and the 0xAB fill makes a zero byte evidence that allocations are zeroed.
    PoolAllocator pool(region + 1, 200);
    void* a = pool.Allocate(3);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % PoolAllocator::kAlignment, 0u);
    EXPECT_EQ(static_cast<unsigned char*>(a)[0], 0);
    size_t mark = pool.Mark();
    EXPECT_NE(pool.Allocate(100), nullptr);
    // After the padded 3-byte block and 100 more bytes, the 200-byte region has no room for a
    // second 100.
    EXPECT_EQ(pool.Allocate(100), nullptr);
    // Rewinding to the mark taken after the first block frees the 100 bytes, so the same request
    // succeeds again.
    pool.Rewind(mark);
    EXPECT_NE(pool.Allocate(100), nullptr);
    // SIZE_MAX / 4 elements of 8 bytes overflows size_t, and NewArray must return null instead of
    // allocating a wrapped size.
    EXPECT_EQ(pool.NewArray<uint64_t>(SIZE_MAX / 4), nullptr);
    // A default-constructed pool has no region, so any allocation fails.
    PoolAllocator empty;
    EXPECT_EQ(empty.Allocate(1), nullptr);
}

// A chunked body ignores Content-Length whatever the header order or case, and surrounding spaces
// in the value are allowed; a Content-Range total still counts with chunked; identity leaves
// Content-Length in force; gzip in any position is UF_FAIL, except that a 404 is still reported as
// not found.
TEST(HttpResponseParser, TransferCodings) {
    struct Case {
        const char* text;
        UFResult result;
        bool chunked;
        uint64_t total;
    } cases[] = {
        // The chunks frame the body: a Content-Length beside them is not the size.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 10\r\n\r\n", UF_OK, true,
         0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\ntransfer-encoding:  Chunked \r\n\r\n", UF_OK,
         true, 0},
        {"HTTP/1.1 206 P\r\nTransfer-Encoding: chunked\r\nContent-Range: bytes 0-9/50\r\n\r\n",
         UF_OK, true, 50},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 10\r\n\r\n", UF_OK,
         false, 10},
        // Codings this client cannot undo are refused rather than handed out as the resource.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", UF_FAIL, false, 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 10\r\n\r\n", UF_FAIL, false,
         0},
        {"HTTP/1.1 404 NF\r\nTransfer-Encoding: gzip\r\n\r\n", UF_HTTP_NOT_FOUND, false, 0},
    };
    for (const Case& c : cases) {
        HttpResponse r;
        EXPECT_EQ(ParseHttpResponse(c.text, std::strlen(c.text), &r), c.result) << c.text;
        if (c.result == UF_OK) {
            EXPECT_EQ(r.chunked, c.chunked) << c.text;
            EXPECT_EQ(r.totalSize, c.total) << c.text;
        }
    }
}

TEST(LocationRewrite, RefusesControlBytes) {
    const std::string cases[] = {
        "http://h/res\nX-Injected: yes",
        "http://h/res\r\nX-Injected: yes",
        "http://h/a\tb",
        "http://h/a\x7f",
        std::string("http://h/a\0b", 12),
        "\x01",
    };
    for (const std::string& c : cases) {
        char out[kMaxUrlBytes];
        std::memset(out, '#', sizeof out);
        // LF, CR, tab, DEL, NUL and 0x01 are each refused, and even on refusal the output starts
        // with a terminator, so a caller never reads the '#' fill as a URL.
        EXPECT_EQ(RewriteLocation(c.data(), c.size(), out, sizeof out), UF_INVALID_PARAM) << c;
        EXPECT_EQ(out[0], '\0');
    }
}

TEST(HttpRequest, UserPartEscapesAreDecodedForTheAuthorization) {
    HttpRequestParams p = Params("h", 80, "/");
    // "us@er" and "p/w:%" as a URL's user part carries them.
    const char* user = "us%40er:p%2Fw%3a%25%zz%";
    p.user = user;
    p.userLength = std::strlen(user);
    std::string text = Build(p);
    EXPECT_NE(text.find("Authorization: Basic " + Encode("us@er:p/w:%%zz%") + "\r\n"),
              std::string::npos)
        << text;
}
