// A lying peer for the torrent tests: a loopback TCP proxy in front of an honest seeder that
// passes the peer protocol through unchanged, except that it flips one byte of every block of
// data the seeder sends. A client that trusts its peers would store the flipped bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace korvo::test {

class CorruptingProxy {
public:
    ~CorruptingProxy();
    // Listens on 127.0.0.1 (a port chosen by the system) and forwards to 127.0.0.1:`target`.
    bool Start(int target);
    int Port() const { return port_; }
    // Blocks of data that went through flipped.
    uint64_t Corrupted() const { return corrupted_.load(); }

private:
    void AcceptLoop();
    void Serve(int client);

    int target_ = 0, port_ = 0, listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> corrupted_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

} // namespace korvo::test
