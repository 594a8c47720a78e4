// Which proxy a request goes through, and the texts of the proxy's CONNECT exchange. Pure
// functions over views: nothing here reads the environment or touches a socket.
//
// Settings follow what curl users already set: "http_proxy" (lower case only: "HTTP_PROXY" can be
// set by a CGI request header) for http, "https_proxy" / "HTTPS_PROXY" for https, "all_proxy" /
// "ALL_PROXY" for either when its own is unset, and "no_proxy" / "NO_PROXY" for the hosts that go
// direct. A transfer's own proxy option replaces all of them.
#pragma once

#include "http/UriFileResult.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvhttp {

struct ProxySettings {
    std::string_view http;    // proxy URL for http://, empty for none
    std::string_view https;   // proxy URL for https://, empty for none
    std::string_view noProxy; // comma-separated bypass list
};

// A proxy URL split: "[http://][user[:password]@]host[:port][/]", default port 1080. The user part
// keeps its "%XX" escapes.
struct ProxyEndpoint {
    std::string_view user;
    std::string_view host;
    uint16_t port = 1080;
};

// UF_OK; UF_NOT_SUPPORTED for a scheme other than http:// (https://, socks5://, ...);
// UF_INVALID_PARAM for an empty host or a bad port.
UFResult ParseProxyUrl(std::string_view text, ProxyEndpoint* out);

// Whether `host` (a name or an IPv4 literal, any case) goes direct under `noProxy`: "*" matches
// everything; a name matches itself and names below it on a label boundary ("example.com" and
// ".example.com" match "a.example.com", never "badexample.com"); an IPv4 address or CIDR range
// ("10.0.0.0/8") matches addresses inside it. Entries are separated by commas and spaces.
bool BypassesProxy(std::string_view host, std::string_view noProxy);

// The proxy for a request to `host` (over TLS when `tls`), or an empty view to go direct.
std::string_view ChooseProxy(const ProxySettings& settings, bool tls, std::string_view host);

// The CONNECT request for host:port, with "Proxy-Authorization: Basic" from `user` ("name:pass",
// "%XX" escapes decoded) when it is not empty. UF_NO_SPACE when it does not fit.
UFResult BuildConnectRequest(std::string_view host, uint16_t port, std::string_view user, char* out,
                             size_t capacity, size_t* written);

// Longest CONNECT answer head taken.
constexpr size_t kMaxConnectAnswerBytes = 2048;

// Parses the proxy's answer to CONNECT from the bytes received so far. UF_PENDING until the empty
// line ending the head arrived; UF_OK with *status and *headLength (bytes up to and including the
// empty line); UF_FAIL for a malformed status line or a head longer than kMaxConnectAnswerBytes.
UFResult ParseConnectAnswer(const char* data, size_t length, int* status, size_t* headLength);

} // namespace kvhttp
