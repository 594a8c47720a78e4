// Keeps exceptions inside the exported functions: every boundary returns a result code.
#pragma once

#include "KorvoDownloadManager.h"

#include <new>

namespace korvo::api {

// Runs the body of an exported function: nothing thrown inside leaves it; running out of memory
// becomes PYR_OUT_OF_MEMORY, anything else PYR_FAIL.
template <typename Body> PYRResult Guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PYR_OUT_OF_MEMORY;
    } catch (...) {
        return PYR_FAIL;
    }
}

} // namespace korvo::api
