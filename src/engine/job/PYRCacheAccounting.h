// What a download job needs of the service's cache: charging a download's size to the directory
// its output lands in, and giving it back; telling it which files the job made its own. The
// service implements it; the engine only calls it.
#pragma once

#include <cstdint>
#include <string>

class IPYRCacheAccounting {
public:
    virtual ~IPYRCacheAccounting() = default;
    // Adds `bytes` to the accounting of `directory` (UTF-16 path). True when accepted; the job
    // then gives the same amount back with Release when it closes.
    virtual bool Charge(const std::u16string& directory, uint64_t bytes) = 0;
    virtual void Release(const std::u16string& directory, uint64_t bytes) = 0;
    // A payload or ".ddr" the job opened as its own, with its identity (UrlFileIdentity): the
    // service may reclaim such a file later when no record names it any more, and no other.
    virtual void RecordOwnFile(const std::u16string& path, const std::string& identity) {
        (void)path;
        (void)identity;
    }
};
