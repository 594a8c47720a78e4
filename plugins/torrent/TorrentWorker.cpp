// The worker of one "libtorrent-rb" instance: loads and checks the stored torrent, finds the
// pieces the job already holds, and runs a libtorrent session whose disk back end is the job
// itself (ChunkDiskIO). It keeps the piece the job wants most (a reader's, else the next missing
// one) under a deadline, applies pause and resume, and reports its failures.
#include "ChunkDiskIO.h"
#include "TorrentPlugin.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace lt = libtorrent;

namespace korvo_torrent {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// The largest torrent file loaded (the job stores none larger).
constexpr off_t kMaxTorrentFileSize = 4 << 20;
// How many pieces after the wanted one also get a deadline, and how far apart (ms).
constexpr int kDeadlinePieces = 4;
constexpr int kDeadlineStepMs = 200;

// Reads the stored torrent: a regular file, no link followed, at most kMaxTorrentFileSize bytes.
bool ReadTorrentFile(const std::string& path, std::vector<char>* out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
              st.st_size <= kMaxTorrentFileSize;
    if (ok) {
        out->resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (ok && got < out->size()) {
            const ssize_t n = ::read(fd, out->data() + got, out->size() - got);
            ok = n > 0;
            got += n > 0 ? static_cast<size_t>(n) : 0;
        }
    }
    ::close(fd);
    return ok;
}

// "a.b.c.d:port" or "[v6]:port" as an endpoint; false for anything else.
bool ParsePeer(const std::string& peer, lt::tcp::endpoint* out) {
    const size_t colon = peer.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    size_t begin = 0, end = colon;
    if (peer[0] == '[' && peer[colon - 1] == ']') {
        begin = 1;
        end = colon - 1;
    }
    boost::system::error_code ec;
    const auto address =
        boost::asio::ip::make_address(std::string_view(peer).substr(begin, end - begin), ec);
    char* tail = nullptr;
    const long port = std::strtol(peer.c_str() + colon + 1, &tail, 10);
    if (ec || tail == peer.c_str() + colon + 1 || *tail != '\0' || port <= 0 || port > 65535) {
        return false;
    }
    *out = lt::tcp::endpoint(address, static_cast<unsigned short>(port));
    return true;
}

void DialPeers(lt::torrent_handle& handle, const std::vector<std::string>& peers) {
    for (const std::string& peer : peers) {
        lt::tcp::endpoint endpoint;
        if (ParsePeer(peer, &endpoint)) {
            handle.connect_peer(endpoint);
        }
    }
}

void Sleep(Instance* instance, std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (!instance->stop.load() && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

// A torrent fits the download when it is a single-file torrent with v1 hashes whose piece
// length is the job's chunk size and whose length is the job's size (when the job knows one).
bool ValidateTorrent(const lt::torrent_info& ti, uint64_t chunkSize, uint64_t totalSize) {
    return ti.is_valid() && ti.info_hashes().has_v1() && ti.num_files() == 1 &&
           ti.files().pad_file_at(lt::file_index_t(0)) == false && ti.piece_length() > 0 &&
           static_cast<uint64_t>(ti.piece_length()) == chunkSize && ti.total_size() > 0 &&
           (totalSize == 0 || static_cast<uint64_t>(ti.total_size()) == totalSize);
}

void RunWorker(Instance* instance) {
    PYRPluginHostServices* s = instance->services;
    const TorrentOptions& o = instance->options;

    std::vector<char> bytes;
    std::shared_ptr<lt::torrent_info> ti;
    if (ReadTorrentFile(o.torrentPath, &bytes)) {
        lt::error_code ec;
        ti = std::make_shared<lt::torrent_info>(lt::span<char const>(bytes), ec, lt::from_span);
        if (ec) {
            ti.reset();
        }
    }
    if (!ti || !ValidateTorrent(*ti, s->chunkSize, s->totalSize)) {
        s->reportError(s->host, kErrorUnusable);
        return;
    }
    bytes.clear();
    bytes.shrink_to_fit();
    if (s->totalSize == 0) {
        s->totalSize = static_cast<uint64_t>(ti->total_size());
        s->setTotalSize(s->host, s->totalSize);
    }
    s->setSeekable(s->host, 1);
    s->ready(s->host);

    // The pieces the job holds, each read back and checked against its hash: a piece that does
    // not match is given up (dropChunks), so the job takes it again when it comes from a peer; it
    // is never served. A service without dropChunks keeps its bad bytes.
    lt::add_torrent_params atp;
    const int pieces = ti->num_pieces();
    atp.have_pieces.resize(pieces, false);
    {
        std::vector<char> chunk(static_cast<size_t>(ti->piece_length()));
        for (int p = 0; p < pieces && !instance->stop.load(); ++p) {
            if (s->readChunks(s->host, static_cast<uint64_t>(p), 1, chunk.data()) !=
                PYR_PLUGIN_OK) {
                continue;
            }
            const int size = ti->piece_size(lt::piece_index_t(p));
            if (lt::hasher(chunk.data(), size).final() ==
                ti->hash_for_piece(lt::piece_index_t(p))) {
                atp.have_pieces.set_bit(lt::piece_index_t(p));
            } else if (s->dropChunks != nullptr) {
                s->dropChunks(s->host, static_cast<uint64_t>(p), 1);
            }
        }
    }
    if (instance->stop.load()) {
        return;
    }

    auto sink = std::make_shared<PieceSink>();
    sink->services = s;
    sink->torrent = ti;

    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces, o.listenInterfaces);
    pack.set_bool(lt::settings_pack::enable_dht, o.dht);
    pack.set_bool(lt::settings_pack::enable_lsd, o.lsd);
    pack.set_bool(lt::settings_pack::enable_upnp, o.upnp);
    pack.set_bool(lt::settings_pack::enable_natpmp, o.natpmp);
    // Several peers on one address (a local swarm, a shared NAT) are distinct peers.
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    pack.set_int(lt::settings_pack::alert_mask,
                 lt::alert_category::error | lt::alert_category::status);
    pack.set_int(lt::settings_pack::stop_tracker_timeout, 1);
    // Connections made here use TCP: uTP's congestion control holds a stream to a fraction of
    // what TCP carries (measured on loopback: 14 against 130 MiB/s). Peers may still come in
    // over uTP.
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    // A swarm of a few peers (a pause drops them all) must not wait a minute to redial them.
    pack.set_int(lt::settings_pack::min_reconnect_time, 1);
    pack.set_int(lt::settings_pack::download_rate_limit, static_cast<int>(o.downloadRateLimit));
    pack.set_str(lt::settings_pack::user_agent, "korvo-torrent/1.0");
    lt::session_params params(std::move(pack));
    params.disk_io_constructor = ChunkDiskIOConstructor(sink);

    std::unique_ptr<lt::session> session;
    lt::torrent_handle handle;
    try {
        session = std::make_unique<lt::session>(std::move(params));
        atp.ti = ti;
        atp.save_path.assign(1, '.'); // never used: the disk back end keeps no files
        atp.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
        atp.flags |= lt::torrent_flags::sequential_download;
        lt::error_code ec;
        handle = session->add_torrent(std::move(atp), ec);
        if (ec) {
            throw std::runtime_error(ec.message());
        }
    } catch (...) {
        sink->closed.store(true);
        session.reset();
        s->reportError(s->host, kErrorSession);
        return;
    }
    DialPeers(handle, o.peers);

    bool paused = false;
    int64_t deadlinePiece = -1;
    int64_t inOrder = 0; // the first piece not held yet
    auto lastPeer = Clock::now();
    auto lastDial = Clock::now();
    int32_t failure = 0;
    while (!instance->stop.load() && failure == 0) {
        if (sink->writeFailed.load()) {
            failure = kErrorDiskWrite;
            break;
        }
        const bool wantPause = instance->paused.load();
        if (wantPause != paused) {
            paused = wantPause;
            if (paused) {
                handle.pause();
            } else {
                handle.resume();
                lastPeer = Clock::now();
            }
        }
        std::vector<lt::alert*> alerts;
        session->pop_alerts(&alerts);
        for (lt::alert* a : alerts) {
            if (lt::alert_cast<lt::file_error_alert>(a) != nullptr && sink->writeFailed.load()) {
                failure = kErrorDiskWrite;
            }
        }
        const lt::torrent_status st = handle.status(lt::torrent_handle::query_pieces);
        if (st.errc) {
            failure = kErrorDiskWrite; // the session stopped the torrent on a storage error
            break;
        }
        const bool done = st.is_seeding || st.is_finished;
        if (!paused && !done) {
            // The piece the job wants most: asked and handed straight back, so the job's own
            // scheduler is never left with chunks marked as taken.
            uint64_t first = 0, count = 0;
            if (s->nextRange(s->host, &first, &count, 1, 1) == PYR_PLUGIN_OK && count != 0) {
                s->releaseRange(s->host, first, count);
                while (inOrder < pieces && st.pieces.get_bit(lt::piece_index_t(inOrder))) {
                    ++inOrder;
                }
                // The next piece in order comes first anyway (sequential download); deadlines,
                // which narrow the requests to the fastest peers, serve only a jump ahead.
                if (static_cast<int64_t>(first) == inOrder) {
                    if (deadlinePiece >= 0) {
                        handle.clear_piece_deadlines();
                        deadlinePiece = -1;
                    }
                } else if (static_cast<int64_t>(first) != deadlinePiece &&
                           first < static_cast<uint64_t>(pieces)) {
                    handle.clear_piece_deadlines();
                    deadlinePiece = static_cast<int64_t>(first);
                    int set = 0;
                    for (int p = static_cast<int>(first); p < pieces && set < kDeadlinePieces;
                         ++p) {
                        if (!st.pieces.get_bit(lt::piece_index_t(p))) {
                            handle.set_piece_deadline(lt::piece_index_t(p), set * kDeadlineStepMs);
                            ++set;
                        }
                    }
                }
            }
            if (st.num_peers > 0) {
                lastPeer = Clock::now();
            } else if (Clock::now() - lastPeer > std::chrono::milliseconds(o.noPeerTimeoutMs)) {
                failure = kErrorNoPeers;
                break;
            }
            // Direct peers that dropped are dialled again now and then.
            if (st.num_peers == 0 && Clock::now() - lastDial > std::chrono::seconds(2)) {
                lastDial = Clock::now();
                DialPeers(handle, o.peers);
            }
        } else {
            lastPeer = Clock::now();
        }
        Sleep(instance, kPollInterval);
    }
    // Nothing reaches the job after this point: the disk back end drops what is still in flight.
    sink->closed.store(true);
    handle = lt::torrent_handle();
    session.reset();
    if (failure != 0 && !instance->stop.load()) {
        s->reportError(s->host, failure);
    }
}

} // namespace korvo_torrent
