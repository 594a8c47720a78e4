// Stream addresses, byte ranges, content types and access checks of `korvo serve`.
#include "ServeHttp.h"

#include "Sha256.h"
#include "UriNames.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <string_view>

namespace korvo::cli::serve {

namespace {

// Digits only, no sign, no overflow.
bool ParseNumber(std::string_view text, uint64_t& value) {
    // Rejects empty text, signs and any non-digit, as well as overflow. The check before
    // multiplying makes "18446744073709551616" fail, while "18446744073709551615" parses.
    if (text.empty()) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

// Strips only spaces and tabs.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Compares byte by byte through tolower in the C locale; bytes are cast to unsigned char so that
// negative chars stay valid arguments.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Media types by file-name extension.
struct MediaType {
    const char* extension;
    const char* type;
    // Decides whether BrowserMediaOf names a media element at all.
    bool browserPlays; // a browser's own <video>/<audio> plays it
};

const MediaType kTypes[] = {
    {"mp4", "video/mp4", true},
    {"m4v", "video/mp4", true},
    {"mkv", "video/x-matroska", false},
    {"webm", "video/webm", true},
    {"mov", "video/quicktime", false},
    {"avi", "video/x-msvideo", false},
    {"ts", "video/mp2t", false},
    {"m2ts", "video/mp2t", false},
    {"mpg", "video/mpeg", false},
    {"mpeg", "video/mpeg", false},
    {"ogv", "video/ogg", true},
    {"flv", "video/x-flv", false},
    {"wmv", "video/x-ms-wmv", false},
    {"3gp", "video/3gpp", false},
    {"mp3", "audio/mpeg", true},
    {"m4a", "audio/mp4", true},
    {"aac", "audio/aac", true},
    {"flac", "audio/flac", true},
    {"ogg", "audio/ogg", true},
    {"oga", "audio/ogg", true},
    {"opus", "audio/ogg", true},
    {"wav", "audio/wav", true},
    {"mka", "audio/x-matroska", false},
    {"wma", "audio/x-ms-wma", false},
    {"m3u8", "application/vnd.apple.mpegurl", false},
    {"srt", "application/x-subrip", false},
    {"vtt", "text/vtt", false},
    {"iso", "application/x-iso9660-image", false},
};

// The entry of `name`'s extension (any case); null for none.
const MediaType* FindMediaType(const std::string& name) {
    // The extension is taken after the last dot, so "a.tar.mp4" finds mp4, ".mp4" finds mp4, and
    // "movie." or "movie" find nothing.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 >= name.size()) {
        return nullptr;
    }
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    for (const MediaType& t : kTypes) {
        if (EqualNoCase(extension, t.extension)) {
            return &t;
        }
    }
    return nullptr;
}

} // namespace

// Gives the first 16 hex digits (64 bits) of the SHA-256 of the URI's bytes. The same URI always
// yields the same id, so lookups depend only on this id and never on the name part of the path.
std::string StreamId(const std::string& uri) {
    Sha256 digest;
    digest.Update(uri.data(), uri.size());
    return digest.FinishHex().substr(0, 16);
}

std::string StreamPath(const std::string& uri) {
    return "/stream/" + StreamId(uri) + "/" + PercentEncode(NameOfUri(uri));
}

// Requires exactly 16 hex digits followed by a non-empty name segment.
// "/stream/0123456789abcdef/x.mp4" yields the id, while "/stream/0123456789abcdef/" yields an
// empty string.
std::string StreamIdOfPath(const std::string& path) {
    static const std::string_view kPrefix = "/stream/";
    if (path.compare(0, kPrefix.size(), kPrefix) != 0) {
        return {};
    }
    const size_t slash = path.find('/', kPrefix.size());
    if (slash == std::string::npos || slash + 1 >= path.size()) {
        return {};
    }
    std::string id = path.substr(kPrefix.size(), slash - kPrefix.size());
    for (char c : id) {
        if (HexDigitValue(c) < 0) {
            return {};
        }
    }
    return id.size() == 16 ? id : std::string();
}

// Handles a single byte range only. A malformed header, a unit other than bytes, or a list of
// ranges falls back to Whole, which serves the entire file. With size 1000: "bytes=-200" gives
// 800..999, "bytes=-5000" gives 0..999, "bytes=500-2000" gives 500..999, "bytes=1000-" is
// Unsatisfiable, and "bytes=5-3" gives Whole.
RangeAnswer ParseRange(const char* header, uint64_t size, ByteRange& range) {
    if (header == nullptr) {
        return RangeAnswer::Whole;
    }
    std::string_view text = Trim(header);
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos || !EqualNoCase(Trim(text.substr(0, equals)), "bytes")) {
        return RangeAnswer::Whole;
    }
    text = Trim(text.substr(equals + 1));
    const size_t dash = text.find('-');
    if (text.find(',') != std::string_view::npos || dash == std::string_view::npos) {
        return RangeAnswer::Whole;
    }
    const std::string_view from = Trim(text.substr(0, dash));
    const std::string_view to = Trim(text.substr(dash + 1));
    uint64_t a = 0;
    uint64_t b = 0;
    if (from.empty()) {
        // The last n bytes; all of them when the file is shorter.
        if (!ParseNumber(to, b)) {
            return RangeAnswer::Whole;
        }
        // A suffix of zero bytes, or any suffix of an empty file, cannot be satisfied.
        if (b == 0 || size == 0) {
            return RangeAnswer::Unsatisfiable;
        }
        range.first = b >= size ? 0 : size - b;
        range.last = size - 1;
        return RangeAnswer::Partial;
    }
    if (!ParseNumber(from, a) || (!to.empty() && (!ParseNumber(to, b) || b < a))) {
        return RangeAnswer::Whole;
    }
    if (a >= size) {
        return RangeAnswer::Unsatisfiable;
    }
    range.first = a;
    range.last = to.empty() || b >= size ? size - 1 : b;
    return RangeAnswer::Partial;
}

