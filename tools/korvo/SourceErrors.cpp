// What went wrong with a download's source, for people. The service hands a client only the
// plug-in's error number, so the meaning of the built-in HTTP plug-in's numbers, of the torrent
// plug-in's and of the service's own causes (no plug-in could take the download) is kept here.
// Pure: nothing here calls the library.
#include "Korvo.h"

#include <cctype>
#include <string>

namespace korvo::cli {

namespace {

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) !=
                                    static_cast<unsigned char>(prefix[i])) {
            return false;
        }
    }
    return true;
}

// Whether the file-name part of `uri` (before any query or fragment) ends in ".torrent": the
// service hands such a source to the torrent plug-in.
bool TorrentAddress(const std::string& uri) {
    const std::string path = uri.substr(0, uri.find_first_of("?#"));
    const std::string name = path.substr(path.rfind('/') + 1);
    return name.size() > 8 && StartsWithNoCase(name.substr(name.size() - 8), ".torrent");
}

// The torrent plug-in's own numbers (plugins/torrent).
std::string TorrentErrorText(int32_t pluginError) {
    switch (pluginError) {
    case 301:
        return "no peer of the torrent could be reached within the time limit";
    case 302:
        return "a verified piece of the torrent could not be stored (disk full, or the "
               "download's file is gone)";
    case 303:
        return "the torrent plug-in cannot serve this torrent (unreadable, several files, v2 "
               "hashes only, or sizes other than the download's)";
    case 304:
        return "the torrent plug-in could not start its session";
    default:
        return {};
    }
}

} // namespace

std::string ServiceCauseText(int32_t cause, const std::string& pluginDirectory) {
    const std::string looked =
        " (looked in " +
        (pluginDirectory.empty() ? "the service's plug-in directory" : pluginDirectory) + ")";
    switch (cause) {
    case PYR_CAUSE_NO_PLUGIN:
        return "no plug-in for the kind of source its descriptor names" + looked;
    case PYR_CAUSE_NO_TORRENT_PLUGIN:
        return "no plug-in for \"torrent\" sources" + looked;
    case PYR_CAUSE_PLUGIN_REFUSED:
        return "the plug-in for this kind of source refused to start the download (the "
               "service's log says which)";
    case PYR_CAUSE_TORRENT_MULTI_FILE:
        return "the torrent holds several files; only single-file torrents are served";
    case PYR_CAUSE_TORRENT_V2_ONLY:
        return "the torrent has only v2 (SHA-256) piece hashes; only torrents with v1 hashes are "
               "served";
    case PYR_CAUSE_TORRENT_PIECE_LENGTH:
        return "the torrent's pieces cannot be the download's chunks (no piece length, pieces "
               "above 64 MiB, or too many of them)";
    default:
        return {};
    }
}

std::string SourceHost(const std::string& uri) {
    const bool tls = StartsWithNoCase(uri, "https://");
    if (!tls && !StartsWithNoCase(uri, "http://")) {
        return {};
    }
    const size_t start = uri.find("://") + 3;
    std::string authority = uri.substr(start, uri.find_first_of("/?#", start) - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1); // never print credentials
    }
    const size_t colon = authority.rfind(':');
    if (colon == std::string::npos || authority.find(']', colon) != std::string::npos) {
        authority += tls ? ":443" : ":80";
    }
    return authority;
}

std::string SourceErrorText(const std::string& uri, int32_t pluginError) {
    if (TorrentAddress(uri)) {
        // Its numbers and the HTTP plug-in's do not meet: a ".torrent" address that held no
        // torrent was fetched as a file of its own, by the HTTP plug-in.
        if (std::string text = TorrentErrorText(pluginError); !text.empty()) {
            return text;
        }
    }
    const std::string host = SourceHost(uri);
    if (host.empty()) {
        return {}; // another plug-in: its numbers are its own
    }
    switch (pluginError) {
    case 257:
        return host + " stayed unavailable (503 or 504) until the time limit";
    case 259:
        return host + " answered 400 Bad Request";
    case 260:
        return host +
               " asks for a user name and password (401) that were not given or were refused";
    case 261:
        return host + " refused access (403 Forbidden)";
    case 262:
        return host + " has no such file (404 Not Found)";
    case 263:
        return host + " could not choose a variant of the file (506)";
    case 264:
        return "the certificate of " + host +
               " did not verify: it is not signed by a trusted authority, names another host or "
               "has expired (the service checks it against the trust store of the environment it "
               "was started in: SSL_CERT_FILE, SSL_CERT_DIR or the system's certificates)";
    case 265:
        return "the TLS handshake with " + host +
               " failed (not a TLS server, or no protocol version or cipher in common)";
    case 266:
        return host + " redirected from https to plain http, which is refused";
    case 267:
        return "the proxy for " + host +
               " asks for credentials (407): give them in the proxy's URL, "
               "http://user:password@proxy:port";
    case 268:
        return "the proxy refused or broke the connection to " + host;
    case 269:
        return host + " refused the connection (nothing listens there)";
    case 270:
        return host + " cannot be reached (no route to it)";
    case 271:
        return "the host name of " + host + " did not resolve";
    case 272:
        return host + " reset the connection";
    case 273:
        return host + " closed the connection before its answer was complete";
    case 274:
        return host + " did not answer in time";
    default:
        break;
    }
    if (pluginError >= 1100 && pluginError <= 1599) {
        return host + " answered HTTP " + std::to_string(pluginError - 1000);
    }
    return {};
}

} // namespace korvo::cli
