/*
 * Builds each connection's open parameters from the source's stored strings, and converts the
 * stored login and password to UTF-8 for an open's credentials callback.
 */
#include "engine/builtins/UriSource.h"

#include "os/TextConvert.h"

int32_t UriSource::Credentials(void* context, std::string* user, std::string* password) {
    if (context == nullptr) {
        return 6;
    }
    const auto* self = static_cast<const UriSource*>(context);
    *user = kvpm::ToUtf8(self->login);
    *password = kvpm::ToUtf8(self->password);
    return 0;
}

// The open parameters every lane uses; the strings belong to this object.
UriFileParams UriSource::Params(const std::u16string& ifRange) const {
    UriFileParams params;
    // The pointers point into this object's strings and `ifRange`, so the parameters stay valid
    // only while both live.
    params.uri = uri.c_str();
    params.referer = referrer.empty() ? nullptr : referrer.c_str();
    params.userAgent = userAgent.empty() ? nullptr : userAgent.c_str();
    params.cookie = cookies.empty() ? nullptr : cookies.c_str();
    params.ifRange = ifRange.empty() ? nullptr : ifRange.c_str();
    // With hasProxy set, an empty proxy string is passed as is, not as null.
    params.proxy = hasProxy ? proxy.c_str() : nullptr;
    params.noProxy = hasNoProxy ? noProxy.c_str() : nullptr;
    params.connections = 1;
    params.sequentialOnly = 0;
    return params;
}
