/*
 * KorvoDownloadManager: open a local file or a URI and read and seek in it while it downloads.
 *
 * Every function returns a PYRResult (0 is success) unless its comment says otherwise. Strings that
 * cross this interface are NUL-terminated UTF-16 (char16_t); sizes and offsets are unsigned 64-bit.
 * Pointers returned by the library into its constant data are never freed by the caller.
 */
#ifndef KORVO_DOWNLOAD_MANAGER_H
#define KORVO_DOWNLOAD_MANAGER_H

#include <stdint.h>
#ifdef __cplusplus
#include <cstddef>
#else
#include <uchar.h>
#endif

#if defined(__GNUC__)
#define PYR_API __attribute__((visibility("default")))
#else
#define PYR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every exported function. Only the low 8 bits travel between processes. */
typedef int32_t PYRResult;

enum {
    PYR_OK = 0,
    PYR_FAIL = 1,
    PYR_NOTIMPL = 2,
    PYR_INVALID_PARAM = 3,
    PYR_OUT_OF_MEMORY = 4, /* also: caller's buffer too small, required size written back */
    PYR_INVALID_CALL = 5,
    PYR_SERVICE_ALREADY_RUNNING = 6,
    PYR_SERVICE_IPC_ERROR = 7, /* service not running, not started in time, or did not answer */
    PYR_INVALID_DDI = 8,
    PYR_PLUGIN_ERROR = 9,
    PYR_WOULD_BLOCK = 10, /* not a failure: data or state not there yet */
    PYR_DYN_LOAD_ERROR = 11,
    PYR_ABORTED = 12,
    PYR_OUTFILENAME_ALREADY_SET = 13,
    PYR_OUTPATH_ALREADY_SET = 14,
    PYR_CACHE_FULL = 15,
    PYR_INVALID_FILE_HANDLE = 16,
    PYR_SETTING_NOT_FOUND = 17,
    PYR_EMPTY_RESULT = 18 /* a requested path or name exists but is empty */
};

/* Filled by PYRGetVersion. Both strings point into the library's constant data. */
typedef struct PYRVersionInfo {
    const char* productName; /* "KorvoDownloadManager" */
    int32_t major;
    int32_t minor;
    int32_t release;
    int32_t build;
    const char* label; /* text after the last '_' of the version string */
} PYRVersionInfo;

/* Fills *info. PYR_INVALID_PARAM when info is null. */
PYR_API PYRResult PYRGetVersion(PYRVersionInfo* info);

/* The constant message of a result code (taken as unsigned); "Unknown Error" for any code outside
 * 0 to 17. Never null; never freed by the caller. */
PYR_API const char16_t* PYRGetErrorString(uint32_t code);

#ifdef __cplusplus
}
#endif

#endif /* KORVO_DOWNLOAD_MANAGER_H */
