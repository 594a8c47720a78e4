// Millisecond clock, sleep, thread id and the stopwatch.
#pragma once

#include <cstdint>

namespace KorvoOS {

// Milliseconds of a monotonic clock, truncated to 32 bits: it wraps after about 49.7 days, and
// callers treat a reading below their start as expired.
uint32_t GetTickCount();

// Sleeps the calling thread for `ms` milliseconds.
void SleepMs(uint32_t ms);

// The kernel's id of the calling thread (never 0).
uint32_t CurrentThreadId();
// The id of the calling process.
uint32_t CurrentProcessId();

// Stopwatch in milliseconds. Starts stopped at 0; Resume/Pause accumulate running time. One owner
// uses it at a time (no lock).
class CKorvoTime {
public:
    CKorvoTime();
    virtual ~CKorvoTime();

    void Resume();
    void Pause();
    uint64_t GetMilliseconds() const;
    uint64_t GetMicroseconds() const { return GetMilliseconds() * 1000; }
    uint64_t GetSeconds() const { return GetMilliseconds() / 1000; }
    // Restart the count from `value` without changing running/stopped.
    void SetMilliseconds(uint64_t value);
    void SetMicroseconds(uint64_t value) { SetMilliseconds(value / 1000); }
    bool IsRunning() const { return state_ == kRunning; }

private:
    static constexpr int32_t kRunning = 0;
    static constexpr int32_t kStopped = 2;

    int32_t state_ = kStopped;
    uint64_t startTick_ = 0; // tick reading when the count (re)started
    uint64_t stopTick_ = 0;  // tick reading of the last Pause
    uint64_t offset_ = 0;    // added to the elapsed time (SetMilliseconds)
    uint64_t paused_ = 0;    // total ms spent stopped since the count started
};

} // namespace KorvoOS
