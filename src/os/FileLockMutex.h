// Cross-process lock on a lock file in the shared-object directory, with an in-process recursive
// spin mutex in front of it. flock() alone neither keeps threads that share one descriptor apart
// nor nests, so threads of one process first meet at the in-process part and only the owning thread
// holds the file lock. The operating system drops a dead process's file locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace KorvoOS {

class file_lock_mutex {
public:
    using deadline_type = std::chrono::steady_clock::time_point;

    // Makes sure the lock file `name` exists in the shared-object directory (keeping its contents)
    // and opens it. Any failure leaves the object invalid; lock and unlock then do nothing.
    explicit file_lock_mutex(std::string name);
    ~file_lock_mutex();
    file_lock_mutex(const file_lock_mutex&) = delete;
    file_lock_mutex& operator=(const file_lock_mutex&) = delete;

    bool valid() const { return valid_; }
    // True while some thread of this process holds the lock.
    bool locked_in_process() const { return word_.load(std::memory_order_acquire) != 0; }
    const std::string& name() const { return name_; }

    // In-process part first, lock file second. Nested locking by the owning thread only counts;
    // the lock file is released when the outermost unlock runs.
    void lock();
    bool try_lock();
    bool timed_lock(deadline_type deadline);
    // Lock file first, in-process part second.
    void unlock();

private:
    // In-process recursive spin mutex.
    bool local_try_lock();
    void local_lock();
    bool local_timed_lock(deadline_type deadline);
    void local_unlock();

    std::string name_;                 // full object name, also the lock file's name
    int fd_ = -1;                      // the open lock file, -1 until opened
    std::atomic<uint32_t> word_{0};    // 0 free, 1 taken; changed only by compare-and-exchange
    uint32_t count_ = 0;               // recursion count of the owner
    std::atomic<uint32_t> owner_{0};   // owning thread id, 0 when free
    bool valid_ = false;
};

// Locks a valid file_lock_mutex for its lifetime; can be released early.
class scoped_file_lock {
public:
    explicit scoped_file_lock(file_lock_mutex& m) : m_(&m) {
        if (m_->valid()) {
            m_->lock();
            held_ = true;
        }
    }
    ~scoped_file_lock() { release(); }
    scoped_file_lock(const scoped_file_lock&) = delete;
    scoped_file_lock& operator=(const scoped_file_lock&) = delete;

    void release() {
        if (held_) {
            held_ = false;
            m_->unlock();
        }
    }

private:
    file_lock_mutex* m_;
    bool held_ = false;
};

} // namespace KorvoOS
