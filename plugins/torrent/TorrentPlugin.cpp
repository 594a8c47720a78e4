// The C entry points of the "libtorrent-rb" plug-in and its option parsing.
#include "TorrentPlugin.h"

#include <new>

namespace korvo_torrent {
namespace {

// UTF-16 to UTF-8 (unpaired surrogates fail).
bool ToUtf8(const char16_t* in, std::string* out) {
    out->clear();
    for (; *in != 0; ++in) {
        uint32_t c = *in;
        // A high surrogate must be followed by a low one; if the next unit is the terminator, the
        // range check fails, so the loop never reads past the end. For example, 0xD83D 0xDE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF) {
            const uint32_t low = in[1];
            if (low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            // Step over the low half, which has already been consumed; the loop's own increment
            // then moves to the next unit.
            ++in;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        // The byte count follows the code point's range. For example, 0xE9 becomes 0xC3 0xA9,
        // because 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 | 0x29 = 0xA9.
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (c >> 6)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (c >> 12)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (c >> 18)));
            out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

// 0 found (and converted), 1 absent, 3 not UTF-16 text.
int GetText(const PYRPluginHostServices* s, const char16_t* name, std::string* out) {
    const char16_t* value = nullptr;
    // A host failure and a null value are both reported as absent, so callers keep their defaults.
    if (s->getOption(s->options, name, &value) != PYR_PLUGIN_OK || value == nullptr) {
        return 1;
    }
    return ToUtf8(value, out) ? 0 : 3;
}

bool ParseFlag(const std::string& text, bool* out) {
    // An empty value counts as off. Any other unlisted word fails, and *out is left untouched.
    if (text == "1" || text == "true" || text == "on") {
        *out = true;
    } else if (text == "0" || text == "false" || text == "off" || text.empty()) {
        *out = false;
    } else {
        return false;
    }
    return true;
}

bool ParseDecimal(const std::string& text, uint64_t max, uint64_t* out) {
    // At most 19 digits stays below 2^64, so the accumulation cannot wrap before the max check.
    if (text.empty() || text.size() > 19) {
        return false;
    }
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) {
        return false;
    }
    *out = v;
    return true;
}

PYRPluginResult Create(PYRPluginHostServices* services, PYRPluginInstance* out) {
    // getOption is required because ParseOptions calls it before any worker exists.
    if (services == nullptr || out == nullptr || services->getOption == nullptr) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    auto* instance = new (std::nothrow) Instance;
    if (instance == nullptr) {
        return PYR_PLUGIN_OUT_OF_MEMORY;
    }
    instance->services = services;
    // Options are parsed before the worker starts, so the worker reads them without a lock.
    if (!ParseOptions(services, &instance->options)) {
        delete instance;
        return PYR_PLUGIN_INVALID_PARAM;
    }
    // The std::thread constructor throws on failure. The instance then has no joinable thread and
    // can be deleted directly.
    try {
        instance->worker = std::thread(RunWorker, instance);
    } catch (...) {
        delete instance;
        return PYR_PLUGIN_OUT_OF_MEMORY;
    }
    *out = instance;
    return PYR_PLUGIN_OK;
}

PYRPluginResult Destroy(PYRPluginInstance handle) {
    auto* instance = static_cast<Instance*>(handle);
    if (instance == nullptr) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    // Stop is set before the join. The worker polls it, so join returns once the worker leaves its
    // loop.
    instance->stop.store(true);
    if (instance->worker.joinable()) {
        instance->worker.join(); // the session and its disk threads end inside
    }
    delete instance;
    return PYR_PLUGIN_OK;
}

PYRPluginResult Pause(PYRPluginInstance handle) {
    auto* instance = static_cast<Instance*>(handle);
    if (instance == nullptr) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    // Pause only sets the flag; the worker applies it on its next poll.
    instance->paused.store(true);
    return PYR_PLUGIN_OK;
}

PYRPluginResult Resume(PYRPluginInstance handle) {
    auto* instance = static_cast<Instance*>(handle);
    if (instance == nullptr) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    instance->paused.store(false);
    return PYR_PLUGIN_OK;
}

PYRPluginResult Query(PYRPluginInstance handle, uint64_t, uint64_t) {
    return handle == nullptr ? PYR_PLUGIN_INVALID_PARAM : PYR_PLUGIN_NOTIMPL;
}

const PYRPluginInterface kInterface = {u"libtorrent-rb", Create, Destroy, Pause, Resume, Query};

} // namespace

std::vector<std::string> SplitPeers(const std::string& text) {
    std::vector<std::string> out;
    std::string item;
    // The appended comma flushes the last item. Repeated separators yield no empty items, so "a,
    // b" gives "a" and "b".
    for (char c : text + ",") {
        if (c == ',' || c == ' ' || c == ';' || c == '\t') {
            if (!item.empty()) {
                out.push_back(item);
            }
            item.clear();
        } else {
            item.push_back(c);
        }
    }
    return out;
}

bool ParseOptions(const PYRPluginHostServices* services, TorrentOptions* out) {
    TorrentOptions o;
    std::string text;
    // The torrent path is the one required option; absent, non-UTF-16 or empty values all fail.
    if (GetText(services, u"tor_filename", &o.torrentPath) != 0 || o.torrentPath.empty()) {
        return false;
    }
    int r = GetText(services, u"listen_interfaces", &text);
    if (r == 3) {
        return false;
    }
    // By default the plug-in listens on every IPv4 and IPv6 address, on a port the system picks.
    o.listenInterfaces = r == 0 ? text : "0.0.0.0:0,[::]:0";
    if ((r = GetText(services, u"peers", &text)) == 3) {
        return false;
    }
    if (r == 0) {
        o.peers = SplitPeers(text);
    }
    struct {
        const char16_t* name;
        bool* flag;
    } flags[] = {{u"dht", &o.dht}, {u"lsd", &o.lsd}, {u"upnp", &o.upnp}, {u"natpmp", &o.natpmp}};
    for (auto& f : flags) {
        // An absent flag keeps its default of false. A present flag must parse, or the whole parse
        // fails.
        if ((r = GetText(services, f.name, &text)) == 3 || (r == 0 && !ParseFlag(text, f.flag))) {
            return false;
        }
    }
    uint64_t value = 0;
    if ((r = GetText(services, u"no_peer_timeout", &text)) == 3 ||
        (r == 0 && !ParseDecimal(text, 86400, &value))) {
        return false;
    }
    if (r == 0) {
        // The value is converted from seconds to milliseconds. The cap of 86400 gives 86,400,000,
        // which fits in uint32_t; an absent value keeps 120000.
        o.noPeerTimeoutMs = static_cast<uint32_t>(value * 1000);
    }
    if ((r = GetText(services, u"download_rate_limit", &text)) == 3 ||
        (r == 0 && !ParseDecimal(text, 0x7FFFFFFF, &o.downloadRateLimit))) {
        return false;
    }
    *out = std::move(o);
    return true;
}

} // namespace korvo_torrent

// The host's entry point. The table it returns is static, so the pointer stays valid while the
// module is loaded.
extern "C" PYR_PLUGIN_EXPORT PYRPluginResult
PYRPluginGetInterface(const PYRPluginInterface** table) {
    if (table == nullptr) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    *table = &korvo_torrent::kInterface;
    return PYR_PLUGIN_OK;
}
