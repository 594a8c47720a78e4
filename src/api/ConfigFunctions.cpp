// Cache limits, clearing the cache and the service's configuration paths: thin clients of the
// service's commands. The two cache-limit functions start the service when none runs; the others
// report PYR_SERVICE_IPC_ERROR when it does not run.
#include "KorvoDownloadManager.h"
#include "api/Guarded.h"
#include "api/ServiceWait.h"
#include "service/PYRServiceProtocol.h"

#include <cstring>
#include <string>

namespace {

namespace proto = PYRServiceProtocol;
using korvo::api::Guarded;

// The directory as the caller named it; the sender makes it absolute. Null or empty stands for
// the service's download directory.
std::u16string DirectoryOf(const char16_t* path) {
    return path != nullptr ? std::u16string(path) : std::u16string();
}

} // namespace

extern "C" {

PYR_API PYRResult PYRSetCacheConfig(const char16_t* path, const PYRCacheConfig* config) {
    if (config == nullptr) {
        return PYR_INVALID_PARAM;
    }
    if (const PYRResult r = korvo::api::StartAndWaitForService(); r != PYR_OK) {
        return r;
    }
    return Guarded([&] { return proto::SendSetCacheConfig(DirectoryOf(path), config->maxSize); });
}

PYR_API PYRResult PYRGetCacheConfig(const char16_t* path, PYRCacheConfig* config) {
    if (const PYRResult r = korvo::api::StartAndWaitForService(); r != PYR_OK) {
        return r;
    }
    uint64_t maxSize = 0;
    uint64_t currentSize = 0;
    if (const PYRResult r = Guarded(
            [&] { return proto::SendGetCacheConfig(DirectoryOf(path), &maxSize, &currentSize); });
        r != PYR_OK) {
        return r;
    }
    if (config != nullptr) {
        config->maxSize = maxSize;
        config->currentSize = currentSize;
        config->reserved = 0;
    }
    return PYR_OK;
}

PYR_API PYRResult PYRClearCache(void) {
    return Guarded([] { return proto::SendClearCache(); });
}

PYR_API PYRResult PYRGetConfigurationPath(uint32_t type, char16_t* buffer, uint32_t* size) {
    if (size == nullptr) {
        return PYR_INVALID_PARAM;
    }
    std::u16string path;
    if (const PYRResult r = Guarded([&] { return proto::SendConfigurationPath(type, path); });
        r != PYR_OK) {
        return r;
    }
    if (path.empty()) {
        return PYR_EMPTY_RESULT;
    }
    const uint64_t needed = (static_cast<uint64_t>(path.size()) + 1) * sizeof(char16_t);
    if (needed > UINT32_MAX) {
        return PYR_OUT_OF_MEMORY; // a size that cannot even be reported
    }
    if (*size < needed) {
        *size = static_cast<uint32_t>(needed);
        return PYR_OUT_OF_MEMORY;
    }
    if (buffer == nullptr) {
        return PYR_INVALID_PARAM;
    }
    std::memcpy(buffer, path.c_str(), needed);
    *size = static_cast<uint32_t>(needed);
    return PYR_OK;
}

} // extern "C"
