// Robust, recursive, process-shared pthread mutex living in a small file of the shared-object
// directory, mapped shared by every process that opens the same name.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>

namespace KorvoOS {

class NamedMutex {
public:
    // Opens or creates the mutex file `name` and initialises the mutex once, race-free. Check
    // Valid() afterwards.
    explicit NamedMutex(const std::string& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    bool Valid() const { return shared_ != nullptr; }
    // timeoutMs < 0 waits forever, 0 tries once. True when acquired, also when the previous
    // holder died holding it.
    bool Lock(int64_t timeoutMs);
    // False when this thread does not hold it.
    bool Unlock();

private:
    struct Shared;
    Shared* shared_ = nullptr; // the mapped file, null when it could not be opened
};

} // namespace KorvoOS
