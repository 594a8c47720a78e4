/*
 * KorvoPlugin.h: the interface between the Korvo download service and a fetching plug-in.
 *
 * A plug-in is a shared library (".so") placed in the service's plug-in directory. It exports one
 * function, PYRPluginGetInterface, which hands out a table (PYRPluginInterface) naming the plug-in
 * kind it implements. For every download that lists an instance of that kind, the service calls
 * `create` with a table of service functions (PYRPluginHostServices); the instance fetches the
 * download's chunks on threads of its own and delivers them through `writeChunks`.
 *
 * Plain C. All strings are zero-terminated UTF-16 (char16_t). All 64-bit quantities are unsigned.
 * Every function returns one of the PYR_PLUGIN_ codes below. This header is all a plug-in author
 * needs; see plugins/pattern in the source tree for a complete example.
 */
#ifndef KORVO_PLUGIN_H
#define KORVO_PLUGIN_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of both tables. 0 to 5 agree with the library's PYR_ codes. */
typedef int32_t PYRPluginResult;
enum {
    PYR_PLUGIN_OK = 0,
    PYR_PLUGIN_FAIL = 1,          /* failure; from nextRange: nothing to hand out now */
    PYR_PLUGIN_NOTIMPL = 2,       /* operation not implemented */
    PYR_PLUGIN_INVALID_PARAM = 3, /* a null handle, pointer or name */
    PYR_PLUGIN_OUT_OF_MEMORY = 4,
    PYR_PLUGIN_INVALID_CALL = 5,      /* e.g. an instance initialised twice */
    PYR_PLUGIN_CHUNK_NOT_VALID = 6,   /* readChunks: a chunk is not valid yet or past the end */
    PYR_PLUGIN_RANGE_NOT_ALLOWED = 7, /* claimRange: outside chunkRangeMin..chunkRangeMax */
    PYR_PLUGIN_NOT_READY = 10         /* the download is still opening: ask again later */
    /* Codes above these are a plug-in's own errors, passed to the service by reportError. */
};

/* One option of an instance: a singly linked list in insertion order, owned by the service.
 * Read it with getOption and change it with setOption only; never free or link nodes yourself. */
typedef struct PYRPluginOption {
    char16_t* name;
    char16_t* value;
    struct PYRPluginOption* next;
} PYRPluginOption;

/* Opaque handles. */
typedef void* PYRPluginHostHandle; /* the service's side of one instance */
typedef void* PYRPluginInstance;   /* the plug-in's own object */

/*
 * The service table handed to `create`. The instance keeps the pointer for its lifetime (until
 * `destroy` returns) and may call the functions from any of its threads. Chunks are numbered from
 * 0; chunk i covers bytes i * chunkSize up to (i + 1) * chunkSize, the last one ending at the total
 * size. Buffers hold `count` consecutive chunks of chunkSize bytes (the last chunk of the download
 * may be shorter).
 */
typedef struct PYRPluginHostServices {
    /* 0: the instance knows what it needs (total size, seekability) and is fetching. */
    PYRPluginResult (*ready)(PYRPluginHostHandle host);
    /* 1: marks chunks [first, first + count) as taken by this instance. */
    PYRPluginResult (*claimRange)(PYRPluginHostHandle host, uint64_t first, uint64_t count);
    /* 2: asks which chunks to fetch next. 0 with *first and *count set; 1 when there is nothing
     * to hand out now (ask again later); 10 while the download is still opening. `wanted` is the
     * largest count wanted (0: any), `alignment` the multiple the run must start on and span. */
    PYRPluginResult (*nextRange)(PYRPluginHostHandle host, uint64_t* first, uint64_t* count,
                                 uint64_t wanted, uint64_t alignment);
    /* 3: gives back chunks that were handed out but will not be delivered. */
    PYRPluginResult (*releaseRange)(PYRPluginHostHandle host, uint64_t first, uint64_t count);
    /* 4: reads valid chunks back (6 when one is not valid yet). */
    PYRPluginResult (*readChunks)(PYRPluginHostHandle host, uint64_t first, uint64_t count,
                                  void* buffer);
    /* 5: delivers fetched chunks. */
    PYRPluginResult (*writeChunks)(PYRPluginHostHandle host, uint64_t first, uint64_t count,
                                   const void* buffer);
    /* 6: the total size in bytes, once the instance learns it. */
    PYRPluginResult (*setTotalSize)(PYRPluginHostHandle host, uint64_t size);
    /* 7: 1 when random access is possible, else 0. */
    PYRPluginResult (*setSeekable)(PYRPluginHostHandle host, uint32_t seekable);
    /* 8: finds option `name` in `options` (the `options` field below). 0 with *value set (valid
     * until the option is set again or the instance is destroyed), 1 when absent, 3 for a null
     * name or output. */
    PYRPluginResult (*getOption)(const PYRPluginOption* options, const char16_t* name,
                                 const char16_t** value);
    /* 9: sets option `name` in the list at *options (pass &services->options): replaces the value
     * of an existing name or appends a new option; both strings are copied. 0, 3, or 4. */
    PYRPluginResult (*setOption)(PYRPluginOption** options, const char16_t* name,
                                 const char16_t* value);
    /* 10: reports an error of the instance; a non-zero code fails a download that has no data. */
    PYRPluginResult (*reportError)(PYRPluginHostHandle host, int32_t code);
    /* 11: a directory the instance may use for files of its own. */
    const char16_t* workDirectory;
    /* 12: the value to pass as `host` to the functions above. */
    PYRPluginHostHandle host;
    /* 13: gives up chunks [first, first + count) the download held: their bytes were found bad
     * (a failed hash check on resume, say). They become missing again, are handed out by
     * nextRange and accepted again by writeChunks (which otherwise skips chunks already held).
     * The chunk bitmap on disk no longer claims them when this returns, so bytes written later
     * are never claimed before they are whole. 0; 3 for a range past the end; 1 when the download
     * is complete or the bitmap could not be written. Null from a service that predates it:
     * check before calling. */
    PYRPluginResult (*dropChunks)(PYRPluginHostHandle host, uint64_t first, uint64_t count);
    /* 14: the total size as known when the instance was created (0 when unknown); the instance
     * may overwrite it with the size it learnt (the service does not read it back). */
    uint64_t totalSize;
    /* 15: the chunk size in bytes. */
    uint64_t chunkSize;
    /* 16: the instance's options: the descriptor's section "ddi-plugin-<instance name>" plus
     * the options given when the download was opened. */
    PYRPluginOption* options;
    /* 17: reserved, zero. */
    void* reserved1;
} PYRPluginHostServices;

