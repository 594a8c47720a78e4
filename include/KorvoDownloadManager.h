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

/* The directories of the download service, kept by PYRServiceRun for the service's life. Each
 * pointer is a NUL-terminated UTF-16 path; a null pointer (or a null record) means "." for the
 * first three and an empty path for the fourth. */
typedef struct PYRServiceConfig {
    const char16_t* pluginDirectory;   /* where plug-in libraries are looked for */
    const char16_t* workDirectory;     /* holds "settings.ddi"; handed to plug-ins */
    const char16_t* downloadDirectory; /* default output directory; job descriptors are saved here */
    const char16_t* otherDirectory;    /* only reported */
} PYRServiceConfig;

/* Makes the calling program the download service; returns when the service ends (stop command, or
 * 30 s without commands while no download is in use). 0 after a normal end;
 * PYR_SERVICE_ALREADY_RUNNING when another service runs; PYR_SERVICE_IPC_ERROR when the command
 * channel is unusable; PYR_FAIL when the command block cannot be mapped. */
PYR_API PYRResult PYRServiceRun(const PYRServiceConfig* config);

/* Launches the host program detached (arguments: the path and "start") unless a service runs. A
 * null path uses the registered "PYRServicePath". 0 when a service runs or the program was
 * launched; PYR_SETTING_NOT_FOUND when no path is given or registered; PYR_FAIL when the launch
 * failed. Does not wait for the service to come up. */
PYR_API PYRResult PYRServiceStart(const char16_t* programPath);

/* Asks the running service to stop. 0 when none runs; otherwise the stop command's result. */
PYR_API PYRResult PYRServiceStop(void);

/* 1 when a service runs (in this process or another), 0 otherwise. */
PYR_API int32_t PYRServiceIsRunning(void);

#ifdef __cplusplus
}
#endif

#endif /* KORVO_DOWNLOAD_MANAGER_H */
