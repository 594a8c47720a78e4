// Wake words: a 32-bit counter in memory that waiters sleep on until another thread or process
// bumps it. The words live in shared mappings of named objects (the command block, resume
// blocks), so the waits are shared ones (no FUTEX_PRIVATE_FLAG), keyed by the mapped file and
// offset: they wake across processes whatever address each process mapped the block at.
//
// A word is only a hint: every wait is bounded, and the waiter checks its real condition again
// after it, so a bump lost to a peer that never bumps (an older build), a torn block or a
// spurious wake-up costs at most one bounded wait.
#pragma once

#include <cstdint>

namespace KorvoOS {

// The word's current value (an acquire load). Read it before checking the condition, then wait
// with it: a bump in between makes the wait return at once.
uint32_t WakeWordLoad(const uint32_t* word);
// Sleeps while *word still equals `seen`, for at most `timeoutMs` milliseconds (0 returns at
// once). Returns on a bump, a signal, the time-out or a value that already differs.
void WakeWordWait(const uint32_t* word, uint32_t seen, uint32_t timeoutMs);
// Adds one to the word (release) and wakes every waiter on it, in any process.
void WakeWordBump(uint32_t* word);

} // namespace KorvoOS
