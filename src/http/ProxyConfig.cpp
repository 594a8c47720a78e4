/*
 * Decides whether a request goes through an HTTP proxy, and builds and reads the texts of the
 * proxy's CONNECT exchange, all as operations on string views. ParseProxyUrl splits a proxy URL
 * into views of the caller's text. ChooseProxy picks the http or https setting and asks
 * BypassesProxy, which splits the no-proxy list and tests each entry with MatchesEntry.
 * BuildConnectRequest writes the CONNECT head, and ParseConnectAnswer is fed the growing received
 * bytes until it reports the status and the head length.
 */
#include "http/ProxyConfig.h"

#include "http/Base64.h"
#include "http/HttpRequest.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>

namespace kvhttp {

namespace {

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool ParseIpv4(std::string_view text, uint32_t* out) {
    char buffer[16];
    if (text.empty() || text.size() >= sizeof(buffer)) {
        return false;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    in_addr a{};
    if (inet_pton(AF_INET, buffer, &a) != 1) {
        return false;
    }
    *out = ntohl(a.s_addr);
    return true;
}

bool MatchesEntry(std::string_view host, std::string_view entry) {
    if (entry == "*") {
        return true;
    }
    const size_t slash = entry.find('/');
    if (slash != std::string_view::npos) {
        uint32_t network = 0, address = 0;
        int bits = 0;
        const std::string_view length = entry.substr(slash + 1);
        if (length.empty() || length.size() > 2) {
            return false;
        }
        for (char c : length) {
            if (c < '0' || c > '9') {
                return false;
            }
            bits = bits * 10 + (c - '0');
        }
        if (bits > 32 || !ParseIpv4(entry.substr(0, slash), &network) ||
            !ParseIpv4(host, &address)) {
            return false;
        }
        const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
        return (network & mask) == (address & mask);
    }
    if (!entry.empty() && entry[0] == '.') {
        entry.remove_prefix(1);
    }
    if (entry.empty()) {
        return false;
    }
    if (EqualNoCase(host, entry)) {
        return true;
    }
    // Below the entry on a label boundary; an address literal has no labels to go below.
    uint32_t ignored = 0;
    // For entry "example.com" (11 characters) and host "a.example.com" (13), host[1] is the dot,
    // so it matches; "badexample.com" has 'd' there and does not.
    return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
           EqualNoCase(host.substr(host.size() - entry.size()), entry) &&
           !ParseIpv4(host, &ignored);
}

} // namespace

UFResult ParseProxyUrl(std::string_view text, ProxyEndpoint* result) {
    *result = ProxyEndpoint{};
    ProxyEndpoint parsed;
    ProxyEndpoint* out = &parsed;
    const size_t scheme = text.find("://");
    if (scheme != std::string_view::npos) {
        if (!EqualNoCase(text.substr(0, scheme), "http")) {
            return UF_NOT_SUPPORTED;
        }
        text.remove_prefix(scheme + 3);
    }
    const size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        text = text.substr(0, slash);
    }
    const size_t at = text.rfind('@');
    if (at != std::string_view::npos) {
        out->user = text.substr(0, at);
        text.remove_prefix(at + 1);
    }
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        const std::string_view digits = text.substr(colon + 1);
        uint32_t port = 0;
        if (digits.empty() || digits.size() > 5) {
            return UF_INVALID_PARAM;
        }
        for (char c : digits) {
            if (c < '0' || c > '9') {
                return UF_INVALID_PARAM;
            }
            port = port * 10 + static_cast<uint32_t>(c - '0');
        }
        if (port == 0 || port > 65535) {
            return UF_INVALID_PARAM;
        }
        out->port = static_cast<uint16_t>(port);
        text = text.substr(0, colon);
    }
    if (text.empty() || text.size() > 511) {
        return UF_INVALID_PARAM;
    }
    out->host = text;
    *result = parsed;
    return UF_OK;
}

