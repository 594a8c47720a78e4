// Proxies: the pure choice of a proxy and the CONNECT texts, then transfers through the test's
// own proxy (which logs each request head) to the fixture server and to nginx over HTTPS.
#include "fixtures/BytePattern.h"
#include "fixtures/HttpFixtureServer.h"
#include "fixtures/NginxFixture.h"
#include "fixtures/ProxyFixture.h"
#include "fixtures/TestCertificates.h"
#include "http/ProxyConfig.h"
#include "http/TransferStream.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

using namespace kvhttp;
using namespace korvo::test;

namespace {

std::string Read(const std::string& url, TransferOptions o, UFResult* code) {
    TransferStreamPtr s(TransferStream::Create(url.c_str(), nullptr, &o));
    std::string out;
    *code = s ? UF_OK : UF_INVALID_PARAM;
    if (!s) {
        return out;
    }
    std::vector<char> buffer(65536);
    for (;;) {
        uint32_t n = static_cast<uint32_t>(buffer.size());
        const UFResult r = s->Read(buffer.data(), &n, true);
        if (r == UF_END_OF_FILE) {
            break;
        }
        if (r != UF_OK) {
            *code = s->ErrorCode() != UF_OK ? s->ErrorCode() : r;
            break;
        }
        out.append(buffer.data(), n);
    }
    return out;
}

// Sets or clears the proxy variables for one scope.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::vector<std::pair<const char*, std::string>>& values) {
        for (const char* name : kNames) {
            unsetenv(name);
        }
        for (const auto& [name, value] : values) {
            setenv(name, value.c_str(), 1);
        }
    }
    ~ProxyEnvironment() {
        for (const char* name : kNames) {
            unsetenv(name);
        }
    }

private:
    static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                             "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                             "no_proxy",    "NO_PROXY"};
};

} // namespace

TEST(ProxyConfig, NoProxyMatchesOnLabelsAddressesAndRanges) {
    struct Case {
        const char* host;
        const char* noProxy;
        bool bypass;
    } cases[] = {
        {"example.com", "*", true},
        {"example.com", "example.com", true},
        {"a.example.com", "example.com", true},
        {"a.example.com", ".example.com", true},
        {"EXAMPLE.com", "example.COM", true},
        {"badexample.com", "example.com", false},
        {"example.com.evil", "example.com", false},
        {"example.com", "other.org, example.com", true},
        {"example.com", "other.org,,  example.com", true},
        {"example.com", "", false},
        {"example.com", ".", false},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"11.1.2.3", "10.0.0.0/8", false},
        {"192.168.1.77", "192.168.1.64/26", true},
        {"192.168.1.128", "192.168.1.64/26", false},
        {"1.2.3.4", "0.0.0.0/0", true},
        {"1.2.3.4", "1.2.3.4", true},
        {"1.2.3.4", "2.3.4", false}, // an address has no labels to go below
        {"1.2.3.4", "1.2.3.0/33", false},
        {"example.com", "10.0.0.0/8", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BypassesProxy(c.host, c.noProxy), c.bypass) << c.host << " / " << c.noProxy;
    }
}

TEST(ProxyConfig, ProxyUrlsAndTheChoice) {
    struct Case {
        const char* text;
        UFResult result;
        const char* user;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"http://proxy:3128", UF_OK, "", "proxy", 3128},
        {"http://u:p%40w@proxy:3128/", UF_OK, "u:p%40w", "proxy", 3128},
        {"proxy.example:8080", UF_OK, "", "proxy.example", 8080},
        {"HTTP://proxy", UF_OK, "", "proxy", 1080},
        {"https://proxy:443", UF_NOT_SUPPORTED, "", "", 1080},
        {"socks5://proxy:1080", UF_NOT_SUPPORTED, "", "", 1080},
        {"http://:3128", UF_INVALID_PARAM, "", "", 1080},
        {"http://proxy:0", UF_INVALID_PARAM, "", "", 1080},
        {"http://proxy:70000", UF_INVALID_PARAM, "", "", 1080},
        {"http://proxy:12ab", UF_INVALID_PARAM, "", "", 1080},
    };
    for (const Case& c : cases) {
        ProxyEndpoint e;
        EXPECT_EQ(ParseProxyUrl(c.text, &e), c.result) << c.text;
        EXPECT_EQ(e.user, c.user) << c.text;
        EXPECT_EQ(e.host, c.host) << c.text;
        EXPECT_EQ(e.port, c.port) << c.text;
    }
    const ProxySettings s{"http://p1:1", "http://p2:2", "direct.example"};
    EXPECT_EQ(ChooseProxy(s, false, "a.test"), "http://p1:1");
    EXPECT_EQ(ChooseProxy(s, true, "a.test"), "http://p2:2");
    EXPECT_EQ(ChooseProxy(s, true, "x.direct.example"), "");
    EXPECT_EQ(ChooseProxy(ProxySettings{}, false, "a.test"), "");
}

