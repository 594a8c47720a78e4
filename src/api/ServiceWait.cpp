#include "api/ServiceWait.h"

#include "os/KorvoTime.h"
#include "service/CommandChannel.h"

namespace korvo::api {

PYRResult StartAndWaitForService() {
    if (PYRServiceStart(nullptr) != PYR_OK) {
        return PYR_SERVICE_IPC_ERROR;
    }
    // A service that starts bumps the event word once it holds its lock: the wait ends then,
    // not at the next of fixed 10 ms polls. Before a service ever sized the block, and against
    // one that does not bump, the wait is a 1 ms poll.
    constexpr uint32_t kStartWaitMs = 3000;
    constexpr uint32_t kSleepMs = 10;
    constexpr uint32_t kPollMs = 1;
    const std::shared_ptr<CommandChannel> channel = CommandChannel::Acquire();
    const uint32_t start = KorvoOS::GetTickCount();
    for (;;) {
        const uint32_t seen = channel->EventSeen();
        if (PYRServiceIsRunning() == 1) {
            return PYR_OK;
        }
        const uint32_t now = KorvoOS::GetTickCount();
        if (now < start || now - start >= kStartWaitMs) {
            return PYR_SERVICE_IPC_ERROR;
        }
        channel->WaitForJobEvent(seen, kSleepMs, kPollMs);
    }
}

} // namespace korvo::api
