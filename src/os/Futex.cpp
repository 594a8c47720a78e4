/*
 * Implements the wake words with the raw futex system call: loads and bumps use GCC atomic
 * builtins, and a wait hands FUTEX_WAIT the value it saw plus a relative time-out.
 */
#include "os/Futex.h"

#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace KorvoOS {

uint32_t WakeWordLoad(const uint32_t* word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

void WakeWordWait(const uint32_t* word, uint32_t seen, uint32_t timeoutMs) {
    if (timeoutMs == 0 || WakeWordLoad(word) != seen) {
        return;
    }
    timespec timeout{};
    // For example, 2500 ms becomes 2 s plus 500000000 ns.
    timeout.tv_sec = static_cast<time_t>(timeoutMs / 1000);
    timeout.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
    // Relative time-out; EAGAIN (the value moved), EINTR and ETIMEDOUT all just return.
    (void)syscall(SYS_futex, word, FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

void WakeWordBump(uint32_t* word) {
    __atomic_fetch_add(word, 1u, __ATOMIC_RELEASE);
    (void)syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace KorvoOS
