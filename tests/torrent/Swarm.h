// A private swarm on 127.0.0.1 for the torrent tests: content and its torrent, a libtorrent
// seeder in a process of its own (korvo-seed), and a local tracker (opentracker).
#pragma once

#include "common/TestSupport.h"

#include <cstdint>
#include <string>

namespace korvo::test {

// `size` bytes of a fixed pseudo-random sequence.
std::string RandomBytes(size_t size, uint32_t seed);
// A loopback port nothing listens on (bound, then closed again).
int ClosedPort();
// True once something accepts connections on 127.0.0.1:`port`.
bool Listening(int port);

// One file shared by a seeder: the content, its torrent and the seeder's process. Two seeders
// made with the same size, piece length and seed share one torrent.
class Seeder {
public:
    Seeder(size_t size, int pieceLength, uint32_t seed = 1, const std::string& tracker = {});
    // Starts seeding (at `rate` bytes per second, 0 for no limit) and waits for the port.
    bool Start(int rate = 0);
    int Port() const { return static_cast<int>(Status(0)); }
    // Bytes of data sent to peers so far.
    int64_t Uploaded() const { return Status(1); }
    const std::string& Content() const { return content_; }
    std::string TorrentUrl() const { return "file://" + torrent_; }
    const std::string& TorrentPath() const { return torrent_; }
    const std::string& InfoHash() const { return infoHash_; } // hexadecimal, with a newline

private:
    int64_t Status(int field) const;
    std::string content_, dir_, file_, torrent_, status_, infoHash_;
    ChildProcess process_;
};

// aria2c, an independent implementation of the peer protocol, seeding a Seeder's content (a
// copy under the torrent's file name, checked against the torrent first) on 127.0.0.1 only, DHT,
// local discovery and peer exchange off. It stops with this process.
class AriaSeeder {
public:
    static bool Available();
    explicit AriaSeeder(const Seeder& source);
    ~AriaSeeder();
    // Starts seeding and waits for the port.
    bool Start();
    int Port() const { return port_; }
    std::string Log() const;

private:
    std::string dir_, torrent_;
    int port_;
    ChildProcess process_;
};

// opentracker on 127.0.0.1 at a free port, announcing only the whitelisted torrents.
class Tracker {
public:
    static bool Available();
    Tracker();
    ~Tracker();
    std::string AnnounceUrl() const;
    bool Start(const std::string& whitelist);

private:
    int port_;
    ChildProcess process_;
};

} // namespace korvo::test
