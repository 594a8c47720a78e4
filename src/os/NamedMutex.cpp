#include "os/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "os/KorvoTime.h"
#include "os/SharedDirectory.h"

namespace KorvoOS {

namespace {
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif
constexpr uint32_t kMagic = 0x4b4d5458; // written last, after the mutex is initialised
} // namespace

struct NamedMutex::Shared {
    std::atomic<uint32_t> magic;
    uint32_t reserved;
    pthread_mutex_t mutex;
};

NamedMutex::NamedMutex(const std::string& name) {
    int fd = OpenSharedObjectFile(name, O_RDWR | O_CREAT);
    if (fd < 0) {
        return;
    }
    // Everyone initialises under the file's exclusive lock, so exactly one process does it.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st{};
    bool ok = fstat(fd, &st) == 0;
    if (ok && static_cast<size_t>(st.st_size) < sizeof(Shared)) {
        ok = ftruncate(fd, sizeof(Shared)) == 0;
    }
    void* p = ok ? mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                 : MAP_FAILED;
    if (p != MAP_FAILED) {
        auto* shared = static_cast<Shared*>(p);
        if (shared->magic.load(std::memory_order_acquire) != kMagic) {
            pthread_mutexattr_t attr;
            pthread_mutexattr_init(&attr);
            pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
            int rc = pthread_mutex_init(&shared->mutex, &attr);
            pthread_mutexattr_destroy(&attr);
            if (rc == 0) {
                shared->magic.store(kMagic, std::memory_order_release);
            }
        }
        if (shared->magic.load(std::memory_order_acquire) == kMagic) {
            shared_ = shared;
        } else {
            munmap(p, sizeof(Shared));
        }
    }
    flock(fd, LOCK_UN);
    close(fd);
}

NamedMutex::~NamedMutex() {
    if (shared_ != nullptr) {
        munmap(shared_, sizeof(Shared));
    }
}

bool NamedMutex::Lock(int64_t timeoutMs) {
    if (shared_ == nullptr) {
        return false;
    }
    int rc;
    if (timeoutMs < 0) {
        rc = pthread_mutex_lock(&shared_->mutex);
    } else if (timeoutMs == 0) {
        rc = pthread_mutex_trylock(&shared_->mutex);
    } else if (kThreadSanitizer) {
        // ThreadSanitizer does not see pthread_mutex_clocklock, so an acquisition through it would
        // look like none and its unlock like a fault: poll instead, as ordinary waits do here.
        uint32_t start = GetTickCount();
        while ((rc = pthread_mutex_trylock(&shared_->mutex)) == EBUSY &&
               GetTickCount() - start < static_cast<uint64_t>(timeoutMs)) {
            SleepMs(1);
        }
    } else {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        rc = pthread_mutex_clocklock(&shared_->mutex, CLOCK_MONOTONIC, &deadline);
    }
    if (rc == EOWNERDEAD) {
        // The previous holder died: the state it guarded is the caller's to check; the mutex is
        // made usable again and counts as acquired.
        pthread_mutex_consistent(&shared_->mutex);
        return true;
    }
    return rc == 0;
}

bool NamedMutex::Unlock() {
    return shared_ != nullptr && pthread_mutex_unlock(&shared_->mutex) == 0;
}

} // namespace KorvoOS
