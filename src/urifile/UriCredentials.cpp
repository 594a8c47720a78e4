#include "urifile/UriCredentials.h"

#include "http/HttpUrl.h"
#include "urifile/UriFileParams.h"

#include <cstring>

namespace {

// A user name or password that can stand in the user part of a URL: bounded, no '@' or '/' (the
// URL parser ends the user part at the first '@' before the first '/'), no control characters.
// A user name holds no ':' (Basic authentication splits name and password at the first one).
bool UsableCredential(const std::string& text, bool isUser) {
    if (text.size() > kMaxCredentialBytes)
        return false;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '@' || c == '/' || (isUser && c == ':'))
            return false;
    }
    return true;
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
    static constexpr char kScheme[] = "http://";
    static constexpr size_t kSchemeLength = sizeof(kScheme) - 1;
    const char* host = parsed.host.data();
    const size_t hostLength = std::strlen(host);
    const size_t total = kSchemeLength + user.size() + 1 + password.size() + 1 + hostLength;
    if (total >= capacity)
        return UF_INVALID_PARAM;
    // Built in a separate buffer first: `host` points into `url`.
    std::string built;
    built.reserve(total);
    built.append(kScheme, kSchemeLength).append(user).append(1, ':').append(password);
    built.append(1, '@').append(host, hostLength);
    std::memcpy(url, built.c_str(), total + 1);
    return UF_OK;
}
