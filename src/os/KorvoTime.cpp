/*
 * Wraps the monotonic clock as a 32-bit millisecond tick, adds sleep and thread and process ids,
 * and builds the CKorvoTime stopwatch on those ticks. The stopwatch measures from startTick_,
 * subtracts the time spent stopped (paused_, grown on each Resume) and adds offset_. It begins
 * stopped, so it reads 0 until the first Resume.
 */
#include "os/KorvoTime.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace KorvoOS {

namespace {
// Difference of two 32-bit tick readings, correct across one wrap of the counter.
uint64_t TickDiff(uint64_t later, uint64_t earlier) {
    // Example: later 5 and earlier 0xFFFFFFFB give 10, because the 32-bit subtraction wraps.
    return static_cast<uint32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}
} // namespace

uint32_t GetTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void SleepMs(uint32_t ms) {
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time still left into req, so after a signal only the rest of the sleep
    // is resumed.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

uint32_t CurrentThreadId() {
    // Not cached: the thread that forks keeps running in the child under a new id.
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

CKorvoTime::CKorvoTime() {
    startTick_ = stopTick_ = GetTickCount();
}

CKorvoTime::~CKorvoTime() { state_ = kStopped; }

void CKorvoTime::Resume() {
    if (state_ != kStopped) {
        return;
    }
    paused_ += TickDiff(GetTickCount(), stopTick_);
    state_ = kRunning;
}

void CKorvoTime::Pause() {
    if (state_ != kRunning) {
        return;
    }
    stopTick_ = GetTickCount();
    state_ = kStopped;
}

uint64_t CKorvoTime::GetMilliseconds() const {
    uint64_t end = state_ == kRunning ? GetTickCount() : stopTick_;
    return TickDiff(end, startTick_) - paused_ + offset_;
}

void CKorvoTime::SetMilliseconds(uint64_t value) {
    startTick_ = stopTick_ = GetTickCount();
    paused_ = 0;
    offset_ = value;
}

} // namespace KorvoOS
