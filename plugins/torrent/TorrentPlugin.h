// The "libtorrent-rb" plug-in: one download's bytes from a BitTorrent swarm, written straight into
// the job's payload through the host's chunk services. This header is the plug-in's own glue
// between its C entry points (TorrentPlugin.cpp) and its libtorrent side (TorrentWorker.cpp,
// ChunkDiskIO.cpp); it includes nothing of libtorrent so the entry points compile light.
#pragma once

#include "KorvoPlugin.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace korvo_torrent {

// The plug-in's own error codes, passed to the job through reportError.
enum : int32_t {
    kErrorNoPeers = 301,   // no peer connected and nothing received for the no-peer bound
    kErrorDiskWrite = 302, // storage failed: the job refused a verified piece (disk full,
                           // payload gone) or the session stopped the torrent on an error
    kErrorUnusable = 303,  // the torrent cannot serve this download (see ValidateTorrent)
    kErrorSession = 304,   // the session could not start (bad listen interface, no memory)
};

// What the instance reads from its options (all optional except the torrent's path).
struct TorrentOptions {
    std::string torrentPath;        // "tor_filename": full path of the stored torrent
    std::string listenInterfaces;   // "listen_interfaces": libtorrent's "ip:port,..." list
    std::vector<std::string> peers; // "peers": "ip:port" list (',' or ' ' separated) to dial
    bool dht = false, lsd = false, upnp = false, natpmp = false; // "dht", "lsd", ... = "1"
    uint32_t noPeerTimeoutMs = 120000; // "no_peer_timeout": seconds without any peer
    uint64_t downloadRateLimit = 0;    // "download_rate_limit": bytes per second, 0 = none
};

// Parses the instance's options; false (and *error set) when "tor_filename" is missing or a
// value is malformed. Pure: tested alone.
bool ParseOptions(const PYRPluginHostServices* services, TorrentOptions* out);
// Splits a peer list ("1.2.3.4:5,[::1]:6 host:7") into its "address:port" items.
std::vector<std::string> SplitPeers(const std::string& text);

// One instance. Created by `create`, freed by `destroy` after its worker has ended.
struct Instance {
    PYRPluginHostServices* services = nullptr;
    TorrentOptions options;
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};
    std::thread worker;
};

// The worker: loads and checks the torrent, finds the pieces the job already holds, runs the
// session until `stop`. Reports its failures through reportError and returns.
void RunWorker(Instance* instance);

} // namespace korvo_torrent
