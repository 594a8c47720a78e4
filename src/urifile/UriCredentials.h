// Putting a user name and password into an HTTP URL's user part, as the transfer stream sends
// them (Basic authentication from the URL). Shared by the URI file kinds that answer a 401.
#pragma once

#include "http/UriFileResult.h"

#include <cstddef>
#include <string>

// Rewrites `url` (NUL-terminated, in a buffer of `capacity` bytes) to "http://" + user + ":" +
// password + "@" + the URL from its host onward, the user name and password percent-encoded; any
// user part it had is dropped.
// UF_INVALID_PARAM for credentials that cannot stand in a URL (see CredentialsCallback) or a
// result that does not fit; UF_FAIL when the URL does not parse.
UFResult AddCredentialsToUrl(char* url, size_t capacity, const std::string& user,
                             const std::string& password);
