/*
 * Implements the bump pool: Reset aligns the start of the borrowed region, AllocateUnfilled
 * advances the cursor in 8-byte steps, and Allocate adds the zero fill.
 */
#include "http/PoolAllocator.h"

#include <cstring>

namespace kvhttp {

void PoolAllocator::Reset(void* region, size_t bytes) {
    base_ = nullptr;
    capacity_ = 0;
    used_ = 0;
    if (!region)
        return;
    uintptr_t start = reinterpret_cast<uintptr_t>(region);
    // Rounds up: a region at 0x1003 starts at 0x1008, skipping 5 bytes.
    uintptr_t aligned = (start + kAlignment - 1) & ~(uintptr_t(kAlignment) - 1);
    size_t skip = static_cast<size_t>(aligned - start);
    if (skip >= bytes)
        return;
    base_ = reinterpret_cast<unsigned char*>(aligned);
    capacity_ = bytes - skip;
}

void* PoolAllocator::AllocateUnfilled(size_t bytes) {
    if (!base_)
        return nullptr;
    size_t rounded = (bytes + kAlignment - 1) & ~(kAlignment - 1);
    // rounded < bytes catches wrap-around for sizes near SIZE_MAX.
    if (rounded < bytes || rounded > capacity_ - used_)
        return nullptr;
    unsigned char* p = base_ + used_;
    used_ += rounded;
    return p;
}

void* PoolAllocator::Allocate(size_t bytes) {
    void* p = AllocateUnfilled(bytes);
    if (p)
        std::memset(p, 0, bytes);
    return p;
}

} // namespace kvhttp
