#include "urifile/UriCredentials.h"

#include "http/HttpUrl.h"
#include "urifile/UriFileParams.h"

#include <cstring>

namespace {

// A user name or password that can be used: bounded, no control characters, and a user name
// without ':' (Basic authentication splits name and password at the first one).
bool UsableCredential(const std::string& text, bool isUser) {
    if (text.size() > kMaxCredentialBytes)
        return false;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || (isUser && c == ':'))
            return false;
    }
    return true;
}

// Appends `text` as it may stand in a URL's user part: letters, digits and "-._~" as they are,
// every other byte as "%XX" (so "@", "/", ":" and "%" cannot end or split the part). The escapes
// are undone when the request's Authorization header is built.
void AppendEscaped(const std::string& text, std::string* out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out->push_back(static_cast<char>(c));
        } else {
            out->push_back('%');
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
        }
    }
}

} // namespace

UFResult AddCredentialsToUrl(char* url, size_t capacity, const std::string& user,
                             const std::string& password) {
    if (!UsableCredential(user, true) || !UsableCredential(password, false))
        return UF_INVALID_PARAM;
    // Only HTTP answers 401; the URL parses or the stream could not have been made.
    KorvoNet::HttpUrl parsed;
    if (KorvoNet::ParseHttpUrl(url, &parsed) != UF_OK)
        return UF_FAIL;
    // Built in a separate buffer first: the host points into `url`.
    std::string built(parsed.tls ? "https://" : "http://");
    AppendEscaped(user, &built);
    built.push_back(':');
    AppendEscaped(password, &built);
    built.push_back('@');
    built.append(parsed.host.data());
    if (built.size() >= capacity)
        return UF_INVALID_PARAM;
    std::memcpy(url, built.c_str(), built.size() + 1);
    return UF_OK;
}
