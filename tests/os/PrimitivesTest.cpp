// Mutexes, events, threads and the stopwatch; named objects against a real second process.
#include "common/TestSupport.h"
#include "os/FileLockMutex.h"
#include "os/KorvoEvent.h"
#include "os/KorvoMutex.h"
#include "os/KorvoThread.h"
#include "os/KorvoTime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace KorvoOS;
using korvo::test::ChildProcess;
using korvo::test::MakeTempDir;
using korvo::test::ReadFile;
using korvo::test::WaitUntil;
using Clock = std::chrono::steady_clock;

namespace {

// Starts os_peer holding an object and waits until it says so.
void StartHolder(ChildProcess& peer, const std::vector<std::string>& args,
                 std::string* text = nullptr) {
    // Each call uses a new temporary directory, so a marker left by an earlier peer cannot end the
    // wait. The marker goes last on the command line, where os_peer expects it.
    std::string marker = MakeTempDir() + "/marker";
    std::vector<std::string> all = args;
    all.push_back(marker);
    ASSERT_TRUE(peer.Start(OS_PEER, all));
    // os_peer writes a ".tmp" file and renames it, so once the marker exists its text is complete.
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(marker); }))
        << "peer did not take the object";
    if (text != nullptr) {
        *text = ReadFile(marker);
    }
}

// Uses the steady clock, so wall-clock changes cannot distort the timing checks.
long MillisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

} // namespace

// The peer holds the named mutex from another process. The object here has a default timeout of 0,
// which `Lock(-1)` uses, so it fails at once. An explicit 200 ms wait must take at least 190 ms.
TEST(NamedMutex, HeldElsewhereTimesOutAndDeadHolderReleasesIt) {
    ChildProcess peer;
    StartHolder(peer, {"mutex", "PYR0mutexName7"});

    CKorvoMutex mutex("PYR0mutexName7", 0);
    auto start = Clock::now();
    EXPECT_EQ(mutex.Lock(-1), -1) << "default timeout 0: fails at once";
    EXPECT_LT(MillisSince(start), 1000);

    start = Clock::now();
    EXPECT_EQ(mutex.Lock(200), -1);
    EXPECT_GE(MillisSince(start), 190);

    // SIGKILL gives the peer no chance to unlock, so the next lock proves the mutex recovers from
    // a dead holder.
    peer.Kill(SIGKILL);
    peer.Wait();
    EXPECT_EQ(mutex.Lock(10000), 0) << "a holder that died leaves the mutex acquirable";
    // Nested locking by the owner succeeds, and each Lock needs its own Unlock.
    EXPECT_EQ(mutex.Lock(0), 0) << "recursive";
    EXPECT_EQ(mutex.Unlock(), 0);
    EXPECT_EQ(mutex.Unlock(), 0);

    // Usable for good afterwards, also by a fresh object of the same name.
    CKorvoMutex again("PYR0mutexName7", 0);
    EXPECT_EQ(again.Lock(-1), 0);
    EXPECT_EQ(again.Unlock(), 0);
}

TEST(NamedMutex, AutoMutexAndUnnamed) {
    CKorvoMutex named("PYR0mutexName1");
    {
        // Locks at construction with a 1000 ms wait.
        CAutoMutex hold(&named, true, 1000);
        std::atomic<int> otherResult{1};
        // A separate object of the same name in another thread must fail its 50 ms attempt while
        // this thread holds the mutex.
        std::thread other([&] { otherResult = CKorvoMutex("PYR0mutexName1").Lock(50); });
        other.join();
        EXPECT_EQ(otherResult, -1) << "another thread (own mapping) sees it held";
        hold.Unlock();
        // The second Unlock on the holder has no effect.
        hold.Unlock(); // a second release has no effect
    }
    std::thread freeThread([&] {
        CKorvoMutex view("PYR0mutexName1");
        EXPECT_EQ(view.Lock(1000), 0);
        view.Unlock();
    });
    freeThread.join();

    // A default-constructed mutex is unnamed and recursive within one thread.
    CKorvoMutex local;
    EXPECT_FALSE(local.IsNamed());
    EXPECT_EQ(local.Lock(), 0);
    EXPECT_EQ(local.Lock(), 0);
    EXPECT_EQ(local.Unlock(), 0);
    EXPECT_EQ(local.Unlock(), 0);
    // A holder built on nullptr holds nothing, and its destruction must do nothing either.
    CAutoMutex nothing(nullptr);
}

