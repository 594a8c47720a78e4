/*
 * Sets up swarm members as child processes and waits until each can be reached. A Seeder writes
 * content from a seeded generator, has the seeder program build the torrent and print its info
 * hash, then seeds it and reports its port in a status file. AriaSeeder and Tracker each take a
 * free loopback port up front, hand it to their program and poll until a connect succeeds. A
 * Tracker's port is fixed at construction, so its announce URL can go into a torrent before the
 * tracker starts with that torrent's hash as whitelist.
 */
#include "Swarm.h"

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace korvo::test {

using namespace std::chrono_literals;

// A fixed seed makes mt19937 repeat its sequence, so equal size and seed give equal bytes and
// hence one torrent; each byte is the low 8 bits of one draw.
std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return out;
}

// Binding to port 0 makes the system pick a port, which getsockname reads back before the socket
// is closed.
int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool Listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

Seeder::Seeder(size_t size, int pieceLength, uint32_t seed, const std::string& tracker)
    : content_(RandomBytes(size, seed)) {
    dir_ = MakeTempDir("seed");
    file_ = dir_ + "/movie.bin";
    torrent_ = MakeTempDir("src") + "/movie.torrent";
    WriteFile(file_, content_);
    ChildProcess make;
    std::vector<std::string> args = {"make", file_, std::to_string(pieceLength), torrent_};
    if (!tracker.empty()) {
        args.push_back(tracker);
    }
    // The program's standard output becomes the infohash file, which is read after it exits.
    // EXPECT lets construction go on if the program fails.
    EXPECT_TRUE(make.Start(TORRENT_SEEDER, args, dir_ + "/infohash"));
    EXPECT_EQ(make.Wait(30s), 0);
    infoHash_ = ReadFile(dir_ + "/infohash");
}

bool Seeder::Start(int rate) {
    status_ = dir_ + "/status";
    std::vector<std::string> args = {"seed", file_, torrent_, status_};
    if (rate != 0) {
        args.push_back(std::to_string(rate));
    }
    // The seeder process writes its port to the status file, so this polls up to 20 s until Port
    // is nonzero.
    return process_.Start(TORRENT_SEEDER, args) && WaitUntil([&] { return Port() != 0; }, 20s);
}

int64_t Seeder::Status(int field) const {
    std::ifstream f(status_);
    int64_t v[2] = {0, 0};
    // The file holds two integers, the port and then the bytes uploaded. A missing or partly
    // written file fails the read and gives 0; field must be 0 or 1.
    f >> v[0] >> v[1];
    return f ? v[field] : 0;
}

bool AriaSeeder::Available() {
    return ::access("/usr/bin/aria2c", X_OK) == 0;
}

AriaSeeder::AriaSeeder(const Seeder& source) : port_(ClosedPort()) {
    dir_ = MakeTempDir("aria");
    torrent_ = source.TorrentPath();
    // With the full content in place, the integrity check against the torrent leaves aria2c every
    // piece to seed.
    WriteFile(dir_ + "/movie.bin", source.Content()); // the torrent's name for its one file
}

AriaSeeder::~AriaSeeder() {
    if (process_.Running()) {
        process_.Kill(15);
        process_.Wait(5s);
    }
}

bool AriaSeeder::Start() {
    const std::string port = std::to_string(port_);
    // aria2c gets the port chosen in the constructor and this process's pid, so it ends with the
    // test process. It counts as ready once a connect succeeds within 20 s.
    return process_.Start(
               "/usr/bin/aria2c",
               {"--no-conf=true", "--dir=" + dir_, "--check-integrity=true", "--seed-ratio=0.0",
                "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                "--enable-peer-exchange=false", "--disable-ipv6=true", "--interface=127.0.0.1",
                "--bt-external-ip=127.0.0.1", "--listen-port=" + port, "--file-allocation=none",
                "--summary-interval=0", "--console-log-level=notice",
                "--stop-with-process=" + std::to_string(::getpid()), torrent_},
               dir_ + "/aria2c.log") &&
           WaitUntil([&] { return Listening(port_); }, 20s);
}

std::string AriaSeeder::Log() const {
    return ReadFile(dir_ + "/aria2c.log");
}

bool Tracker::Available() {
    return ::access("/usr/bin/opentracker", X_OK) == 0;
}

Tracker::Tracker() : port_(ClosedPort()) {}

Tracker::~Tracker() {
    if (process_.Running()) {
        process_.Kill(15);
        process_.Wait(5s);
    }
}

std::string Tracker::AnnounceUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/announce";
}

bool Tracker::Start(const std::string& whitelist) {
    // opentracker changes its root to its directory (when run as root) and drops to "nobody",
    // which must still read the whitelist there.
    const std::string root = MakeTempDir("tracker");
    WriteFile(root + "/whitelist", whitelist);
    std::filesystem::permissions(root, std::filesystem::perms(0755));
    std::filesystem::permissions(root + "/whitelist", std::filesystem::perms(0644));
    const std::string port = std::to_string(port_);
    // -p and -P give one port for TCP and UDP. As root the whitelist path is taken inside the new
    // root; otherwise it is absolute.
    return process_.Start("/usr/bin/opentracker",
                          {"-i", "127.0.0.1", "-p", port, "-P", port, "-d", root, "-w",
                           ::geteuid() == 0 ? "/whitelist" : root + "/whitelist"}) &&
           WaitUntil([&] { return Listening(port_); }, 10s);
}

} // namespace korvo::test
