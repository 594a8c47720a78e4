// SHA-256 (FIPS 180-4), for checking that a download is identical to its source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvo::cli {

class Sha256 {
public:
    Sha256();
    void Update(const void* data, size_t size);
    // The digest as 64 lowercase hexadecimal digits. The object is spent afterwards.
    std::string FinishHex();

private:
    void Block(const uint8_t* block);

    uint32_t state_[8];
    uint8_t buffer_[64];
    size_t buffered_ = 0;
    uint64_t length_ = 0; // bytes hashed so far
};

// The digest of a whole file; empty when it cannot be read.
std::string Sha256OfFile(const std::string& path);

} // namespace korvo::cli
