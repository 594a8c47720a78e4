#include "os/FileLockMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "os/KorvoTime.h"
#include "os/SharedDirectory.h"

namespace KorvoOS {

file_lock_mutex::file_lock_mutex(std::string name) : name_(std::move(name)) {
    fd_ = OpenSharedObjectFile(name_, O_RDWR | O_CREAT);
    valid_ = fd_ >= 0;
}

file_lock_mutex::~file_lock_mutex() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool file_lock_mutex::local_try_lock() {
    uint32_t self = CurrentThreadId();
    if (owner_.load(std::memory_order_acquire) == self) {
        // Recursion; the count cannot realistically overflow in this library's use.
        ++count_;
        return true;
    }
    uint32_t expected = 0;
    if (!word_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        return false;
    }
    owner_.store(self, std::memory_order_release);
    count_ = 1;
    return true;
}

void file_lock_mutex::local_lock() {
    while (!local_try_lock()) {
        SleepMs(1);
    }
}

bool file_lock_mutex::local_timed_lock(deadline_type deadline) {
    while (!local_try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        SleepMs(1);
    }
    return true;
}

void file_lock_mutex::local_unlock() {
    if (owner_.load(std::memory_order_acquire) != CurrentThreadId()) {
        return;
    }
    if (--count_ == 0) {
        owner_.store(0, std::memory_order_release);
        word_.store(0, std::memory_order_release);
    }
}

void file_lock_mutex::lock() {
    if (!valid_) {
        return;
    }
    local_lock();
    if (count_ > 1) {
        return; // nested: this thread already holds the lock file
    }
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

bool file_lock_mutex::try_lock() {
    if (!valid_ || !local_try_lock()) {
        return false;
    }
    if (count_ > 1) {
        return true;
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        local_unlock();
        return false;
    }
    return true;
}

bool file_lock_mutex::timed_lock(deadline_type deadline) {
    if (!valid_ || !local_timed_lock(deadline)) {
        return false;
    }
    if (count_ > 1) {
        return true;
    }
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            local_unlock();
            return false;
        }
        SleepMs(1);
    }
    return true;
}

void file_lock_mutex::unlock() {
    if (!valid_ || owner_.load(std::memory_order_acquire) != CurrentThreadId()) {
        return;
    }
    if (count_ == 1) {
        flock(fd_, LOCK_UN);
    }
    local_unlock();
}

} // namespace KorvoOS
