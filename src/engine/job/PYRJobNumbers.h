// The service-wide registry of job numbers: each open job holds one number, which names its resume
// block ("PYR0resumeName<n>") and its mutex ("PYR0mutexName<n>"). The service owns one registry
// and hands it to every job. Thread-safe (one lock of its own, taken by nothing else).
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

class PYRJobNumbers {
public:
    // Registers and returns the smallest number >= max(from, 1) that no job holds.
    uint64_t Acquire(uint64_t from);
    // Forgets `number` (0 is ignored).
    void Release(uint64_t number);
    bool Held(uint64_t number);

private:
    std::mutex lock_;
    std::set<uint64_t> held_;
};