TEST(ProxyConfig, ConnectTexts) {
    char out[kMaxConnectAnswerBytes];
    size_t n = 0;
    ASSERT_EQ(BuildConnectRequest("origin.test", 443, "", out, sizeof(out), &n), UF_OK);
    EXPECT_EQ(std::string(out, n),
              "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\n");
    ASSERT_EQ(BuildConnectRequest("origin.test", 8443, "u:p%3Aw", out, sizeof(out), &n), UF_OK);
    EXPECT_EQ(std::string(out, n), "CONNECT origin.test:8443 HTTP/1.1\r\nHost: origin.test:8443\r\n"
                                   "Proxy-Authorization: Basic dTpwOnc=\r\n\r\n");
    EXPECT_EQ(BuildConnectRequest("origin.test", 443, "", out, 20, &n), UF_NO_SPACE);

    struct Case {
        std::string text;
        UFResult result;
        int status;
    } cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", UF_OK, 200},
        {"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", UF_OK,
         407},
        {"HTTP/1.1 200 OK\r\n", UF_PENDING, 0},
        {"HTTP/1.", UF_PENDING, 0},
        {"SSH-2.0-x\r\n\r\n", UF_FAIL, 0},
        {"HTTP/1.1 2x0 OK\r\n\r\n", UF_FAIL, 0},
        {"HTTP/2.0 200 OK\r\n\r\n", UF_FAIL, 0},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(kMaxConnectAnswerBytes, 'a'), UF_FAIL, 0},
    };
    for (const Case& c : cases) {
        // Every way of receiving it in two pieces gives the same answer once all of it is there.
        for (size_t cut = 0; cut <= c.text.size(); cut += 1 + c.text.size() / 17) {
            int status = -1;
            size_t head = 0;
            const UFResult partial = ParseConnectAnswer(c.text.data(), cut, &status, &head);
            if (c.result != UF_FAIL) {
                EXPECT_NE(partial, UF_FAIL) << c.text << " cut at " << cut;
            }
        }
        int status = -1;
        size_t head = 0;
        EXPECT_EQ(ParseConnectAnswer(c.text.data(), c.text.size(), &status, &head), c.result)
            << c.text;
        EXPECT_EQ(status, c.status) << c.text;
        if (c.result == UF_OK) {
            EXPECT_EQ(head, c.text.size());
        }
    }
}

