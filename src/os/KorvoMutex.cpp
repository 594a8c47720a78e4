#include "os/KorvoMutex.h"

#include "os/NamedMutex.h"

namespace KorvoOS {

CKorvoMutex::CKorvoMutex(const char* name, int32_t defaultTimeout) : timeout_(defaultTimeout) {
    if (name != nullptr && *name != '\0') {
        named_ = true;
        auto mutex = std::make_unique<NamedMutex>(name);
        if (mutex->Valid()) {
            handle_ = std::move(mutex);
        }
    }
}

CKorvoMutex::~CKorvoMutex() = default;

int CKorvoMutex::Lock(int32_t timeout) {
    if (!named_) {
        local_.lock();
        return 0;
    }
    if (!handle_) {
        return -1;
    }
    int32_t wait = timeout == -1 ? timeout_ : timeout;
    return handle_->Lock(wait) ? 0 : -1;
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
    : mutex_(mutex), released_(!lockNow) {
    if (lockNow && mutex_ != nullptr) {
        mutex_->SetTimeout(timeout);
        mutex_->Lock(-1);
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
