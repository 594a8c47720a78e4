/*
 * KorvoDownloadManager: open a local file or a URI and read and seek in it while it downloads.
 *
 * Every function returns a PYRResult (0 is success) unless its comment says otherwise. Strings that
 * cross this interface are NUL-terminated UTF-16 (char16_t); sizes and offsets are unsigned 64-bit.
 * Pointers returned by the library into its constant data are never freed by the caller.
 */
#ifndef KORVO_DOWNLOAD_MANAGER_H
#define KORVO_DOWNLOAD_MANAGER_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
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

/* Flags word of the open functions. The low four bits are the mode. */
enum {
    PYR_OPEN_BLOCKING = 0x0,     /* wait until the file can be read (abortable, PYRFileAbort) */
    PYR_OPEN_NONBLOCKING = 0x1,  /* return PYR_WOULD_BLOCK while the download is not ready */
    PYR_OPEN_URI_IN_PATH = 0x10, /* PYRFileOpenEx: a path containing "://" is a URI */
    PYR_OPEN_NO_SERVICE_START = 0x100, /* do not start the service, do not wait for it */
    PYR_OPEN_RAW_FALLBACK = 0x200      /* service unreachable: read the target directly */
};

/* Flags word of PYRFileRead and PYRFileSeekAndRead. */
enum { PYR_READ_BLOCKING = 0x0, PYR_READ_NONBLOCKING = 0x1 };

/* Origins of PYRFileSeek. */
enum { PYR_SEEK_FROM_START = 0, PYR_SEEK_FROM_CURRENT = 1, PYR_SEEK_FROM_END = 2 };

/* Modes of PYRGetFileValidBytes. */
enum { PYR_VALID_BYTES_CONTIGUOUS = 0, PYR_VALID_BYTES_ALL = 1 };

/* An open file: a local file or a managed download. Opaque; reference counted. */
typedef struct PYRFileObject* PYRFileHandle;

/* State of an open file, filled by PYRFileGetInfo. For a file read directly (not managed by the
 * service) chunkSize and rate are 0, validBytes equals totalSize and chunkBitmap is null. */
typedef struct PYRFileInfo {
    uint64_t totalSize;  /* bytes in the whole file */
    uint64_t chunkSize;  /* bytes per download chunk */
    uint64_t validBytes; /* bytes downloaded so far */
    uint64_t rate;       /* current download rate, bits per second */
    uint32_t canSeek;    /* 1 when the file may be read out of order */
    /* Chunk i is present when bit (i % 8) of byte i / 8 is set. Read-only; valid while the handle
     * stays open. */
    const uint8_t* chunkBitmap;
} PYRFileInfo;

/* One option of a plug-in option group. All strings are copies owned by the list. */
typedef struct PYRFileConfigOption {
    char16_t* key;
    char16_t* value;
    struct PYRFileConfigOption* next;
} PYRFileConfigOption;

/* One plug-in option group. The caller keeps a PYRFileConfig pointer (initially null), builds the
 * list with PYRSetFileConfigPluginOption and frees it with PYRFreeFileConfig. */
typedef struct PYRFileConfig {
    char16_t* pluginName;
    PYRFileConfigOption* options;
    struct PYRFileConfig* next;
} PYRFileConfig;

/* One download held by the service. The list owns one reference on the handle. */
typedef struct PYRFileListEntry {
    char16_t* uri;
    PYRFileHandle file;
    PYRFileInfo* info; /* snapshot taken when the entry was added; null if none could be taken */
    struct PYRFileListEntry* next;
} PYRFileListEntry;

/* The service's downloads, from PYRGetFileList; freed with PYRFreeFileList. */
typedef struct PYRFileList {
    int32_t count;
    PYRFileListEntry* first;
} PYRFileList;

/* Cache limits of one download directory. */
typedef struct PYRCacheConfig {
    uint64_t maxSize;     /* bytes */
    uint64_t currentSize; /* bytes; only filled by PYRGetCacheConfig */
    uint64_t reserved;    /* written as 0 */
} PYRCacheConfig;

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
 * pointer is a NUL-terminated UTF-16 path; a null or empty one (or a null record) takes the
 * default: plug-ins from the "korvo/plugins" folder beside the library, work directory
 * ${XDG_STATE_HOME:-~/.local/state}/korvo, download directory
 * ${XDG_CACHE_HOME:-~/.cache}/korvo/downloads, and an empty fourth. The work and download
 * directories are created with mode 0700 and must belong to the user (or root) and be writable by
 * nobody else; the plug-in directory may be neither of them nor lie inside one. */
typedef struct PYRServiceConfig {
    const char16_t* pluginDirectory;   /* where plug-in libraries are looked for */
    const char16_t* workDirectory;     /* holds "settings.ddi"; handed to plug-ins */
    const char16_t* downloadDirectory; /* default output directory; job descriptors are saved here */
    const char16_t* otherDirectory;    /* only reported */
} PYRServiceConfig;

