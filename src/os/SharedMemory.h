// Named shared memory: a regular file of that name in the shared-object directory, mapped shared.
#pragma once

#include <cstddef>
#include <string>

namespace KorvoOS {

class SharedMemory {
public:
    SharedMemory() = default;
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Open-or-create (`createOnly`: fail when the name exists). False when the name is unusable.
    bool Open(const std::string& name, bool createOnly = false);
    // Opens an existing object only (a reader attaching to what another process made). False
    // when the name does not exist or is unusable.
    bool OpenExisting(const std::string& name);
    bool IsOpen() const { return fd_ >= 0; }
    // Current size of the object in bytes (0 when closed or on error).
    size_t Size() const;
    // Grows or shrinks the object to `size`, under the file's exclusive lock so that two processes
    // never race on it.
    bool Resize(size_t size);
    // Grows the object to at least `size` under the same lock; never shrinks it.
    bool EnsureSize(size_t size);
    void Close();
    // Removes the name; open mappings stay valid.
    static bool Remove(const std::string& name);

    int Descriptor() const { return fd_; }

private:
    int fd_ = -1;
};

// A read-write mapping of the first `size` bytes of an open SharedMemory. Fails (Address() null)
// when the object is shorter than `size`, so a truncated object is never touched past its end.
class MappedRegion {
public:
    MappedRegion(const SharedMemory& memory, size_t size);
    ~MappedRegion();
    MappedRegion(const MappedRegion&) = delete;
    MappedRegion& operator=(const MappedRegion&) = delete;

    unsigned char* Address() const { return address_; }
    size_t Size() const { return size_; }

private:
    unsigned char* address_ = nullptr;
    size_t size_ = 0;
};

} // namespace KorvoOS
