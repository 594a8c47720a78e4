#include "api/ServiceWait.h"

#include <chrono>
#include <thread>

namespace korvo::api {

PYRResult StartAndWaitForService() {
    if (PYRServiceStart(nullptr) != PYR_OK) {
        return PYR_SERVICE_IPC_ERROR;
    }
    constexpr int kPolls = 300;
    constexpr auto kPollInterval = std::chrono::milliseconds(10);
    for (int poll = 0; poll < kPolls; ++poll) {
        if (PYRServiceIsRunning() == 1) {
            return PYR_OK;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return PYRServiceIsRunning() == 1 ? PYR_OK : PYR_SERVICE_IPC_ERROR;
}

} // namespace korvo::api
