/*
 * Forwards allocation to malloc and free. A zero-byte request asks for one byte instead.
 */
#include "os/MemoryPool.h"

#include <cstdlib>

namespace kvpm {

void* HeapMemoryPool::Allocate(size_t bytes) {
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void HeapMemoryPool::Free(void* block) {
    std::free(block);
}

HeapMemoryPool& HeapMemoryPool::Instance() {
    static HeapMemoryPool pool;
    return pool;
}

} // namespace kvpm
