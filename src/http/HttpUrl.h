// Splitting an "http://" URL into user part, host, port and request target.
#pragma once

#include "http/UriFileResult.h"

#include <cstdint>
#include <string_view>

namespace KorvoNet {

constexpr uint16_t kHttpDefaultPort = 80;
constexpr uint16_t kHttpsDefaultPort = 443;

// The parts of an "http://" URL. Every view points into the parsed text, which must outlive them;
// nothing is copied.
struct HttpUrl {
    std::string_view user; // between "http://" and "@" ("name:password"), empty when none
    std::string_view host; // host name or dotted address; never empty after a successful parse
    uint16_t port = kHttpDefaultPort;
    std::string_view target; // from the first "/" after host and port to the end; may be empty
    bool tls = false;        // "https://": TLS on the connection, default port 443
};

// Parses `text` (case-sensitive scheme "http://", or "https://" with tls set and port 443 as the
// default):
//  - the user part ends at the first "@" that comes before the first "/" after the scheme; an "@"
//    in the path does not make a user part;
//  - the host runs to the first "/" or ":" (or the end); an empty host is rejected;
//  - a ":" after the host is followed by decimal digits, the port. The digits may run to the end of
//    the text ("http://h:8080" is port 8080 with an empty target). No digits at all keeps the
//    scheme's default port.
//    A port of 0 or above 65535 is rejected. After the digits the parser skips to the next "/" or
//    ":" (or the end);
//  - the target is the rest of the text.
// Returns UF_OK, or UF_INVALID_PARAM (with `*out` reset to defaults) when `text` is null, does not
// start with "http://" or "https://", has an empty host or an invalid port.
UFResult ParseHttpUrl(std::string_view text, HttpUrl* out);
UFResult ParseHttpUrl(const char* text, HttpUrl* out);

} // namespace KorvoNet