// While the peer holds the file lock, `try_lock` fails and `timed_lock` waits out its deadline.
// After the peer is killed, the lock can be taken.
TEST(FileLockMutex, HeldElsewhereAndReleasedByDeath) {
    ChildProcess peer;
    StartHolder(peer, {"filelock", "PYR0testLock"});
    file_lock_mutex lock("PYR0testLock");
    ASSERT_TRUE(lock.valid());
    EXPECT_FALSE(lock.try_lock());
    auto start = Clock::now();
    EXPECT_FALSE(lock.timed_lock(Clock::now() + std::chrono::milliseconds(200)));
    EXPECT_GE(MillisSince(start), 190);
    // A failed attempt must not leave this process's part of the lock held.
    EXPECT_FALSE(lock.locked_in_process()) << "a failed attempt releases the in-process part";

    peer.Kill(SIGKILL);
    peer.Wait();
    EXPECT_TRUE(lock.timed_lock(Clock::now() + std::chrono::seconds(10)));
    lock.unlock();
}

// The owner may nest. Other threads' `try_lock` fails until the last unlock.
TEST(FileLockMutex, ThreadsAndNesting) {
    file_lock_mutex lock("PYR0testLock");
    lock.lock();
    lock.lock(); // nested by the owner
    std::atomic<bool> otherGot{true};
    // Each probe runs on its own thread, which never owns the lock.
    std::thread([&] { otherGot = lock.try_lock(); }).join();
    EXPECT_FALSE(otherGot);
    lock.unlock();
    std::thread([&] { otherGot = lock.try_lock(); }).join();
    EXPECT_FALSE(otherGot) << "still held after the inner unlock";
    lock.unlock();
    // A successful probe unlocks at once, so the lock is not left held.
    std::thread([&] {
        otherGot = lock.try_lock();
        if (otherGot) {
            lock.unlock();
        }
    }).join();
    EXPECT_TRUE(otherGot);

    // Scoped holder, released early.
    {
        // Locks on construction. `release()` gives the lock up before the scope ends.
        scoped_file_lock hold(lock);
        EXPECT_TRUE(lock.locked_in_process());
        hold.release();
        EXPECT_FALSE(lock.locked_in_process());
    }
}

TEST(KorvoEvent, ManualAndAutomaticReset) {
    // The second argument is the default timeout for `Wait()`. With 0, it returns -1 at once while
    // unset. The `crossThread` event uses -1 and waits through the setter's 20 ms sleep.
    CKorvoEvent manual(true, 0);
    EXPECT_EQ(manual.Wait(), -1);
    manual.Set();
    EXPECT_EQ(manual.Wait(), 0);
    EXPECT_EQ(manual.Wait(), 0) << "manual reset stays signalled";
    manual.Reset();
    EXPECT_EQ(manual.Wait(10), -1);

    CKorvoEvent automatic(false, 0);
    automatic.Set();
    EXPECT_EQ(automatic.Wait(), 0);
    EXPECT_EQ(automatic.Wait(), -1) << "automatic reset clears on the wait that saw it";

    CKorvoEvent crossThread(true, -1);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        crossThread.Set();
    });
    EXPECT_EQ(crossThread.Wait(), 0);
    setter.join();
}

namespace {
// Adds the context on entry, polls the stop flag every millisecond, then adds 1000 on exit. The
// counter therefore shows both that the thread ran and that it saw the stop. Example: context 5
// gives 5 while running and 1005 after Stop.
void Worker(const StopFlag* stop, void* user, uintptr_t context) {
    auto* counter = static_cast<std::atomic<int>*>(user);
    counter->fetch_add(static_cast<int>(context));
    while (stop->load() == 0) {
        SleepMs(1);
    }
    counter->fetch_add(1000);
}
} // namespace