TEST(Proxy, HttpGoesThroughTheProxyInAbsoluteFormWithItsCredentials) {
    const std::string body = PatternBytes(3 * 65536 + 11);
    HttpFixtureServer origin(
        [&](const FixtureRequest& r) { return HttpFixtureServer::ServeResource(r, body); });
    ASSERT_TRUE(origin.Start());
    ProxyFixture proxy("Basic dTpwQHc="); // u:p@w
    ASSERT_TRUE(proxy.Start());
    // The upper-case HTTP_PROXY is not taken for http (a CGI request header can set it).
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> env;
        bool proxied;
    } cases[] = {
        {"http_proxy", {{"http_proxy", proxy.Url("u:p%40w")}}, true},
        {"all_proxy", {{"ALL_PROXY", proxy.Url("u:p%40w")}}, true},
        {"HTTP_PROXY ignored", {{"HTTP_PROXY", proxy.Url("u:p%40w")}}, false},
        {"no_proxy", {{"http_proxy", proxy.Url("u:p%40w")}, {"no_proxy", "127.0.0.0/8"}}, false},
        {"https_proxy is for https", {{"https_proxy", proxy.Url("u:p%40w")}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyEnvironment env(c.env);
        const size_t headsBefore = proxy.Heads().size();
        const size_t requestsBefore = origin.RequestCount();
        UFResult code = UF_FAIL;
        const std::string got = Read(origin.Url("/p.bin"), {}, &code);
        ASSERT_EQ(code, UF_OK) << UFResultName(code);
        EXPECT_EQ(got, body);
        const std::vector<std::string> heads = proxy.Heads();
        EXPECT_EQ(heads.size() > headsBefore, c.proxied);
        for (size_t i = headsBefore; i < heads.size(); ++i) {
            EXPECT_EQ(heads[i].rfind("GET " + origin.Url("/p.bin") + " HTTP/1.", 0), 0u)
                << heads[i];
            EXPECT_NE(heads[i].find("\r\nProxy-Authorization: Basic dTpwQHc=\r\n"),
                      std::string::npos)
                << heads[i];
        }
        // A request that goes direct never carries the proxy's credentials; ranges pass
        // through the proxy.
        // (The fixture relays later requests of a proxied connection as they are, so only the
        // direct ones are looked at.)
        const std::vector<FixtureRequest> requests = origin.Requests();
        for (size_t i = requestsBefore; i < requests.size() && !c.proxied; ++i) {
            EXPECT_EQ(requests[i].Header("Proxy-Authorization"), "");
        }
        EXPECT_TRUE(requests.size() > requestsBefore && requests[requestsBefore].hasRange);
    }
    // The option replaces the environment: "" goes direct even with http_proxy set.
    ProxyEnvironment env({{"http_proxy", proxy.Url("u:p%40w")}});
    const size_t headsBefore = proxy.Heads().size();
    TransferOptions direct;
    direct.proxy = "";
    UFResult code = UF_FAIL;
    EXPECT_EQ(Read(origin.Url("/p.bin"), direct, &code), body);
    EXPECT_EQ(proxy.Heads().size(), headsBefore);
}

// A proxy that wants credentials answers a plain http request itself: 407 is its own code (never
// retried, never taken for the origin's answer), and the request does not reach the origin.
TEST(Proxy, Http407FromTheProxyIsItsOwnCodeAndNeverReachesTheOrigin) {
    const std::string body = PatternBytes(65536);
    HttpFixtureServer origin(
        [&](const FixtureRequest& r) { return HttpFixtureServer::ServeResource(r, body); });
    ASSERT_TRUE(origin.Start());
    ProxyFixture proxy("Basic dTpw"); // u:p
    ASSERT_TRUE(proxy.Start());
    struct Case {
        const char* name;
        std::string user; // in the proxy URL
    } cases[] = {{"no credentials", ""}, {"wrong credentials", "u:wrong"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t headsBefore = proxy.Heads().size();
        TransferOptions o;
        const std::string proxyUrl = proxy.Url(c.user);
        o.proxy = proxyUrl.c_str();
        TransferStreamPtr s(TransferStream::Create(origin.Url("/p.bin").c_str(), nullptr, &o));
        ASSERT_TRUE(s);
        std::vector<char> buffer(4096);
        uint32_t n = static_cast<uint32_t>(buffer.size());
        EXPECT_NE(s->Read(buffer.data(), &n, true), UF_OK);
        EXPECT_EQ(s->ErrorCode(), UF_PROXY_AUTH_REQUIRED) << UFResultName(s->ErrorCode());
        const std::string text = s->ErrorText();
        EXPECT_NE(text.find("407"), std::string::npos) << text;
        EXPECT_NE(text.find("127.0.0.1:" + std::to_string(proxy.Port())), std::string::npos)
            << text;
        // Asked once: a refusal is not tried again, nor in the sequential fall-back.
        EXPECT_EQ(proxy.Heads().size(), headsBefore + 1);
    }
    EXPECT_EQ(origin.RequestCount(), 0u);
}

TEST(Proxy, HttpsTunnelsThroughConnectAnd407IsItsOwnCode) {
    TestCertificates certs;
    ASSERT_TRUE(certs.Make()) << certs.Error();
    setenv("SSL_CERT_FILE", certs.CaFile().c_str(), 1);
    NginxOptions options;
    options.tls.push_back({certs.Certificate("good"), certs.Key("good")});
    NginxFixture nginx(options);
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    ASSERT_TRUE(nginx.WritePatternFile("t.bin", 2 * 1024 * 1024));
    ProxyFixture proxy("Basic dTpw"); // u:p
    ASSERT_TRUE(proxy.Start());
    const std::string url = nginx.TlsUrl(0, "/t.bin");

    TransferOptions withCredentials;
    const std::string proxyUrl = proxy.Url("u:p");
    withCredentials.proxy = proxyUrl.c_str();
    UFResult code = UF_FAIL;
    const std::string got = Read(url, withCredentials, &code);
    ASSERT_EQ(code, UF_OK) << UFResultName(code);
    ASSERT_EQ(got.size(), 2u * 1024 * 1024);
    EXPECT_EQ(FirstPatternMismatch(reinterpret_cast<const uint8_t*>(got.data()), 0, got.size()),
              got.size());
    const std::vector<std::string> heads = proxy.Heads();
    ASSERT_FALSE(heads.empty());
    // The name goes to the proxy unresolved.
    const std::string connect =
        "CONNECT localhost:" + std::to_string(nginx.TlsPort(0)) + " HTTP/1.1";
    for (const std::string& h : heads) {
        EXPECT_EQ(h.rfind(connect, 0), 0u) << h;
    }

    TransferOptions without;
    const std::string bare = proxy.Url();
    without.proxy = bare.c_str();
    EXPECT_TRUE(Read(url, without, &code).empty());
    EXPECT_EQ(code, UF_PROXY_AUTH_REQUIRED) << UFResultName(code);
}
