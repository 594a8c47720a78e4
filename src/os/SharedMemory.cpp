/*
 * Backs named shared memory with a regular file opened through the shared-object directory. Size
 * changes take flock on the file itself, so concurrent resizers in different processes run one
 * after another. MappedRegion maps only a length the object already has.
 */
#include "os/SharedMemory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/SharedDirectory.h"

namespace KorvoOS {

namespace {
class FileLockHold {
public:
    // Retries only when a signal interrupts the wait; the destructor releases the lock on scope
    // exit, after the ftruncate.
    explicit FileLockHold(int fd) : fd_(fd) {
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLockHold() { flock(fd_, LOCK_UN); }

private:
    int fd_;
};
} // namespace

SharedMemory::~SharedMemory() { Close(); }

bool SharedMemory::Open(const std::string& name, bool createOnly) {
    // Releases any descriptor already held, so reopening never leaks one.
    Close();
    // createOnly adds O_EXCL, making an existing name fail instead of being attached.
    fd_ = OpenSharedObjectFile(name, O_RDWR | O_CREAT | (createOnly ? O_EXCL : 0));
    return fd_ >= 0;
}

bool SharedMemory::OpenExisting(const std::string& name) {
    Close();
    fd_ = OpenSharedObjectFile(name, O_RDWR);
    return fd_ >= 0;
}

size_t SharedMemory::Size() const {
    struct stat st{};
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
        return 0;
    }
    return static_cast<size_t>(st.st_size);
}

bool SharedMemory::Resize(size_t size) {
    if (fd_ < 0) {
        return false;
    }
    FileLockHold hold(fd_);
    return ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

bool SharedMemory::EnsureSize(size_t size) {
    if (fd_ < 0) {
        return false;
    }
    FileLockHold hold(fd_);
    // The size check and the growth run under one lock. Example: if one process ensures 200 bytes
    // and another then ensures 100, the second sees 200 and leaves it, so the object never shrinks
    // back.
    return Size() >= size || ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

void SharedMemory::Close() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

bool SharedMemory::Remove(const std::string& name) {
    return RemoveSharedObject(name);
}

MappedRegion::MappedRegion(const SharedMemory& memory, size_t size) {
    // Zero is rejected up front because mmap refuses a zero length; a short object leaves
    // Address() null.
    if (!memory.IsOpen() || size == 0 || memory.Size() < size) {
        return;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memory.Descriptor(), 0);
    if (p != MAP_FAILED) {
        address_ = static_cast<unsigned char*>(p);
        size_ = size;
    }
}

MappedRegion::~MappedRegion() {
    if (address_ != nullptr) {
        munmap(address_, size_);
    }
}

} // namespace KorvoOS
