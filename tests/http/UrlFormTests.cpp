// URL forms: "http://" splitting, "nolo://" checks and the URL decoder.
#include "http/HttpUrl.h"
#include "http/NoloStream.h"
#include "http/UrlDecode.h"

#include <gtest/gtest.h>
#include <string>

using namespace KorvoNet;

namespace {

struct HttpUrlCase {
    const char* text;
    UFResult result;
    const char* user;
    const char* host;
    uint16_t port;
    const char* target;
};

const HttpUrlCase kHttpUrlCases[] = {
    {"http://example.com/a/b?c=d", UF_OK, "", "example.com", 80, "/a/b?c=d"},
    {"http://user:secret@example.com/file", UF_OK, "user:secret", "example.com", 80, "/file"},
    {"http://host:8080/path/x", UF_OK, "", "host", 8080, "/path/x"},
    {"http://u:p@10.0.0.1:81/", UF_OK, "u:p", "10.0.0.1", 81, "/"},
    {"http://example.com", UF_OK, "", "example.com", 80, ""},
    // Port digits running to the end are the port; the target stays empty.
    {"http://example.com:8080", UF_OK, "", "example.com", 8080, ""},
    {"http://h:65535/", UF_OK, "", "h", 65535, "/"},
    // No digits after the colon keep the default port.
    {"http://h:/x", UF_OK, "", "h", 80, "/x"},
    // Text after the digits is skipped up to the next "/".
    {"http://h:81abc/x", UF_OK, "", "h", 81, "/x"},
    // An "@" in the path does not make a user part: the host stays the host.
    {"http://example.com/users/@me", UF_OK, "", "example.com", 80, "/users/@me"},
    {"http://example.com/a@b:9/c", UF_OK, "", "example.com", 80, "/a@b:9/c"},
    {"http://@host/x", UF_OK, "", "host", 80, "/x"},
    {"http://h:0/x", UF_INVALID_PARAM, "", "", 80, ""},
    {"http://h:65536/x", UF_INVALID_PARAM, "", "", 80, ""},
    {"http://h:99999999999999999999/x", UF_INVALID_PARAM, "", "", 80, ""},
    {"http:///path", UF_INVALID_PARAM, "", "", 80, ""},
    {"http://user@/path", UF_INVALID_PARAM, "", "", 80, ""},
    {"http://:80/path", UF_INVALID_PARAM, "", "", 80, ""},
    {"HTTP://example.com/", UF_INVALID_PARAM, "", "", 80, ""},
    // https: the same forms with port 443 by default.
    {"https://example.com/", UF_OK, "", "example.com", 443, "/"},
    {"https://u:p@h:8443/x", UF_OK, "u:p", "h", 8443, "/x"},
    {"https://h:/x", UF_OK, "", "h", 443, "/x"},
    {"https://h", UF_OK, "", "h", 443, ""},
    {"HTTPS://example.com/", UF_INVALID_PARAM, "", "", 80, ""},
    {"https:/example.com/", UF_INVALID_PARAM, "", "", 80, ""},
    {"ftp://example.com/", UF_INVALID_PARAM, "", "", 80, ""},
    {"http:/", UF_INVALID_PARAM, "", "", 80, ""},
    {"", UF_INVALID_PARAM, "", "", 80, ""},
};

TEST(HttpUrl, SplitsTheTableOfUrls) {
    for (const HttpUrlCase& c : kHttpUrlCases) {
        SCOPED_TRACE(c.text);
        // The parse must not depend on anything after the given length: parse an exact copy on
        // the heap so the sanitizer sees any read past it.
        const std::string copy(c.text);
        HttpUrl url;
        ASSERT_EQ(ParseHttpUrl(std::string_view(copy), &url), c.result);
        EXPECT_EQ(url.user, c.user);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.target, c.target);
        EXPECT_EQ(url.tls, c.result == UF_OK && copy.rfind("https://", 0) == 0);
        if (c.result == UF_OK) {
            // Views point into the text itself; nothing was copied.
            EXPECT_GE(url.host.data(), copy.data());
            EXPECT_LE(url.host.data() + url.host.size(), copy.data() + copy.size());
        }
    }
}

TEST(HttpUrl, NullTextAndNullOutputAreInvalid) {
    HttpUrl url;
    url.port = 1;
    EXPECT_EQ(ParseHttpUrl(static_cast<const char*>(nullptr), &url), UF_INVALID_PARAM);
    EXPECT_EQ(url.port, 80);
    EXPECT_EQ(ParseHttpUrl("http://h/", nullptr), UF_INVALID_PARAM);
}

struct NoloUrlCase {
    const char* url;
    bool valid;
    const char* host;
    uint16_t port;
};

