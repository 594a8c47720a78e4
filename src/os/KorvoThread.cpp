#include "os/KorvoThread.h"

#include "os/KorvoTime.h"

#include <cerrno>
#include <future>
#include <sys/resource.h>
#include <unistd.h>

namespace KorvoOS {

namespace {
// System thread priorities of the five indexes (above-normal has no index).
constexpr int kSystemPriority[] = {-2, -1, 0, 2, 15};
} // namespace

int CKorvoThread::NiceValueOf(int index) {
    // Relative to the process's own nice value (that of its main thread), so that "normal" is what
    // the process runs at. Each system priority step is five nice steps, within the nice range.
    errno = 0;
    int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (base == -1 && errno != 0) {
        base = 0;
    }
    int nice = base - kSystemPriority[index] * 5;
    return nice < -20 ? -20 : nice > 19 ? 19 : nice;
}

CKorvoThread::CKorvoThread() {
    done_.Set();
}

CKorvoThread::~CKorvoThread() {
    Stop(false);
}

bool CKorvoThread::ApplyPriority() {
    const uint32_t tid = tid_.load();
    const int priority = priority_.load();
    if (tid == 0 || priority < 0 || priority > 4) {
        return false;
    }
    bool applied = setpriority(PRIO_PROCESS, tid, NiceValueOf(priority)) == 0;
    // Normal never fails: a thread that an unprivileged caller started at a weaker value than the
    // process's keeps it.
    return applied || priority == kPriorityNormal;
}

int CKorvoThread::Start(ThreadFunction fn, void* user) {
    return Launch(fn, user, true);
}

int CKorvoThread::StartWithoutWaiting(ThreadFunction fn, void* user) {
    return Launch(fn, user, false);
}

int CKorvoThread::Launch(ThreadFunction fn, void* user, bool wait) {
    fn_ = fn;
    user_ = user;
    if (fn == nullptr) {
        return 0;
    }
    if (thread_.joinable()) {
        Stop(false);
    }
    done_.Reset();
    stop_.store(0);
    std::promise<void> started;
    auto startedFuture = started.get_future();
    thread_ = std::thread([this, fn, user, wait, started = std::move(started)]() mutable {
        tid_.store(CurrentThreadId());
        if (wait) {
            started.set_value(); // the starter applies the priority
        } else {
            // A SetPriority meanwhile stores its index before it looks at tid_, and this reads
            // the index after storing tid_: one of the two applies the last index.
            ApplyPriority();
        }
        fn(&stop_, user, context_);
        done_.Set();
    });
    if (!wait) {
        return 1;
    }
    startedFuture.wait();
    return ApplyPriority() ? 1 : 0;
}

int CKorvoThread::Restart() {
    return fn_ != nullptr ? Start(fn_, user_) : 0;
}

void CKorvoThread::Stop(bool withoutWaiting) {
    if (!thread_.joinable()) {
        return;
    }
    stop_.store(1);
    if (withoutWaiting) {
        return;
    }
    thread_.join();
    tid_.store(0);
    done_.Set();
}

int CKorvoThread::SetPriority(int index) {
    priority_ = index;
    return ApplyPriority() ? 0 : 1;
}

} // namespace KorvoOS