/* Makes the calling program the download service; returns when the service ends (stop command, or
 * 30 s without commands while no download is in use). 0 after a normal end;
 * PYR_SERVICE_ALREADY_RUNNING when another service runs; PYR_SERVICE_IPC_ERROR when the command
 * channel is unusable; PYR_FAIL when the command block cannot be mapped; PYR_INVALID_PARAM
 * (with a line on standard error naming the directory and the reason) when the directories are
 * refused. */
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

/* ---- Files ---------------------------------------------------------------------------------
 * The open functions start the service when it does not run (unless PYR_OPEN_NO_SERVICE_START)
 * and return a handle holding one reference: 0 when it can be read at once, PYR_WOULD_BLOCK
 * when the download is not ready yet (poll with PYRFileCheck). A blocking open that is aborted
 * returns PYR_ABORTED and still hands out the handle. Every open and PYRFileAddRef is balanced by
 * one PYRFileClose. A handle may be used by one thread at a time; PYRFileAbort and
 * PYRFileIsAborted may be called from another. A blocking open stores the handle in *file (an
 * atomic store) before it waits, so another thread may read it (atomically) to abort the open.
 * config is the address of an option list head (may be null); it is only read. */
PYR_API PYRResult PYRFileOpen(const char16_t* path, PYRFileHandle* file, uint32_t flags);
PYR_API PYRResult PYRFileOpenEx(const char16_t* path, const char16_t* outFileName,
                                const char16_t* outPath, PYRFileConfig* const* config,
                                PYRFileHandle* file, uint32_t flags);
PYR_API PYRResult PYRFileOpenURI(const char16_t* uri, PYRFileHandle* file, uint32_t flags);
PYR_API PYRResult PYRFileOpenURIEx(const char16_t* uri, const char16_t* outFileName,
                                   const char16_t* outPath, PYRFileConfig* const* config,
                                   PYRFileHandle* file, uint32_t flags);
/* 0 ready, PYR_WOULD_BLOCK not ready yet, else the error that stopped the open. */
PYR_API PYRResult PYRFileCheck(PYRFileHandle file);
/* Reads at the current position. Non-blocking reads return PYR_WOULD_BLOCK while the bytes are
 * not downloaded; blocking reads wait (abortable). */
PYR_API PYRResult PYRFileRead(PYRFileHandle file, void* buffer, uint32_t size, uint32_t* bytesRead,
                              uint32_t flags);
PYR_API PYRResult PYRFileSeek(PYRFileHandle file, int64_t offset, int32_t origin,
                              uint64_t* newPosition);
PYR_API PYRResult PYRFileSeekAndRead(PYRFileHandle file, void* buffer, uint64_t position,
                                     uint32_t size, uint32_t* bytesRead, uint32_t flags);
PYR_API PYRResult PYRFileGetPosition(PYRFileHandle file, uint64_t* position);
/* A null info is accepted and nothing is written. */
PYR_API PYRResult PYRFileGetInfo(PYRFileHandle file, PYRFileInfo* info);
PYR_API PYRResult PYRFileAddRef(PYRFileHandle file);
/* Drops one reference; the last one closes the file and returns the close's result. */
PYR_API PYRResult PYRFileClose(PYRFileHandle file);
/* Asks for the download to be removed once no reader uses it; bit 0 of each flag counts. */
PYR_API PYRResult PYRFileRemove(PYRFileHandle file, int32_t deleteDownloadFiles,
                                int32_t deleteOutputFile);
/* 1 pauses the download, 0 resumes it. */
PYR_API PYRResult PYRFilePause(PYRFileHandle file, int32_t pause);
/* 1 when paused, 0 otherwise (and for a null handle). */
PYR_API int32_t PYRFileIsPaused(PYRFileHandle file);
PYR_API PYRResult PYRFileAbort(PYRFileHandle file);
/* 1 when aborted, 0 otherwise (and for a null handle). */
PYR_API int32_t PYRFileIsAborted(PYRFileHandle file);
/* The plug-in's own error number (0 when none), or the code of a failed command; PYR_NOTIMPL for
 * a file read directly. A download that no plug-in could take gets one of the service's own
 * numbers below instead: they are negative, so they never meet a plug-in's (positive) ones. */
PYR_API int32_t PYRFileGetPluginError(PYRFileHandle file);
enum {
    /* No library in the service's plug-in directory (PYRGetConfigurationPath type 1) serves a
     * kind the download's descriptor lists. */
    PYR_CAUSE_NO_PLUGIN = -1,
    /* The same for a torrent: no plug-in of kind "libtorrent-rb" there. */
    PYR_CAUSE_NO_TORRENT_PLUGIN = -2,
    /* Plug-ins of the kinds were found, but each refused to start the download (create failed). */
    PYR_CAUSE_PLUGIN_REFUSED = -3,
    /* A torrent of several files: only single-file torrents are served. */
    PYR_CAUSE_TORRENT_MULTI_FILE = -4,
    /* A torrent with v2 hashes only: its pieces need v1 (SHA-1) hashes to be served. */
    PYR_CAUSE_TORRENT_V2_ONLY = -5,
    /* A torrent whose pieces cannot be the download's chunks: none given, larger than 64 MiB, or
     * so many that their bitmap would pass 64 MiB. */
    PYR_CAUSE_TORRENT_PIECE_LENGTH = -6
};
/* The final output path, once the download is complete (PYR_WOULD_BLOCK before). *size is the
 * buffer's size in bytes: when too small it is set to the size needed (with the terminating NUL)
 * and PYR_OUT_OF_MEMORY is returned; call first with a null buffer and *size 0. */