const NoloUrlCase kNoloUrlCases[] = {
    {"nolo://10.1.2.3", true, "10.1.2.3", 31337},
    {"nolo://10.1.2.3/movie.mkv", true, "10.1.2.3", 31337},
    {"nolo://127.0.0.1:4000/x", true, "127.0.0.1", 4000},
    {"nolo://254.254.254.254:65535", true, "254.254.254.254", 65535},
    {"nolo://0.0.0.0:1", true, "0.0.0.0", 1},
    {"nolo://010.001.2.3/", true, "10.1.2.3", 31337},
    {"nolo://255.1.2.3/x", false, "", 0},
    {"nolo://1.2.3.255/x", false, "", 0},
    {"nolo://1.2.3.4:0/x", false, "", 0},
    {"nolo://1.2.3.4:65536/x", false, "", 0},
    {"nolo://1.2.3.4:/x", false, "", 0},
    {"nolo://1.2.3.4:12x", false, "", 0},
    {"nolo://1..3.4/xx", false, "", 0},
    {"nolo://1.2.3/xxxx", false, "", 0},
    {"nolo://1.2.3.4.5/x", false, "", 0},
    {"nolo://1.2.3.4x/yz", false, "", 0},
    {"nolo://host.name/x", false, "", 0},
    {"nolo://1.2.3.4", true, "1.2.3.4", 31337}, // exactly 14 characters
    {"nolo://1.2.3.", false, "", 0},            // 13 characters
    {"http://1.2.3.4/x", false, "", 0},
    {"NOLO://1.2.3.4/x", false, "", 0},
};

TEST(NoloUrl, ChecksTheTableOfUrls) {
    for (const NoloUrlCase& c : kNoloUrlCases) {
        SCOPED_TRACE(c.url);
        Endpoint endpoint;
        const std::string copy(c.url);
        ASSERT_EQ(ParseNoloUrl(copy, &endpoint), c.valid ? UF_OK : UF_INVALID_PARAM);
        if (c.valid) {
            EXPECT_STREQ(endpoint.host, c.host);
            EXPECT_EQ(endpoint.port, c.port);
        }
    }
}

TEST(NoloUrl, LengthLimitIs512Bytes) {
    std::string url = "nolo://1.2.3.4/";
    url.append(512 - url.size(), 'a');
    Endpoint endpoint;
    EXPECT_EQ(ParseNoloUrl(url, &endpoint), UF_OK);
    url.push_back('a');
    EXPECT_EQ(ParseNoloUrl(url, &endpoint), UF_INVALID_PARAM);
}

struct DecodeCase {
    std::u16string in;
    std::string out;
};

TEST(UrlDecode, DecodesTheTableOfTexts) {
    const DecodeCase cases[] = {
        {u"a+b", "a b"},
        {u"%41", "A"},
        {u"x%2fy%2Fz", "x/y/z"},
        {u"%e2%82%ac", "\xe2\x82\xac"},
        {u"100%", "100%"},   // "%" at the end is copied
        {u"ab%4", "ab%4"},   // one character after "%": copied, nothing read past the end
        {u"%zz%41", "%zzA"}, // non-hexadecimal: copied as it stands
        {u"%4g", "%4g"},
        {u"a%00b", "a%00b"}, // never a NUL byte in the result
        {u"%%41", "%A"},
        {u"caf\u00e9", "caf\xc3\xa9"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {u"", ""},
    };
    for (const DecodeCase& c : cases) {
        std::string out = "junk";
        ASSERT_EQ(DecodeUrl(c.in, &out), UF_OK);
        EXPECT_EQ(out, c.out);
    }
}

TEST(UrlDecode, RejectsLoneSurrogates) {
    std::string out;
    EXPECT_EQ(DecodeUrl(std::u16string(1, char16_t(0xD800)), &out), UF_INVALID_PARAM);
    EXPECT_EQ(DecodeUrl(std::u16string(u"a") + char16_t(0xDC00), &out), UF_INVALID_PARAM);
    EXPECT_EQ(DecodeUrl(u"a", nullptr), UF_INVALID_PARAM);
}

TEST(UrlDecode, NeverReadsPastTheEndOfAView) {
    // The view ends in the middle of an escape; the bytes after it must not be used.
    const std::u16string text = u"ab%41";
    for (size_t length = 0; length <= text.size(); ++length) {
        std::string out;
        ASSERT_EQ(DecodeUrl(std::u16string_view(text.data(), length), &out), UF_OK);
        const std::string expected[] = {"", "a", "ab", "ab%", "ab%4", "abA"};
        EXPECT_EQ(out, expected[length]);
    }
}

} // namespace
