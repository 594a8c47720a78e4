#include "os/FileLockMutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "os/KorvoTime.h"
#include "os/ProcessLifetime.h"
#include "os/SharedDirectory.h"

namespace KorvoOS {

namespace detail {

// One per name and process.
struct FileLockState {
    std::string name;
    std::atomic<int> fd{-1};      // the lock file, held exclusively by the owner
    std::atomic<int> probeFd{-1}; // a second descriptor, only for shared probes
    std::atomic<uint32_t> word{0};  // 0 free, 1 taken; changed only by compare-and-exchange
    std::atomic<uint32_t> owner{0}; // owning thread id, 0 when free
    uint32_t count = 0;             // recursion count, touched by the owner only
    uint32_t users = 0;             // live objects of the name (under the table's lock)
};

} // namespace detail

namespace {

using detail::FileLockState;

constexpr int kLockFlags = O_RDWR;
constexpr int kProbeFlags = O_RDONLY;

struct StateTable {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<FileLockState>> byName;
};

// Opens `name` in the child of a fork: only async-signal-safe calls, no allocation.
int ReopenInChild(const char* name, int flags) {
    int dirFd = SharedObjectDirectoryFd();
    if (dirFd < 0) {
        return -1;
    }
    int fd = openat(dirFd, name, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

StateTable& Table();

void BeforeFork() { Table().lock.lock(); }
void AfterForkInParent() { Table().lock.unlock(); }
void AfterForkInChild() {
    StateTable& table = Table();
    for (auto& [name, state] : table.byName) {
        for (auto* fd : {&state->fd, &state->probeFd}) {
            int old = fd->exchange(-1);
            if (old >= 0) {
                // Closing the child's copy leaves the parent's lock alone; reopening gives the
                // child a descriptor of its own that holds nothing.
                close(old);
                fd->store(ReopenInChild(state->name.c_str(),
                                        fd == &state->fd ? kLockFlags : kProbeFlags));
            }
        }
        state->owner.store(0);
        state->count = 0;
        state->word.store(0);
    }
    table.lock.unlock();
}

// Never destroyed: threads still sending while the process exits may lock.
StateTable& Table() {
    static StateTable* table = [] {
        auto* t = KeepForProcessLife(new StateTable);
        pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
        return t;
    }();
    return *table;
}

FileLockState* StateFor(const std::string& name) {
    StateTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto& slot = table.byName[name];
    if (!slot) {
        slot = std::make_unique<FileLockState>();
        slot->name = name;
    }
    ++slot->users;
    if (slot->fd.load() < 0) {
        int fd = OpenSharedObjectFile(name, kLockFlags | O_CREAT);
        if (fd >= 0) {
            int probe = OpenSharedObjectFile(name, kProbeFlags);
            if (probe < 0) {
                close(fd);
                fd = -1;
            }
            slot->probeFd.store(probe);
            slot->fd.store(fd);
        }
    }
    return slot.get();
}

// The last object of a name closes its descriptors (dropping a lock it still held, as closing the
// file always did); the next one opens them again.
void ReleaseState(FileLockState* state) {
    std::lock_guard<std::mutex> guard(Table().lock);
    if (--state->users == 0) {
        for (auto* fd : {&state->fd, &state->probeFd}) {
            int old = fd->exchange(-1);
            if (old >= 0) {
                close(old);
            }
        }
        state->owner.store(0);
        state->count = 0;
        state->word.store(0);
    }
}

} // namespace

file_lock_mutex::file_lock_mutex(std::string name)
    : name_(std::move(name)), state_(StateFor(name_)) {}

file_lock_mutex::~file_lock_mutex() { ReleaseState(state_); }

bool file_lock_mutex::valid() const { return state_->fd.load(std::memory_order_acquire) >= 0; }

bool file_lock_mutex::locked_in_process() const {
    return state_->word.load(std::memory_order_acquire) != 0;
}

bool file_lock_mutex::local_try_lock() {
    uint32_t self = CurrentThreadId();
    if (state_->owner.load(std::memory_order_acquire) == self) {
        // Recursion; the count cannot realistically overflow in this library's use.
        ++state_->count;
        return true;
    }
    uint32_t expected = 0;
    if (!state_->word.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        return false;
    }
    state_->owner.store(self, std::memory_order_release);
    state_->count = 1;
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
    if (state_->owner.load(std::memory_order_acquire) != CurrentThreadId()) {
        return;
    }
    if (--state_->count == 0) {
        state_->owner.store(0, std::memory_order_release);
        state_->word.store(0, std::memory_order_release);
    }
}

void file_lock_mutex::lock() {
    if (!valid()) {
        return;
    }
    local_lock();
    if (state_->count > 1) {
        return; // nested: this thread already holds the lock file
    }
    while (flock(state_->fd.load(), LOCK_EX) != 0 && errno == EINTR) {
    }
}

bool file_lock_mutex::try_lock() {
    if (!valid() || !local_try_lock()) {
        return false;
    }
    if (state_->count > 1) {
        return true;
    }
    if (flock(state_->fd.load(), LOCK_EX | LOCK_NB) != 0) {
        local_unlock();
        return false;
    }
    return true;
}

bool file_lock_mutex::timed_lock(deadline_type deadline) {
    if (!valid() || !local_timed_lock(deadline)) {
        return false;
    }
    if (state_->count > 1) {
        return true;
    }
    while (flock(state_->fd.load(), LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            local_unlock();
            return false;
        }
        SleepMs(1);
    }
    return true;
}

void file_lock_mutex::unlock() {
    if (!valid() || state_->owner.load(std::memory_order_acquire) != CurrentThreadId()) {
        return;
    }
    if (state_->count == 1) {
        flock(state_->fd.load(), LOCK_UN);
    }
    local_unlock();
}

bool file_lock_mutex::held_elsewhere() const {
    int probe = state_->probeFd.load(std::memory_order_acquire);
    if (probe < 0) {
        return false;
    }
    int rc;
    while ((rc = flock(probe, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
        // Threads of this process share the probe descriptor; a shared lock taken twice through it
        // is one lock, and whichever thread drops it first has its answer already.
        flock(probe, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

} // namespace KorvoOS