TEST(KorvoThread, StartStopAndPriority) {
    std::atomic<int> counter{0};
    CKorvoThread thread;
    // With a null function, Start returns 0, starts no thread, and the done event stays signalled.
    EXPECT_EQ(thread.Start(nullptr, &counter), 0);
    EXPECT_EQ(thread.DoneEvent().Wait(0), 0) << "no thread: done stays signalled";

    thread.SetContext(5);
    // A nonzero return means the thread started at normal priority.
    EXPECT_NE(thread.Start(Worker, &counter), 0) << "normal priority always applies";
    EXPECT_TRUE(WaitUntil([&] { return counter.load() == 5; }));
    EXPECT_EQ(thread.DoneEvent().Wait(0), -1);

    // Raising priority needs privilege, so this part runs only as root.
    if (geteuid() == 0) {
        EXPECT_EQ(thread.SetPriority(3), 0);
        // errno is cleared because getpriority can legitimately return -1.
        errno = 0;
        EXPECT_EQ(getpriority(PRIO_PROCESS, thread.ThreadId()), CKorvoThread::NiceValueOf(3));
        // Ten nice steps above the process's own value (which is not 0 when the suite runs under
        // `nice`), within the nice range.
        EXPECT_EQ(CKorvoThread::NiceValueOf(3), std::max(-20, CKorvoThread::NiceValueOf(2) - 10))
            << "highest, not above normal";
    }
    EXPECT_EQ(thread.SetPriority(0), 0) << "lowering needs no privilege";
    // Index 7 is refused with 1.
    EXPECT_EQ(thread.SetPriority(7), 1);

    // The done event then signals, and 1005 proves the worker saw the stop.
    thread.Stop(true); // returns without waiting
    EXPECT_TRUE(thread.DoneEvent().Wait(10000) == 0);
    EXPECT_EQ(counter.load(), 1005);
    thread.Stop(false);

    // With no thread running, SetPriority returns 1.
    EXPECT_EQ(thread.SetPriority(CKorvoThread::kPriorityNormal), 1) << "no thread runs";
    // Restart runs Worker again with the same context 5 and counter, so the counter reaches 1010.
    EXPECT_NE(thread.Restart(), 0);
    EXPECT_TRUE(WaitUntil([&] { return counter.load() == 1010; }));
    // The destructor stops and waits.
}

TEST(KorvoThread, StartWithoutWaitingRunsAndTheThreadAppliesItsPriority) {
    // The priority stored before the start, and one set while the thread starts, both reach it:
    // the thread applies the index it reads after publishing its id, SetPriority stores the
    // index before it looks at the id.
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> counter{0};
        CKorvoThread thread;
        thread.SetContext(3);
        // Returns 1 because no thread exists, but index 1 is stored for the start.
        EXPECT_EQ(thread.SetPriority(1), 1) << "no thread runs: kept for the start";
        // Returns 1 and reports the thread running at once.
        EXPECT_EQ(thread.StartWithoutWaiting(Worker, &counter), 1);
        EXPECT_TRUE(thread.IsRunning());
        // Odd rounds change the index to 0 while the thread may still be starting. The expected
        // nice value follows the last index stored.
        if (round % 2 == 1) {
            thread.SetPriority(0); // races with the thread's own look
        }
        // Waits for both the context and the published id, since getpriority needs the id.
        ASSERT_TRUE(WaitUntil([&] { return counter.load() == 3 && thread.ThreadId() != 0; }));
        const int expected = CKorvoThread::NiceValueOf(round % 2 == 1 ? 0 : 1);
        // Retried because the thread applies the priority itself, possibly after its id appears.
        EXPECT_TRUE(WaitUntil([&] {
            errno = 0;
            return getpriority(PRIO_PROCESS, thread.ThreadId()) == expected;
        })) << "round "
            << round;
        thread.Stop(false);
        // Stop(false) waited, so the worker's 1000 was added: 3 + 1000.
        EXPECT_EQ(counter.load(), 1003);
    }
    CKorvoThread none;
    // With a null function, StartWithoutWaiting returns 0.
    EXPECT_EQ(none.StartWithoutWaiting(nullptr, nullptr), 0);
}

TEST(KorvoTime, Stopwatch) {
    CKorvoTime watch;
    SleepMs(30);
    // A new stopwatch is paused, so the 30 ms before Resume are not counted.
    EXPECT_EQ(watch.GetMilliseconds(), 0u) << "stopped until resumed";
    watch.Resume();
    SleepMs(100);
    watch.Pause();
    SleepMs(50);
    uint64_t ms = watch.GetMilliseconds();
    // Only the 100 ms between Resume and Pause count. The 50 ms after Pause must not.
    EXPECT_GE(ms, 95u);
    EXPECT_LT(ms, 140u + 400u); // loose upper bound: loaded machines oversleep
    EXPECT_EQ(watch.GetMicroseconds(), watch.GetMilliseconds() * 1000);

    // Sets the elapsed time directly. 5,000,000 µs reads as 5000 ms and 5 s, and the watch stays
    // paused.
    watch.SetMicroseconds(5'000'000);
    EXPECT_EQ(watch.GetMilliseconds(), 5000u);
    EXPECT_EQ(watch.GetSeconds(), 5u);
    EXPECT_FALSE(watch.IsRunning());
}

