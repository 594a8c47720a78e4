/*
 * Implements the event as a flag under a mutex with a condition variable: Set raises the flag and
 * notifies, Wait blocks with the flag as its predicate, and an automatic-reset event clears the
 * flag inside the same locked wait that saw it.
 */
#include "os/KorvoEvent.h"

#include <chrono>

namespace KorvoOS {

CKorvoEvent::CKorvoEvent(bool manualReset, int32_t defaultTimeout)
    : manualReset_(manualReset), timeout_(defaultTimeout) {}

CKorvoEvent::~CKorvoEvent() = default;

int CKorvoEvent::Wait(int32_t timeout) {
    // With a default of 250, Wait() waits 250 ms and Wait(100) waits 100 ms.
    int32_t wait = timeout == -1 ? timeout_ : timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait < 0) {
        cv_.wait(lock, [this] { return signalled_; });
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(wait), [this] { return signalled_; })) {
        return -1;
    }
    if (!manualReset_) {
        signalled_ = false;
    }
    return 0;
}

void CKorvoEvent::Set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
    }
    if (manualReset_) {
        cv_.notify_all();
    } else {
        cv_.notify_one();
    }
}

void CKorvoEvent::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}

bool CKorvoEvent::IsSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signalled_;
}

} // namespace KorvoOS
