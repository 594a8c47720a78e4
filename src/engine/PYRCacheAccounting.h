// What a download job needs of the service's cache: charging a download's size to the directory
// its output lands in, and giving it back. The service implements it; the engine only calls it.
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
};