/* The table a plug-in exports. */
typedef struct PYRPluginInterface {
    /* 0: the plug-in kind this table implements, compared exactly with the kind asked for. */
    const char16_t* name;
    /* 1: makes an instance and starts it (fetching on its own threads). */
    PYRPluginResult (*create)(PYRPluginHostServices* services, PYRPluginInstance* instance);
    /* 2: stops and frees the instance; after it returns no service function may be called. */
    PYRPluginResult (*destroy)(PYRPluginInstance instance);
    /* 3: stops fetching until resumed. */
    PYRPluginResult (*pause)(PYRPluginInstance instance);
    /* 4: continues fetching. */
    PYRPluginResult (*resume)(PYRPluginInstance instance);
    /* 5: not used by the service; answer PYR_PLUGIN_NOTIMPL (3 for a null instance). */
    PYRPluginResult (*query)(PYRPluginInstance instance, uint64_t first, uint64_t second);
} PYRPluginInterface;

/* The one function a plug-in library exports: stores its table (which must stay valid while the
 * library is loaded) in *table and returns 0. Any other result, or a null table, makes the service
 * skip the library. */
typedef PYRPluginResult (*PYRPluginGetInterfaceFunction)(const PYRPluginInterface** table);
#define PYR_PLUGIN_ENTRY_POINT "PYRPluginGetInterface"

#if defined(__GNUC__)
#define PYR_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define PYR_PLUGIN_EXPORT
#endif

PYR_PLUGIN_EXPORT PYRPluginResult PYRPluginGetInterface(const PYRPluginInterface** table);

/* The layout is fixed: these hold on every 64-bit build. */
#if defined(__cplusplus)
#define PYR_PLUGIN_STATIC_ASSERT static_assert
#else
#define PYR_PLUGIN_STATIC_ASSERT _Static_assert
#endif
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
PYR_PLUGIN_STATIC_ASSERT(offsetof(PYRPluginHostServices, reportError) == 80, "services layout");
PYR_PLUGIN_STATIC_ASSERT(offsetof(PYRPluginHostServices, workDirectory) == 88, "services layout");
PYR_PLUGIN_STATIC_ASSERT(offsetof(PYRPluginHostServices, host) == 96, "services layout");
PYR_PLUGIN_STATIC_ASSERT(offsetof(PYRPluginHostServices, dropChunks) == 104, "services layout");
PYR_PLUGIN_STATIC_ASSERT(offsetof(PYRPluginHostServices, totalSize) == 112, "services layout");
PYR_PLUGIN_STATIC_ASSERT(offsetof(PYRPluginHostServices, chunkSize) == 120, "services layout");
PYR_PLUGIN_STATIC_ASSERT(offsetof(PYRPluginHostServices, options) == 128, "services layout");
PYR_PLUGIN_STATIC_ASSERT(sizeof(PYRPluginHostServices) == 144, "services layout");
PYR_PLUGIN_STATIC_ASSERT(offsetof(PYRPluginInterface, query) == 40, "interface layout");
PYR_PLUGIN_STATIC_ASSERT(sizeof(PYRPluginInterface) == 48, "interface layout");
PYR_PLUGIN_STATIC_ASSERT(sizeof(PYRPluginOption) == 24, "option layout");
#endif

#ifdef __cplusplus
}
#endif

#endif /* KORVO_PLUGIN_H */
