#include "http/HttpUrl.h"

namespace KorvoNet {
namespace {
constexpr std::string_view kHttpScheme = "http://";
constexpr std::string_view kHttpsScheme = "https://";
} // namespace

UFResult ParseHttpUrl(std::string_view text, HttpUrl* out) {
    if (out == nullptr) {
        return UF_INVALID_PARAM;
    }
    *out = HttpUrl{};
    const bool tls = text.substr(0, kHttpsScheme.size()) == kHttpsScheme;
    if (!tls && text.substr(0, kHttpScheme.size()) != kHttpScheme) {
        return UF_INVALID_PARAM;
    }
    const std::string_view rest = text.substr(tls ? kHttpsScheme.size() : kHttpScheme.size());

    // The user part may only come before the path: an "@" in the path is an ordinary character.
    const size_t firstSlash = rest.find('/');
    const size_t at = rest.substr(0, firstSlash).find('@');
    size_t hostStart = 0;
    std::string_view user;
    if (at != std::string_view::npos) {
        user = rest.substr(0, at);
        hostStart = at + 1;
    }

    size_t pos = rest.find_first_of("/:", hostStart);
    if (pos == std::string_view::npos) {
        pos = rest.size();
    }
    const std::string_view host = rest.substr(hostStart, pos - hostStart);
    if (host.empty()) {
        return UF_INVALID_PARAM;
    }

    uint16_t port = tls ? kHttpsDefaultPort : kHttpDefaultPort;
    if (pos < rest.size() && rest[pos] == ':') {
        ++pos;
        uint32_t value = 0;
        size_t digits = 0;
        while (pos < rest.size() && rest[pos] >= '0' && rest[pos] <= '9') {
            value = value * 10 + static_cast<uint32_t>(rest[pos] - '0');
            // Checked on every digit, so value stays well within uint32_t and "70000" is refused
            // as soon as it passes 65535.
            if (value > 65535) {
                return UF_INVALID_PARAM;
            }
            ++pos;
            ++digits;
        }
        // A colon with no digits, as in "h:/x", keeps the scheme's default port.
        if (digits > 0) {
            if (value == 0) {
                return UF_INVALID_PARAM;
            }
            port = static_cast<uint16_t>(value);
        }
        pos = rest.find_first_of("/:", pos);
        if (pos == std::string_view::npos) {
            pos = rest.size();
        }
    }

    out->user = user;
    out->host = host;
    out->port = port;
    out->target = rest.substr(pos);
    out->tls = tls;
    return UF_OK;
}

UFResult ParseHttpUrl(const char* text, HttpUrl* out) {
    if (text == nullptr) {
        if (out != nullptr) {
            *out = HttpUrl{};
        }
        return UF_INVALID_PARAM;
    }
    return ParseHttpUrl(std::string_view(text), out);
}

} // namespace KorvoNet
