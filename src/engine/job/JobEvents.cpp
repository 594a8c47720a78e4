/*
 * Keeps one process-wide listener slot, which SetListener fills and Notify calls. The atomic flag
 * lets Notify return without touching the mutex while no listener is installed.
 */
#include "engine/job/JobEvents.h"

#include "os/ProcessLifetime.h"

#include <atomic>
#include <mutex>

namespace JobEvents {

namespace {
struct Slot {
    std::mutex lock; // held while the listener runs, so SetListener never races a call
    Listener listener = nullptr;
    void* context = nullptr;
    std::atomic<bool> any{false};
};
Slot& TheSlot() {
    static Slot* slot = KorvoOS::KeepForProcessLife(new Slot);
    return *slot;
}
} // namespace

void SetListener(Listener listener, void* context) {
    Slot& slot = TheSlot();
    std::lock_guard<std::mutex> guard(slot.lock);
    slot.listener = listener;
    slot.context = context;
    slot.any.store(listener != nullptr, std::memory_order_release);
}

void Notify() {
    Slot& slot = TheSlot();
    // A listener removed after this check is caught by the null test made under the lock.
    if (!slot.any.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> guard(slot.lock);
    if (slot.listener != nullptr) {
        slot.listener(slot.context);
    }
}

} // namespace JobEvents