PYR_API PYRResult PYRFileGetOutputPath(PYRFileHandle file, char16_t* buffer, uint32_t* size);

/* ---- File lists, cache and configuration ------------------------------------------------- */
PYR_API PYRResult PYRGetFileList(PYRFileList** list);
/* Drops the entries the service no longer holds and appends the new ones. */
PYR_API PYRResult PYRUpdateFileList(PYRFileList* list);
PYR_API PYRResult PYRFreeFileList(PYRFileList* list);
/* Bytes of [offset, offset + length) already downloaded according to info's chunk bitmap:
 * PYR_VALID_BYTES_CONTIGUOUS counts the run starting at offset, PYR_VALID_BYTES_ALL every
 * downloaded byte of the range. PYR_INVALID_PARAM when info or its bitmap is null. */
PYR_API PYRResult PYRGetFileValidBytes(const PYRFileInfo* info, uint64_t offset, uint64_t length,
                                       uint64_t* count, int32_t mode);
/* Not implemented: PYR_NOTIMPL (PYR_INVALID_PARAM when config is null). */
PYR_API PYRResult PYRGetFileConfig(PYRFileHandle file, PYRFileConfig** config);
PYR_API PYRResult PYRSetFileConfig(PYRFileHandle file, PYRFileConfig** config);
/* Sets one option in the group of a plug-in, creating the group (in front) when needed. */
PYR_API PYRResult PYRSetFileConfigPluginOption(PYRFileConfig** config, const char16_t* pluginName,
                                               const char16_t* key, const char16_t* value);
/* PYR_FAIL when the group or key is missing. *value points into the list. */
PYR_API PYRResult PYRGetFileConfigPluginOption(PYRFileConfig** config, const char16_t* pluginName,
                                               const char16_t* key, const char16_t** value);
/* Frees the whole list and sets *config to null. */
PYR_API PYRResult PYRFreeFileConfig(PYRFileConfig** config);
/* A null path means the service's download directory. Both start the service when needed. */
PYR_API PYRResult PYRSetCacheConfig(const char16_t* path, const PYRCacheConfig* config);
PYR_API PYRResult PYRGetCacheConfig(const char16_t* path, PYRCacheConfig* config);
/* Removes every download no reader uses (those in use go when released). */
PYR_API PYRResult PYRClearCache(void);
/* A path kept by the service, by type; the size protocol of PYRFileGetOutputPath. */
PYR_API PYRResult PYRGetConfigurationPath(uint32_t type, char16_t* buffer, uint32_t* size);

#ifdef __cplusplus
}
#endif

/* Record layouts are part of the interface. */
#if UINTPTR_MAX == 0xffffffffffffffffu
#ifdef __cplusplus
#define PYR_LAYOUT_CHECK(expr) static_assert(expr, #expr)
#else
#define PYR_LAYOUT_CHECK(expr) _Static_assert(expr, #expr)
#endif
PYR_LAYOUT_CHECK(sizeof(PYRFileInfo) == 48);
PYR_LAYOUT_CHECK(offsetof(PYRFileInfo, canSeek) == 32);
PYR_LAYOUT_CHECK(offsetof(PYRFileInfo, chunkBitmap) == 40);
PYR_LAYOUT_CHECK(sizeof(PYRFileList) == 16 && offsetof(PYRFileList, first) == 8);
PYR_LAYOUT_CHECK(sizeof(PYRFileListEntry) == 32 && offsetof(PYRFileListEntry, info) == 16);
PYR_LAYOUT_CHECK(sizeof(PYRFileConfig) == 24 && offsetof(PYRFileConfig, next) == 16);
PYR_LAYOUT_CHECK(sizeof(PYRFileConfigOption) == 24 && offsetof(PYRFileConfigOption, next) == 16);
PYR_LAYOUT_CHECK(sizeof(PYRCacheConfig) == 24 && offsetof(PYRCacheConfig, reserved) == 16);
PYR_LAYOUT_CHECK(sizeof(PYRServiceConfig) == 32);
PYR_LAYOUT_CHECK(sizeof(PYRVersionInfo) == 32 && offsetof(PYRVersionInfo, label) == 24);
#undef PYR_LAYOUT_CHECK
#endif

#endif /* KORVO_DOWNLOAD_MANAGER_H */
