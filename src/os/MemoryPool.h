// The allocator interface through which the file-URL helpers (and other callers that must not
// touch the general heap after set-up) take their memory. A caller that owns a fixed region lays
// its own pool over it and implements this interface; HeapMemoryPool serves callers without one.
#pragma once

#include <cstddef>

namespace kvpm {

class IMemoryPool {
public:
    virtual ~IMemoryPool() = default;
    // Returns `bytes` bytes aligned for any object of alignment up to alignof(std::max_align_t),
    // or null when the pool is exhausted. Never throws.
    virtual void* Allocate(size_t bytes) = 0;
    // Gives back a block that Allocate returned. Null is ignored.
    virtual void Free(void* block) = 0;
};

// Pool over the general heap (malloc/free). Stateless and safe from any thread.
class HeapMemoryPool final : public IMemoryPool {
public:
    void* Allocate(size_t bytes) override;
    void Free(void* block) override;
    // A process-wide instance, for callers that have no pool of their own.
    static HeapMemoryPool& Instance();
};

} // namespace kvpm
