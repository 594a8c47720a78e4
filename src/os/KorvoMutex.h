// Mutexes: process-local, or named and shared by every process of this user.
#pragma once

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
    // 0, or -1 for a named mutex that could not be created.
    int Unlock();
    void SetTimeout(int32_t ms) { timeout_ = ms; }
    int32_t Timeout() const { return timeout_; }
    bool IsNamed() const { return named_; }

private:
    std::unique_ptr<NamedMutex> handle_; // named: the shared mutex (null when it could not be made)
    std::recursive_mutex local_;         // unnamed: the process-local mutex
    bool named_ = false;
    int32_t timeout_ = -1; // default timeout in ms, -1 infinite
};

// Scoped lock on a CKorvoMutex (which may be null). A timed-out wait is ignored; the later release
// of a mutex that was not acquired has no effect.
class CAutoMutex {
public:
    CAutoMutex(CKorvoMutex* mutex, bool lockNow = true, int32_t timeout = -1);
    virtual ~CAutoMutex();
    CAutoMutex(const CAutoMutex&) = delete;
    CAutoMutex& operator=(const CAutoMutex&) = delete;

    void Unlock();

private:
    CKorvoMutex* mutex_;
    bool released_; // true when there is nothing left to release
};

} // namespace KorvoOS
