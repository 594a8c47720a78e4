// Worker thread with a cooperative stop flag.
#pragma once

#include "os/KorvoEvent.h"

#include <atomic>
#include <cstdint>
#include <thread>

namespace KorvoOS {

// The stop flag a worker polls; it must return soon after the flag becomes non-zero.
using StopFlag = std::atomic<uint8_t>;
using ThreadFunction = void (*)(const StopFlag* stop, void* user, uintptr_t context);

class CKorvoThread {
public:
    // Priority indexes: 0 lowest, 1 below normal, 2 normal, 3 highest, 4 time critical.
    static constexpr int kPriorityNormal = 2;

    CKorvoThread();
    // Stops (waiting for the end) and closes.
    virtual ~CKorvoThread();
    CKorvoThread(const CKorvoThread&) = delete;
    CKorvoThread& operator=(const CKorvoThread&) = delete;

    // Starts `fn(stop, user, context)`. A null function starts nothing and returns 0. A thread
    // still running from an earlier Start is stopped first. Returns non-zero when the priority was
    // applied.
    int Start(ThreadFunction fn, void* user);
    // Starts like Start, but returns without waiting for the thread to run: the thread applies
    // the priority itself as it begins (ThreadId is 0 until then). For threads started on a path
    // someone waits on, where the hand-over costs a scheduling round trip. 1 when a thread was
    // started, 0 for a null function.
    int StartWithoutWaiting(ThreadFunction fn, void* user);
    // Start again with the stored function and user data (0 when there is none).
    int Restart();
    // Sets the stop flag; unless `withoutWaiting`, waits for the thread's end and forgets it.
    void Stop(bool withoutWaiting = false);
    // Stores the index and applies it to the running thread: 0 on success, 1 on failure (also for
    // an index outside 0 to 4, or when no thread runs; the index is then used by the next Start).
    int SetPriority(int index);
    int Priority() const { return priority_.load(); }
    void SetContext(uintptr_t value) { context_ = value; }
    bool IsRunning() const { return thread_.joinable() && !done_.IsSet(); }
    // Kernel thread id of the running thread, 0 when none.
    uint32_t ThreadId() const { return tid_.load(); }
    // Signalled while no thread runs (manual reset).
    CKorvoEvent& DoneEvent() { return done_; }

    // The nice value a priority index (0 to 4) maps to: the process's own nice value (that of its
    // main thread) plus 10, 5, 0, -10, or -75 for time critical, kept within -20 to 19. Raising
    // above the process's value needs privilege and may fail; normal always succeeds.
    static int NiceValueOf(int index);

private:
    // Start (`wait`: until the thread runs, then applies the priority) or StartWithoutWaiting.
    int Launch(ThreadFunction fn, void* user, bool wait);
    bool ApplyPriority();

    uintptr_t context_ = 0; // third value handed to the thread function
    ThreadFunction fn_ = nullptr;
    void* user_ = nullptr;
    std::thread thread_;
    StopFlag stop_{0};
    CKorvoEvent done_{true};                     // manual reset, signalled while idle
    std::atomic<int> priority_{kPriorityNormal}; // read by a thread starting itself
    std::atomic<uint32_t> tid_{0};               // kernel id of the running thread
};

} // namespace KorvoOS
