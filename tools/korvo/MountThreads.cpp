// The handler threads of `korvo mount`.
#include "MountThreads.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace korvo::cli::mount {

namespace {

// More than this many threads waiting for the kernel: the ones done with a request end.
constexpr size_t kMostIdle = 4;
// Reads that wait at once, at most (each holds a thread).
constexpr size_t kMostThreads = 1024;
// The signal that wakes a thread from its wait for the kernel: its handler does nothing, and it
// is installed without SA_RESTART, so the wait returns EINTR.
constexpr int kWakeSignal = SIGUSR1;

void Nothing(int) {}

} // namespace

void HandlerThreads::Run() {
    struct sigaction action {};
    action.sa_handler = Nothing;
    sigemptyset(&action.sa_mask);
    sigaction(kWakeSignal, &action, nullptr);
    std::unique_lock lock(lock_);
    StartOne();
    while (!threads_.empty()) {
        // A thread woken just before it went back to waiting for the kernel would not see the
        // signal: the wake is repeated until every thread has ended.
        changed_.wait_for(lock, std::chrono::milliseconds(10));
        if (stopping_) {
            WakeAll();
        }
    }
}

void HandlerThreads::Stop() {
    std::lock_guard lock(lock_);
    stopping_ = true;
    WakeAll();
    changed_.notify_all();
}

void HandlerThreads::WakeAll() {
    for (pthread_t thread : threads_) {
        pthread_kill(thread, kWakeSignal);
    }
}

void HandlerThreads::StartOne() {
    std::thread thread([this] { Work(); });
    threads_.insert(thread.native_handle());
    thread.detach();
}

void HandlerThreads::Work() {
    fuse_buf buffer{};
    for (;;) {
        {
            std::lock_guard lock(lock_);
            if (stopping_ || fuse_session_exited(session_)) {
                break;
            }
            ++idle_;
        }
        const int received = fuse_session_receive_buf(session_, &buffer);
        {
            std::lock_guard lock(lock_);
            --idle_;
            if (received > 0 && idle_ == 0 && threads_.size() < kMostThreads && !stopping_) {
                StartOne();
            }
        }
        if (received == -EINTR) {
            continue;
        }
        if (received <= 0) {
            // 0: the connection has ended (the mount is gone and no file of it is open).
            fuse_session_exit(session_);
            break;
        }
        fuse_session_process_buf(session_, &buffer);
        std::lock_guard lock(lock_);
        if (idle_ >= kMostIdle) {
            break;
        }
    }
    std::free(buffer.mem);
    std::lock_guard lock(lock_);
    threads_.erase(pthread_self());
    changed_.notify_all();
}

} // namespace korvo::cli::mount
