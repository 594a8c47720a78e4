// Mutexes: process-local, or named and shared by every process of this user.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace KorvoOS {

class NamedMutex;

// A recursive mutex. Unnamed: private to the process, Lock never times out. Named: a robust
// process-shared mutex in the shared-object directory; a holder that died without unlocking
// leaves it acquirable (the next Lock succeeds).
class CKorvoMutex {
public:
    // `name` null or empty: unnamed. `defaultTimeout` in ms, -1 infinite.
    explicit CKorvoMutex(const char* name = nullptr, int32_t defaultTimeout = -1);
    virtual ~CKorvoMutex();
    CKorvoMutex(const CKorvoMutex&) = delete;
    CKorvoMutex& operator=(const CKorvoMutex&) = delete;

    // Named: waits `timeout` ms (-1: the default timeout; a negative default waits forever);
    // 0 when acquired, -1 on time-out or failure. Unnamed: always waits, 0.
    int Lock(int32_t timeout = -1);
    // As Lock, with a time-out for this call only: `timeout` ms, any negative value waiting
    // forever. The default time-out is neither used nor changed.
    int LockWithin(int32_t timeout);
    // 0, or -1 for a named mutex that could not be created.
    int Unlock();
    void SetTimeout(int32_t ms) { timeout_.store(ms, std::memory_order_relaxed); }
    int32_t Timeout() const { return timeout_.load(std::memory_order_relaxed); }
    bool IsNamed() const { return named_; }

private:
    std::unique_ptr<NamedMutex> handle_; // named: the shared mutex (null when it could not be made)
    std::recursive_mutex local_;         // unnamed: the process-local mutex
    bool named_ = false;
    std::atomic<int32_t> timeout_{-1}; // default timeout in ms, -1 infinite
};

// Scoped lock on a CKorvoMutex (which may be null). The time-out applies to this wait only (-1
// waits forever) and leaves the mutex's default alone. A wait that timed out or failed leaves the
// holder without the lock: Locked() tells, and nothing is released later.
class CAutoMutex {
public:
    CAutoMutex(CKorvoMutex* mutex, bool lockNow = true, int32_t timeout = -1);
    virtual ~CAutoMutex();
    CAutoMutex(const CAutoMutex&) = delete;
    CAutoMutex& operator=(const CAutoMutex&) = delete;

    // True while this holder holds the mutex.
    bool Locked() const { return !released_; }
    void Unlock();

private:
    CKorvoMutex* mutex_;
    bool released_; // true when there is nothing left to release
};

} // namespace KorvoOS
