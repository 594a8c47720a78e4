/*
 * Implements both mutex kinds: unnamed ones lock a process-local recursive mutex, named ones
 * forward to NamedMutex, and CAutoMutex pairs LockWithin with a later Unlock only when the lock
 * was obtained.
 */
#include "os/KorvoMutex.h"

#include "os/NamedMutex.h"

namespace KorvoOS {

CKorvoMutex::CKorvoMutex(const char* name, int32_t defaultTimeout) : timeout_(defaultTimeout) {
    if (name != nullptr && *name != '\0') {
        named_ = true;
        auto mutex = std::make_unique<NamedMutex>(name);
        // An invalid NamedMutex leaves handle_ null while named_ stays true, so every Lock and
        // Unlock on this mutex then returns -1.
        if (mutex->Valid()) {
            handle_ = std::move(mutex);
        }
    }
}

CKorvoMutex::~CKorvoMutex() = default;

int CKorvoMutex::Lock(int32_t timeout) {
    return LockWithin(timeout == -1 ? Timeout() : timeout);
}

int CKorvoMutex::LockWithin(int32_t timeout) {
    if (!named_) {
        local_.lock();
        return 0;
    }
    if (!handle_) {
        return -1;
    }
    return handle_->Lock(timeout < 0 ? -1 : timeout) ? 0 : -1;
}

int CKorvoMutex::Unlock() {
    if (!named_) {
        local_.unlock();
        return 0;
    }
    if (!handle_) {
        return -1;
    }
    handle_->Unlock();
    return 0;
}

CAutoMutex::CAutoMutex(CKorvoMutex* mutex, bool lockNow, int32_t timeout)
    : mutex_(mutex), released_(true) {
    if (lockNow && mutex_ != nullptr) {
        // A failed wait keeps released_ true, so the destructor does not unlock.
        released_ = mutex_->LockWithin(timeout) != 0;
    }
}

CAutoMutex::~CAutoMutex() {
    Unlock();
    mutex_ = nullptr;
}

void CAutoMutex::Unlock() {
    if (!released_ && mutex_ != nullptr) {
        mutex_->Unlock();
    }
    released_ = true;
}

} // namespace KorvoOS
