// The HTTP rules of `korvo serve` that need no server: stream addresses, byte ranges, content
// types and the checks that keep other sites and other hosts out.
#pragma once

#include "UriNames.h"

#include <cstdint>
#include <string>

namespace korvo::cli::serve {

// ---- Stream addresses ----------------------------------------------------------------------
// The name helpers of every view, under the names the server's callers know them by.
using korvo::cli::NameOfUri;
using korvo::cli::PercentEncode;
// A short name of a download that stays the same for the same source address: the first 16
// hexadecimal digits of the SHA-256 of the URI.
std::string StreamId(const std::string& uri);
// "/stream/<id>/<name>" of a download of `uri`.
std::string StreamPath(const std::string& uri);
// The id of a request path "/stream/<id>/<anything>"; empty when the path is not of that form.
std::string StreamIdOfPath(const std::string& path);

// ---- Ranges --------------------------------------------------------------------------------
struct ByteRange {
    uint64_t first = 0;
    uint64_t last = 0; // inclusive
};
enum class RangeAnswer {
    Whole,        // 200 with the whole file
    Partial,      // 206 with `range`
    Unsatisfiable // 416
};
// The answer to a Range header (null when absent) for a file of `size` bytes. One range per
// request: "bytes=a-b", "bytes=a-" or "bytes=-n". A header that is malformed, of another unit,
// or that asks for several ranges is ignored (the whole file), as common servers do; a single
// range that starts at or past the end (or a suffix of 0 bytes) cannot be satisfied.
RangeAnswer ParseRange(const char* header, uint64_t size, ByteRange& range);

// ---- Content types -------------------------------------------------------------------------
// The media type a player expects for `name`'s extension (any case); application/octet-stream
// for one not known.
const char* ContentTypeOf(const std::string& name);

// ---- The page's API ------------------------------------------------------------------------
enum class ApiRoute {
    None,   // not a path of the API
    List,   // GET  /api/downloads
    One,    // GET  /api/downloads/<id>
    Cache,  // GET  /api/cache
    Open,   // POST /api/open
    Pause,  // POST /api/downloads/<id>/pause
    Resume, // POST /api/downloads/<id>/resume
    Remove, // POST /api/downloads/<id>/remove
    Clear,  // POST /api/cache/clear
};
// The route of a request path under /api/, with the download id it names (16 hexadecimal
// digits) in `id`; None for any other path, or one whose id is malformed.
ApiRoute RouteOfApiPath(const std::string& path, std::string& id);
// True for the routes that change something: they answer POST only, the others GET and HEAD.
bool ChangesState(ApiRoute route);
// The value of `key` in an application/x-www-form-urlencoded body ("+" is a space, %XX a byte);
// empty when absent.
std::string FormValue(const std::string& body, const std::string& key);
// `text` as a JSON string, quotes included; control characters as \u00XX.
std::string JsonString(const std::string& text);
// "video" or "audio" when a browser's own player takes a file of `name`'s type, else "".
const char* BrowserMediaOf(const std::string& name);

// ---- Access --------------------------------------------------------------------------------
// What the server listens on, for the checks below.
struct Listening {
    std::string address; // dotted IPv4, as bound ("127.0.0.1", "0.0.0.0")
    uint16_t port = 0;
};
// True when `host` (the Host header; null when absent) names the listening address and port, or
// localhost and the port. A server bound to every address (0.0.0.0) takes any host with its port:
// it always requires a token. A missing Host is refused (HTTP/1.1 requires it).
bool HostAllowed(const char* host, const Listening& listening);
// True when `origin` (the Origin header; null when absent) is absent or the server's own origin,
// "http://" + the Host header.
bool OriginAllowed(const char* origin, const char* host);
// True when `token` is empty (none required), or `given` equals it; compared in a time that does
// not depend on where they differ.
bool TokenMatches(const std::string& token, const char* given);
// True for an address of the loopback network (127.0.0.0/8).
bool IsLoopback(const std::string& address);

} // namespace korvo::cli::serve
