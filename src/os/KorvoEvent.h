// Process-local event with manual or automatic reset.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace KorvoOS {

class CKorvoEvent {
public:
    // Starts not signalled. `defaultTimeout` in ms, -1 infinite.
    explicit CKorvoEvent(bool manualReset = true, int32_t defaultTimeout = -1);
    virtual ~CKorvoEvent();
    CKorvoEvent(const CKorvoEvent&) = delete;
    CKorvoEvent& operator=(const CKorvoEvent&) = delete;

    // Waits `timeout` ms (-1: the default timeout; a negative default waits forever). 0 when
    // signalled (an automatic-reset event is cleared again by the wait that saw it), -1 on time-out.
    int Wait(int32_t timeout = -1);
    void Set();
    void Reset();
    bool IsSet() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
    bool manualReset_;
    int32_t timeout_;
};

} // namespace KorvoOS
