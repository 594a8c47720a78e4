/*
 * Hands out job numbers from one locked set; Acquire probes upward from its start, so released
 * numbers are reused.
 */
#include "engine/job/PYRJobNumbers.h"

uint64_t PYRJobNumbers::Acquire(uint64_t from) {
    std::lock_guard<std::mutex> hold(lock_);
    // 0 is never handed out.
    uint64_t n = from == 0 ? 1 : from;
    while (held_.count(n) != 0) {
        ++n;
    }
    held_.insert(n);
    return n;
}

void PYRJobNumbers::Release(uint64_t number) {
    std::lock_guard<std::mutex> hold(lock_);
    held_.erase(number);
}

bool PYRJobNumbers::Held(uint64_t number) {
    std::lock_guard<std::mutex> hold(lock_);
    return held_.count(number) != 0;
}
