// korvo-seed: a loopback seeder on libtorrent, built with the torrent plug-in. `korvo demo
// --torrent` runs its swarm on it, and the torrent tests their seeders.
//
//   korvo-seed make FILE PIECE_LENGTH TORRENT_OUT [TRACKER_URL]
//       writes a single-file v1 torrent of FILE and prints its info-hash in hexadecimal.
//   korvo-seed seed FILE TORRENT STATUS_FILE [UPLOAD_BYTES_PER_SECOND]
//       seeds FILE on 127.0.0.1 (a port chosen by the system; no DHT, discovery or port mapping)
//       until killed, and keeps STATUS_FILE as "<port> <bytes uploaded>\n", replaced whole every
//       100 ms. A rate limit applies to loopback peers too. Encryption is off (the corrupting
//       proxy of the tests reads the plain peer protocol).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <string>
#include <thread>

namespace lt = libtorrent;

namespace {

int Make(const std::string& file, int pieceLength, const std::string& out,
         const std::string& tracker) {
    lt::file_storage fs;
    lt::add_files(fs, file);
    lt::create_torrent t(fs, pieceLength, lt::create_torrent::v1_only);
    if (!tracker.empty()) {
        t.add_tracker(tracker);
    }
    lt::error_code ec;
    lt::set_piece_hashes(t, std::filesystem::path(file).parent_path().string(), ec);
    if (ec) {
        std::cerr << "hashing: " << ec.message() << "\n";
        return 1;
    }
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), t.generate());
    std::ofstream(out, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    lt::error_code parsed;
    const lt::torrent_info info(bytes.data(), static_cast<int>(bytes.size()), parsed);
    if (parsed) {
        return 1;
    }
    std::cout << info.info_hashes().v1 << "\n"; // hexadecimal, for a tracker's whitelist
    return 0;
}

void WriteStatus(const std::string& path, int port, int64_t uploaded) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp);
        f << port << " " << uploaded << "\n";
    }
    std::rename(tmp.c_str(), path.c_str());
}

int Seed(const std::string& file, const std::string& torrent, const std::string& status, int rate) {
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::error);
    // Plain peer protocol only, so a test proxy can read the messages it forwards.
    pack.set_int(lt::settings_pack::in_enc_policy, lt::settings_pack::pe_disabled);
    pack.set_int(lt::settings_pack::out_enc_policy, lt::settings_pack::pe_disabled);
    lt::session ses(pack);
    if (rate > 0) {
        // Loopback peers are in the local class, which no global limit reaches.
        for (auto id : {lt::session::global_peer_class_id, lt::session::local_peer_class_id}) {
            lt::peer_class_info info = ses.get_peer_class(id);
            info.upload_limit = rate;
            ses.set_peer_class(id, info);
        }
    }
    lt::add_torrent_params atp;
    lt::error_code ec;
    atp.ti = std::make_shared<lt::torrent_info>(torrent, ec);
    if (ec) {
        std::cerr << "torrent: " << ec.message() << "\n";
        return 1;
    }
    atp.save_path = std::filesystem::path(file).parent_path().string();
    atp.flags |= lt::torrent_flags::seed_mode;
    atp.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
    lt::torrent_handle h = ses.add_torrent(std::move(atp), ec);
    if (ec) {
        std::cerr << "add: " << ec.message() << "\n";
        return 1;
    }
    for (;;) {
        const int port = ses.listen_port();
        if (port != 0) {
            WriteStatus(status, port, h.status().total_payload_upload);
        }
        std::vector<lt::alert*> alerts;
        ses.pop_alerts(&alerts);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && (argc == 5 || argc == 6)) {
        return Make(argv[2], std::atoi(argv[3]), argv[4], argc == 6 ? argv[5] : "");
    }
    if (mode == "seed" && (argc == 5 || argc == 6)) {
        return Seed(argv[2], argv[3], argv[4], argc == 6 ? std::atoi(argv[5]) : 0);
    }
    std::cerr << "usage: korvo-seed make FILE PIECE TORRENT [TRACKER] | "
                 "seed FILE TORRENT STATUS [RATE]\n";
    return 2;
}
