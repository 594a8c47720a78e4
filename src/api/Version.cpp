// PYRGetVersion and PYRGetErrorString.
#include "KorvoDownloadManager.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char kProductName[] = "KorvoDownloadManager";
// The one source of the version: major_minor_release_build_label.
constexpr const char kVersionString[] = "01_02_00_00195_MangoFudge";

// An entry's position is the code PYRGetErrorString looks up: code 3 returns the fourth text, so
// an entry inserted mid-table shifts every later code's message.
constexpr const char16_t* kErrorMessages[] = {
    u"(PYR_OK) Success",
    u"(PYR_FAIL) Generic failure",
    u"(PYR_NOTIMPL) requested function is not implemented",
    u"(PYR_INVALID_PARAM) invalid function parameter",
    u"(PYR_OUT_OF_MEMORY) Out of memory",
    u"(PYR_INVALID_CALL) Invalid call",
    u"(PYR_SERVICE_ALREADY_RUNNING) Service already running",
    u"(PYR_SERVICE_IPC_ERROR) Service IPC error, possibly service is not running",
    u"(PYR_INVALID_DDI) Invalid DDI",
    u"(PYR_PLUGIN_ERROR) Plugin error",
    u"(PYR_WOULD_BLOCK) non-blocking operation can't complete immediately",
    u"(PYR_DYN_LOAD_ERROR) Dynamic load error",
    u"(PYR_ABORTED) operation is aborted",
    u"(PYR_OUTFILENAME_ALREADY_SET) Output filename already set",
    u"(PYR_OUTPATH_ALREADY_SET) Output path already set",
    u"(PYR_CACHE_FULL) Cache is full for the specified download path",
    u"(PYR_INVALID_FILE_HANDLE) Invalid file handle",
    u"(PYR_SETTING_NOT_FOUND) Setting not found",
};
constexpr const char16_t kUnknownError[] = u"Unknown Error";

} // namespace

extern "C" PYR_API PYRResult PYRGetVersion(PYRVersionInfo* info) {
    if (info == nullptr) {
        return PYR_INVALID_PARAM;
    }
    info->productName = kProductName;
    int major = 0, minor = 0, release = 0, build = 0;
    // Only the four leading numbers are parsed, %d reading leading zeros as decimal: 00195 gives
    // 195. With fewer than four, productName is already set yet the call fails.
    if (std::sscanf(kVersionString, "%d_%d_%d_%d", &major, &minor, &release, &build) != 4) {
        return PYR_INVALID_PARAM;
    }
    info->major = major;
    info->minor = minor;
    info->release = release;
    info->build = build;
    // The label is the text after the last underscore and points into the constant, so it needs no
    // freeing; a label containing an underscore would keep only its last part.
    const char* lastUnderscore = std::strrchr(kVersionString, '_');
    info->label = lastUnderscore ? lastUnderscore + 1 : nullptr;
    return PYR_OK;
}

extern "C" PYR_API const char16_t* PYRGetErrorString(uint32_t code) {
    // With 18 entries, codes 0 to 17 index the table and 18 or more give the fallback text;
    // unsigned codes need no lower bound.
    constexpr uint32_t count = sizeof(kErrorMessages) / sizeof(kErrorMessages[0]);
    return code < count ? kErrorMessages[code] : kUnknownError;
}
