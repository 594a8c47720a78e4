/*
 * Gives every handle a default data wait that sleeps the full time.
 */
#include "client/PYRFile.h"

#include "os/KorvoTime.h"

void PYRFile::wait_for_data(uint32_t maxMs, const PYRFile&) {
    KorvoOS::SleepMs(maxMs);
}
