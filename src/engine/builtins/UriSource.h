// UriSource: what the built-in "UriFile" plug-in opens each connection of a download with, read
// from its options by the plug-in before any connection starts and unchanged afterwards: the
// address ("uri"), "ReferrerURL", "UserAgent", "Cookies", the credentials ("Login", "Password")
// and the proxy options ("Proxy", "NoProxy": when present they replace the proxy environment
// variables, "Proxy" empty: direct).
#pragma once

#include "urifile/UriFileParams.h"

#include <cstdint>
#include <string>

struct UriSource {
    std::u16string uri, referrer, userAgent, cookies, login, password;
    std::u16string proxy, noProxy;
    bool hasProxy = false, hasNoProxy = false;

    // The open parameters every connection uses (one connection each, ranges allowed); the
    // strings belong to this object and `ifRange`.
    UriFileParams Params(const std::u16string& ifRange) const;
    // The credentials callback of an open (CredentialsCallback); `context` is the UriSource.
    static int32_t Credentials(void* context, std::string* user, std::string* password);
};