// Two objects of one name act as one lock. The holding thread can nest through either object, and
// other threads fail through either.
TEST(FileLockMutex, TwoObjectsOfOneNameAreOneLock) {
    file_lock_mutex first("PYR0sameName");
    file_lock_mutex second("PYR0sameName");
    ASSERT_TRUE(first.valid());
    ASSERT_TRUE(second.valid());
    first.lock();
    // Before, the second object's own descriptor waited for the first one's file lock for ever.
    EXPECT_TRUE(second.timed_lock(Clock::now() + std::chrono::milliseconds(500)))
        << "the holding thread nests through another object of the name";
    EXPECT_TRUE(second.locked_in_process());
    std::atomic<bool> otherGot{true};
    std::thread([&] { otherGot = second.try_lock(); }).join();
    EXPECT_FALSE(otherGot) << "other threads still wait, whichever object they use";
    second.unlock();
    first.unlock();
    // After both unlocks, neither object reports the lock held in this process.
    EXPECT_FALSE(second.locked_in_process());
    std::thread([&] {
        otherGot = second.try_lock();
        if (otherGot) {
            second.unlock();
        }
    }).join();
    EXPECT_TRUE(otherGot);
}

// `CAutoMutex` reports whether it got the lock, and a wait time passed to it does not change the
// mutex's default.
TEST(NamedMutex, AutoMutexTellsWhetherItHoldsAndKeepsTheDefaultTimeout) {
    CKorvoMutex mutex("PYR0mutexName3", 5000);
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        CKorvoMutex own("PYR0mutexName3");
        CAutoMutex hold(&own, true, -1);
        held = hold.Locked();
        while (!release.load()) {
            SleepMs(1);
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
    {
        auto start = Clock::now();
        // Waits 50 ms for a mutex another thread holds. Finishing well under 2000 ms shows the 50
        // ms applied, not the 5000 default.
        CAutoMutex late(&mutex, true, 50);
        EXPECT_FALSE(late.Locked()) << "a timed-out holder must know it has no lock";
        EXPECT_LT(MillisSince(start), 2000);
        EXPECT_EQ(mutex.Timeout(), 5000) << "the time-out was for that wait only";
    }
    // A probe with timeout 0 fails, so destroying the timed-out holder did not unlock the other
    // thread's hold.
    CKorvoMutex probe("PYR0mutexName3", 0);
    EXPECT_EQ(probe.Lock(-1), -1) << "the timed-out holder released nothing";
    release = true;
    holder.join();
    CAutoMutex now(&mutex, true, 1000);
    EXPECT_TRUE(now.Locked());
    now.Unlock();
    EXPECT_FALSE(now.Locked());
    // `false` means no lock at construction.
    CAutoMutex deferred(&mutex, false);
    EXPECT_FALSE(deferred.Locked());
    CAutoMutex none(nullptr);
    EXPECT_FALSE(none.Locked());
}

// In a child running at nice 5, thread priorities are offsets from the process's value. Normal
// gives 5, index 1 gives 10 and index 0 gives 15.
TEST(KorvoThread, PrioritiesAreRelativeToTheProcess) {
    // A child that runs at nice 5 (unprivileged where the machine allows it), as a service started
    // from a niced shell would.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Each failed check exits with its own code, which the parent reports.
        if (setpriority(PRIO_PROCESS, 0, 5) != 0) {
            _exit(10);
        }
        bool privileged = true;
        if (geteuid() == 0) {
            // The group is changed before the user, since after setuid the process can no longer
            // change its group.
            privileged = !(setgid(korvo::test::kUnprivilegedUid) == 0 &&
                           setuid(korvo::test::kUnprivilegedUid) == 0);
        }
        std::atomic<int> counter{0};
        CKorvoThread thread;
        // Start returns 0 when normal priority could not be applied.
        if (thread.Start(Worker, &counter) == 0) {
            _exit(11); // normal must apply
        }
        if (getpriority(PRIO_PROCESS, thread.ThreadId()) != 5) {
            _exit(12);
        }
        if (thread.SetPriority(1) != 0 || getpriority(PRIO_PROCESS, thread.ThreadId()) != 10) {
            _exit(13);
        }
        if (thread.SetPriority(0) != 0 || getpriority(PRIO_PROCESS, thread.ThreadId()) != 15) {
            _exit(14);
        }
        // Unprivileged, index 3 would raise the thread above the process and must be refused with
        // 1.
        if (!privileged && thread.SetPriority(3) != 1) {
            _exit(15); // raising above the process needs privilege
        }
        if (thread.SetPriority(CKorvoThread::kPriorityNormal) != 0) {
            _exit(16);
        }
        // `_exit` skips atexit handlers and the test framework's teardown in the forked child.
        thread.Stop(false);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check " << WEXITSTATUS(status);
}
