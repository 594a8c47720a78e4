// The handler threads of `korvo mount`: they take the kernel's requests from the mount's
// connection and answer them through the file system's operations.
//
// A read that waits for its bytes holds its thread, so there is always one thread more waiting for
// the kernel than there are threads busy: an interrupt, a listing or another reader is never stuck
// behind reads that wait. Threads beyond a few idle ones end. Unlike libfuse's own loop, Stop()
// ends the threads even while the connection stays up (a program still holds a file of a mount
// that was detached): each is woken from its wait for the kernel.
#pragma once

#define FUSE_USE_VERSION 312
#include <condition_variable>
#include <cstddef>
#include <fuse_lowlevel.h>
#include <mutex>
#include <pthread.h>
#include <set>

namespace korvo::cli::mount {

class HandlerThreads {
public:
    explicit HandlerThreads(fuse_session* session) : session_(session) {}
    HandlerThreads(const HandlerThreads&) = delete;
    HandlerThreads& operator=(const HandlerThreads&) = delete;

    // Answers requests until the kernel ends the connection (the mount is gone and none of its
    // files is open) or Stop() is called; returns once every thread has ended.
    void Run();
    // Makes Run() return soon, whatever the connection does. Any thread may call it.
    void Stop();

private:
    void Work();
    void StartOne(); // under lock_
    void WakeAll();  // under lock_

    fuse_session* const session_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::set<pthread_t> threads_;
    size_t idle_ = 0; // threads waiting for the kernel
    bool stopping_ = false;
};

} // namespace korvo::cli::mount
