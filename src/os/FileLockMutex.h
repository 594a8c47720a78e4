// Cross-process lock on a lock file in the shared-object directory, with an in-process recursive
// spin mutex in front of it. flock() alone neither keeps threads that share one descriptor apart
// nor nests, so threads of one process first meet at the in-process part and only the owning thread
// holds the file lock. The operating system drops a dead process's file locks.
//
// The lock file and the in-process part belong to the name, not to the object: every
// file_lock_mutex of one name in a process shares them (the file is opened once per process, and
// closed when the last object of the name goes), so two objects of one name nest like one instead
// of deadlocking a thread against itself.
//
// Locks do not follow fork(): in the child every lock file is closed and opened afresh and the
// in-process parts are cleared, so a child never keeps a lock of its parent alive (close-on-exec
// covers only exec).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace KorvoOS {

namespace detail {
struct FileLockState;
}

class file_lock_mutex {
public:
    using deadline_type = std::chrono::steady_clock::time_point;

    // Makes sure the lock file `name` exists in the shared-object directory (keeping its contents)
    // and opens it, once per process and name. Any failure leaves the object invalid; lock and
    // unlock then do nothing.
    explicit file_lock_mutex(std::string name);
    ~file_lock_mutex();
    file_lock_mutex(const file_lock_mutex&) = delete;
    file_lock_mutex& operator=(const file_lock_mutex&) = delete;

    bool valid() const;
    // True while some thread of this process holds the lock.
    bool locked_in_process() const;
    const std::string& name() const { return name_; }

    // In-process part first, lock file second. Nested locking by the owning thread only counts;
    // the lock file is released when the outermost unlock runs.
    void lock();
    bool try_lock();
    bool timed_lock(deadline_type deadline);
    // Lock file first, in-process part second.
    void unlock();

    // True when the lock file is held exclusively through another descriptor (another process, in
    // practice). Probes with a shared non-blocking lock on a descriptor of its own, so probes
    // never conflict with each other, only with an exclusive holder. False when invalid.
    bool held_elsewhere() const;

private:
    bool local_try_lock();
    void local_lock();
    bool local_timed_lock(deadline_type deadline);
    void local_unlock();

    std::string name_;                  // full object name, also the lock file's name
    detail::FileLockState* state_;      // shared by every object of this name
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
