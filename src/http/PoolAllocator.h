// A fixed-capacity pool over one caller-provided memory region. Allocation bumps a cursor; memory
// is given back only as a whole, by rewinding to a mark taken earlier. Nothing here touches the
// heap, so an owner that lays a pool over a region of its own allocates nothing after that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace kvhttp {

class PoolAllocator {
public:
    // Every allocation starts on a multiple of this many bytes. The pool promises at least 4; it
    // uses 8 so that 64-bit fields are naturally aligned on 64-bit targets.
    static constexpr size_t kAlignment = 8;

    PoolAllocator() = default;
    // The region is borrowed: the owner keeps it alive and unchanged while the pool is in use.
    PoolAllocator(void* region, size_t bytes) { Reset(region, bytes); }
    PoolAllocator(const PoolAllocator&) = delete;
    PoolAllocator& operator=(const PoolAllocator&) = delete;

    // Lays the pool over a (new) region; everything allocated before is forgotten.
    void Reset(void* region, size_t bytes);

    // `bytes` of zero-filled memory, or null when the pool has no room left (never throws).
    void* Allocate(size_t bytes);
    // The same without the fill, for buffers always written before they are read (block data):
    // filling megabytes of fresh pages at every open costs a millisecond before the first request.
    void* AllocateUnfilled(size_t bytes);

    // Constructs a T in the pool (value-initialised); null when there is no room.
    template <typename T> T* New() {
        void* p = Allocate(sizeof(T));
        return p ? new (p) T() : nullptr;
    }
    // An array of `count` value-initialised T; null when there is no room or on overflow.
    template <typename T> T* NewArray(size_t count) {
        if (count != 0 && sizeof(T) > SIZE_MAX / count)
            return nullptr;
        void* p = Allocate(sizeof(T) * count);
        if (!p)
            return nullptr;
        T* items = static_cast<T*>(p);
        for (size_t i = 0; i < count; ++i)
            new (items + i) T();
        return items;
    }

    // The cursor; rewinding to it gives back everything allocated after it was taken. Objects in
    // the given-back memory are not destroyed: callers destroy what needs it first.
    size_t Mark() const { return used_; }
    void Rewind(size_t mark) {
        if (mark <= used_)
            used_ = mark;
    }

    size_t Capacity() const { return capacity_; }
    size_t Used() const { return used_; }

private:
    unsigned char* base_ = nullptr; // start of the region, aligned up to kAlignment
    size_t capacity_ = 0;           // usable bytes from base_
    size_t used_ = 0;               // bytes handed out, including alignment padding
};

} // namespace kvhttp