const char* ContentTypeOf(const std::string& name) {
    const MediaType* t = FindMediaType(name);
    return t != nullptr ? t->type : "application/octet-stream";
}

// `id` is cleared first and set only when a route is recognized. A trailing slash after the id, or
// any unknown action, gives None.
ApiRoute RouteOfApiPath(const std::string& path, std::string& id) {
    id.clear();
    if (path == "/api/downloads") {
        return ApiRoute::List;
    }
    if (path == "/api/cache") {
        return ApiRoute::Cache;
    }
    if (path == "/api/cache/clear") {
        return ApiRoute::Clear;
    }
    if (path == "/api/open") {
        return ApiRoute::Open;
    }
    static const std::string_view kPrefix = "/api/downloads/";
    if (path.compare(0, kPrefix.size(), kPrefix) != 0) {
        return ApiRoute::None;
    }
    const std::string_view rest = std::string_view(path).substr(kPrefix.size());
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (name.size() != 16) {
        return ApiRoute::None;
    }
    for (char c : name) {
        if (HexDigitValue(c) < 0) {
            return ApiRoute::None;
        }
    }
    ApiRoute route = ApiRoute::None;
    if (slash == std::string_view::npos) {
        route = ApiRoute::One;
    } else if (rest.substr(slash) == "/pause") {
        route = ApiRoute::Pause;
    } else if (rest.substr(slash) == "/resume") {
        route = ApiRoute::Resume;
    } else if (rest.substr(slash) == "/remove") {
        route = ApiRoute::Remove;
    }
    if (route != ApiRoute::None) {
        id = name;
    }
    return route;
}

// These are the routes that change state; the List, One and Cache routes only read.
bool ChangesState(ApiRoute route) {
    return route == ApiRoute::Open || route == ApiRoute::Pause || route == ApiRoute::Resume ||
           route == ApiRoute::Remove || route == ApiRoute::Clear;
}

// Decodes a URL-encoded form body. A '+' becomes a space before percent-decoding, so "%2B" stays a
// plus. The first pair whose decoded name matches wins. A missing key, or a key given without '=',
// yields an empty string.
std::string FormValue(const std::string& body, const std::string& key) {
    std::string_view rest = body;
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const size_t equals = pair.find('=');
        std::string name(pair.substr(0, equals));
        std::replace(name.begin(), name.end(), '+', ' ');
        if (PercentDecode(name) != key) {
            continue;
        }
        std::string value(equals == std::string_view::npos ? std::string_view()
                                                           : pair.substr(equals + 1));
        std::replace(value.begin(), value.end(), '+', ' ');
        return PercentDecode(value);
    }
    return {};
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

// Returns "video" or "audio" from the type's prefix, and only for types a browser plays natively;
// any other name gets an empty string.
const char* BrowserMediaOf(const std::string& name) {
    const MediaType* t = FindMediaType(name);
    if (t == nullptr || !t->browserPlays) {
        return "";
    }
    return std::string_view(t->type).substr(0, 6) == "video/" ? "video" : "audio";
}

// True for any dotted 127.x.x.x address. "localhost" does not parse, which is why ParseListen
// rewrites it first.
bool IsLoopback(const std::string& address) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1 &&
           (ntohl(parsed.s_addr) >> 24) == 127;
}

bool HostAllowed(const char* host, const Listening& listening) {
    if (host == nullptr) {
        return false;
    }
    std::string port(1, ':');
    port += std::to_string(listening.port);
    const std::string_view given = Trim(host);
    if (listening.address == "0.0.0.0") {
        return given.size() > port.size() && given.substr(given.size() - port.size()) == port;
    }
    std::string own = listening.address;
    own += port;
    std::string local = "localhost";
    local += port;
    return given == own || EqualNoCase(given, local);
}

bool OriginAllowed(const char* origin, const char* host) {
    if (origin == nullptr) {
        return true;
    }
    return host != nullptr && Trim(origin) == "http://" + std::string(Trim(host));
}

// An empty configured token accepts everything. The loop visits every byte of the token whatever
// differs, with a length mismatch also setting `differ`, so its running time depends on the
// token's length rather than on where the first difference lies.
bool TokenMatches(const std::string& token, const char* given) {
    if (token.empty()) {
        return true;
    }
    if (given == nullptr) {
        return false;
    }
    const size_t length = std::strlen(given);
    unsigned char differ = length == token.size() ? 0 : 1;
    for (size_t i = 0; i < token.size(); ++i) {
        differ |= static_cast<unsigned char>(token[i] ^ (i < length ? given[i] : 0));
    }
    return differ == 0;
}

} // namespace korvo::cli::serve