bool BypassesProxy(std::string_view host, std::string_view noProxy) {
    size_t pos = 0;
    while (pos < noProxy.size()) {
        // Commas and spaces both split, so "a, b" yields "a", an empty piece and "b"; the end >
        // pos test skips the empty piece.
        size_t end = noProxy.find_first_of(", ", pos);
        if (end == std::string_view::npos) {
            end = noProxy.size();
        }
        if (end > pos && MatchesEntry(host, noProxy.substr(pos, end - pos))) {
            return true;
        }
        pos = end + 1;
    }
    return false;
}

std::string_view ChooseProxy(const ProxySettings& settings, bool tls, std::string_view host) {
    const std::string_view proxy = tls ? settings.https : settings.http;
    if (proxy.empty() || BypassesProxy(host, settings.noProxy)) {
        return {};
    }
    return proxy;
}

UFResult BuildConnectRequest(std::string_view host, uint16_t port, std::string_view user, char* out,
                             size_t capacity, size_t* written) {
    *written = 0;
    std::string text;
    text.reserve(256);
    // place is "host:port", such as "example.com:443", and is used both as the request target and
    // as the Host value.
    const std::string place = std::string(host) + ":" + std::to_string(port);
    text += "CONNECT " + place + " HTTP/1.1\r\nHost: " + place + "\r\n";
    if (!user.empty()) {
        if (user.size() > kRequestBufferBytes) {
            return UF_NO_SPACE;
        }
        char decoded[kRequestBufferBytes];
        const size_t n = DecodeUserPart(user.data(), user.size(), decoded);
        char encoded[kRequestBufferBytes * 2];
        if (Base64EncodedLength(n) > sizeof(encoded)) {
            return UF_NO_SPACE;
        }
        const size_t e = Base64Encode(decoded, n, encoded, sizeof(encoded));
        text += "Proxy-Authorization: Basic " + std::string(encoded, e) + "\r\n";
    }
    text += "\r\n";
    // Nothing is copied to `out` unless the whole head fits, and no NUL terminator is added;
    // *written stays 0 on every failure.
    if (text.size() > capacity) {
        return UF_NO_SPACE;
    }
    std::memcpy(out, text.data(), text.size());
    *written = text.size();
    return UF_OK;
}

UFResult ParseConnectAnswer(const char* data, size_t length, int* status, size_t* headLength) {
    *status = 0;
    *headLength = 0;
    const std::string_view text(data,
                                length < kMaxConnectAnswerBytes ? length : kMaxConnectAnswerBytes);
    // "HTTP/1.x NNN" must open the answer; it is checked as soon as its bytes are there.
    static constexpr std::string_view kPrefix = "HTTP/1.";
    const size_t have = std::min(text.size(), kPrefix.size());
    if (text.substr(0, have) != kPrefix.substr(0, have)) {
        return UF_FAIL;
    }
    // Indices 7 to 11 hold the minor version digit, the space and the three-digit code; "HTTP/1.1
    // 200" is exactly 12 bytes.
    if (text.size() >= 12) {
        if ((text[7] != '0' && text[7] != '1') || text[8] != ' ') {
            return UF_FAIL;
        }
        int code = 0;
        for (size_t i = 9; i < 12; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return UF_FAIL;
            }
            code = code * 10 + (text[i] - '0');
        }
        if (code < 100) {
            return UF_FAIL;
        }
        *status = code;
    }
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        *status = 0;
        // The status is withheld until the head is complete. Without the empty line, a caller that
        // already holds the limit fails; otherwise it reads more and calls again with all bytes so
        // far.
        return length >= kMaxConnectAnswerBytes ? UF_FAIL : UF_PENDING;
    }
    // An empty line before byte 12 means the head ended before a full status line.
    if (end < 12) {
        *status = 0;
        return UF_FAIL;
    }
    *headLength = end + 4;
    return UF_OK;
}

} // namespace kvhttp
