/* A plain C caller of the file functions, loaded through dlopen (no C++ runtime in this program).
 *
 *   file_check stream LIBRARY URL SOURCE      open without blocking, read the whole download in
 *                                             order with non-blocking reads, compare with SOURCE,
 *                                             then ask for the output path (two-call protocol),
 *                                             ask for removal and print the path
 *   file_check ahead LIBRARY URL SOURCE FAR   blocking open, output path not there yet, a blocking
 *                                             read of 64 KiB at FAR before the chunks in between
 *                                             have arrived
 *
 * Exit 0 on success, 1 with a message on standard error otherwise. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <uchar.h>

#include "KorvoDownloadManager.h"

/* Runs the library's file functions from plain C, in the scenario named by the first argument.
   Every call goes through the p_ pointers, so load must succeed first. stream polls until the open
   completes, reads the whole file in cycling sizes, compares each piece with the source, and works
   the output-path size protocol. ahead times one blocking read far into the file, then uses the
   chunk bitmap to check that the middle had not arrived. Each check returns through fail at the
   first mismatch. */
static void* lib;
/* __typeof__(&name) takes the pointer type from the header's declaration, so each p_ pointer keeps
   its exact signature. */
#define FN(name) static __typeof__(&name) p_##name
FN(PYRFileOpenURI);
FN(PYRFileCheck);
FN(PYRFileRead);
FN(PYRFileSeekAndRead);
FN(PYRFileGetInfo);
FN(PYRFileGetOutputPath);
FN(PYRFileClose);
FN(PYRFileRemove);

static int fail(const char* what, long value) {
    fprintf(stderr, "file_check: %s (%ld)\n", what, value);
    return 1;
}

static int load(const char* path) {
    lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 0;
    }
/* Each LOAD returns 0 at the first export dlsym cannot find, and main reports that as a usage
   error. */
#define LOAD(name) \
    if (!(p_##name = (__typeof__(p_##name))dlsym(lib, #name))) return 0
    LOAD(PYRFileOpenURI);
    LOAD(PYRFileCheck);
    LOAD(PYRFileRead);
    LOAD(PYRFileSeekAndRead);
    LOAD(PYRFileGetInfo);
    LOAD(PYRFileGetOutputPath);
    LOAD(PYRFileClose);
    LOAD(PYRFileRemove);
    return 1;
}

/* Widens each byte to one UTF-16 unit, terminator included, so only text of single-byte characters
   comes out unchanged. */
static char16_t* widen(const char* s) {
    size_t n = strlen(s);
    char16_t* w = malloc((n + 1) * sizeof *w);
    for (size_t i = 0; i <= n; ++i) {
        w[i] = (unsigned char)s[i];
    }
    return w;
}

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* Reads `n` bytes of the source file at `offset`. */
static int source_bytes(FILE* src, unsigned long long offset, unsigned char* out, size_t n) {
    return fseeko(src, (off_t)offset, SEEK_SET) == 0 && fread(out, 1, n, src) == n;
}

static int same_files(const char* a, const char* b) {
    FILE* fa = fopen(a, "rb");
    FILE* fb = fopen(b, "rb");
    int same = fa && fb;
    /* The buffers are static, so 128 KiB does not sit on the stack. The loop stops at the first
       block that differs in length or content, or once both files return an empty read. */
    static unsigned char x[1 << 16], y[1 << 16];
    while (same) {
        size_t na = fread(x, 1, sizeof x, fa), nb = fread(y, 1, sizeof y, fb);
        same = na == nb && memcmp(x, y, na) == 0;
        if (na == 0) {
            break;
        }
    }
    if (fa) fclose(fa);
    if (fb) fclose(fb);
    return same;
}

static int stream(const char* url, const char* source) {
    FILE* src = fopen(source, "rb");
    if (!src) return fail("cannot open the source", 0);
    PYRFileHandle h = NULL;
    char16_t* uri = widen(url);
    PYRResult r = p_PYRFileOpenURI(uri, &h, PYR_OPEN_NONBLOCKING);
    if ((r != PYR_OK && r != PYR_WOULD_BLOCK) || !h) return fail("non-blocking open", r);
    double deadline = now_ms() + 20000;
    while ((r = p_PYRFileCheck(h)) == PYR_WOULD_BLOCK && now_ms() < deadline) sleep_ms(5);
    if (r != PYR_OK) return fail("check", r);
    PYRFileInfo info;
    if ((r = p_PYRFileGetInfo(h, &info)) != PYR_OK) return fail("info", r);
    fseeko(src, 0, SEEK_END);
    unsigned long long total = (unsigned long long)ftello(src);
    if (info.totalSize != total || info.chunkSize == 0 || !info.chunkBitmap)
        return fail("info fields", (long)info.totalSize);

    /* Reads of several sizes, so that reads start inside chunks, cover whole chunks and span
     * several: every byte must match the source. */
    static const unsigned sizes[] = {1000, 65536, 300001, 7, 32768, 1u << 20};
    unsigned char* buf = malloc(1u << 20);
    unsigned char* want = malloc(1u << 20);
    unsigned long long pos = 0;
    unsigned waits = 0, k = 0;
    while (pos < total) {
        /* The sizes cycle, so reads start at 0, 1000, 66536, 366537 and so on, inside chunks and
           across them. */
        unsigned size = sizes[k++ % (sizeof sizes / sizeof *sizes)];
        uint32_t got = 0;
        r = p_PYRFileRead(h, buf, size, &got, PYR_READ_NONBLOCKING);
        if (r == PYR_WOULD_BLOCK) {
            /* Undoing k makes the retry use the same size, so the offsets do not depend on how
               often data was missing. */
            --k;
            ++waits;
            if (now_ms() > deadline + 40000) return fail("download stalled at", (long)pos);
            sleep_ms(1);
            continue;
        }
        if (r != PYR_OK) return fail("read", r);
        /* Only the last read may be short. With total 1000000, pos 999000 and size 65536, it must
           return exactly 1000 bytes. */
        unsigned long long expect = total - pos < size ? total - pos : size;
        if (got != expect) return fail("short read at", (long)pos);
        if (!source_bytes(src, pos, want, got) || memcmp(buf, want, got) != 0)
            return fail("bytes differ at", (long)pos);
        pos += got;
    }
    uint32_t got = 0;
    /* Once the position is at the end, a further read must be refused with INVALID_PARAM rather
       than return zero bytes. */
    if ((r = p_PYRFileRead(h, buf, 10, &got, PYR_READ_NONBLOCKING)) != PYR_INVALID_PARAM)
        return fail("read at the end", r);

    /* The output path: size first, then the text. */
    uint32_t size = 0;
    /* With no buffer, the call must return OUT_OF_MEMORY and report the bytes needed, terminator
       included. 4 bytes is one unit plus the terminator. */
    if ((r = p_PYRFileGetOutputPath(h, NULL, &size)) != PYR_OUT_OF_MEMORY || size < 4)
        return fail("output path size", r);
    uint32_t needed = size;
    char16_t* path = malloc(needed);
    /* With the buffer one unit (2 bytes) short, the call must still fail and write back the full
       size. */
    size = needed - 2;
    if ((r = p_PYRFileGetOutputPath(h, path, &size)) != PYR_OUT_OF_MEMORY || size != needed)
        return fail("output path, buffer short by one unit", r);
    if ((r = p_PYRFileGetOutputPath(h, path, &size)) != PYR_OK || size != needed)
        return fail("output path", r);
    char narrow[4096];
    /* needed counts bytes including the terminator, so 40 bytes gives 19 units, and path[19] must
       be zero. */
    size_t units = needed / 2 - 1;
    if (path[units] != 0 || units >= sizeof narrow) return fail("output path text", (long)units);
    for (size_t i = 0; i <= units; ++i) narrow[i] = (char)path[i];
    if (!same_files(narrow, source)) return fail("output file differs from the source", 0);
    /* Removal with both files: the service deletes the output once this reader is gone. */
    if ((r = p_PYRFileRemove(h, 1, 1)) != PYR_OK) return fail("remove", r);
    if ((r = p_PYRFileClose(h)) != PYR_OK) return fail("close", r);
    /* The path goes to standard output for the calling test, and the summary goes to standard
       error, apart from it. */
    printf("%s\n", narrow);
    fprintf(stderr, "file_check: %llu bytes, %u waits\n", total, waits);
    free(path);
    free(buf);
    free(want);
    free(uri);
    fclose(src);
    return 0;
}

static int ahead(const char* url, const char* source, unsigned long long far) {
    FILE* src = fopen(source, "rb");
    if (!src) return fail("cannot open the source", 0);
    PYRFileHandle h = NULL;
    char16_t* uri = widen(url);
    PYRResult r = p_PYRFileOpenURI(uri, &h, PYR_OPEN_BLOCKING);
    if (r != PYR_OK || !h) return fail("blocking open", r);
    uint32_t size = 0;
    /* Before completion, the call must answer WOULD_BLOCK and leave size at 0. */
    if ((r = p_PYRFileGetOutputPath(h, NULL, &size)) != PYR_WOULD_BLOCK || size != 0)
        return fail("output path before completion", r);
    static unsigned char buf[65536], want[65536];
    uint32_t got = 0;
    double t0 = now_ms();
    /* Blocks until the 64 KiB at far are present; the elapsed time is only printed. */
    r = p_PYRFileSeekAndRead(h, buf, far, sizeof buf, &got, PYR_READ_BLOCKING);
    double waited = now_ms() - t0;
    if (r != PYR_OK || got != sizeof buf) return fail("blocking read ahead", r);
    if (!source_bytes(src, far, want, got) || memcmp(buf, want, got) != 0)
        return fail("bytes ahead differ", 0);
    PYRFileInfo info;
    if ((r = p_PYRFileGetInfo(h, &info)) != PYR_OK) return fail("info", r);
    /* This is the chunk index of far/2. With far 8000000 and chunk size 1000000 it is 4, which is
       bit 4 of bitmap byte 0. A set bit would mean the download reached far in order instead of
       jumping ahead. */
    unsigned long long middle = far / 2 / info.chunkSize;
    if ((info.chunkBitmap[middle / 8] >> (middle % 8)) & 1)
        return fail("the chunks in between had already arrived", (long)middle);
    if (info.validBytes >= info.totalSize) return fail("complete already", 0);
    if ((r = p_PYRFileClose(h)) != PYR_OK) return fail("close", r);
    fprintf(stderr, "file_check: read %u bytes at %llu after %.1f ms\n", got, far, waited);
    free(uri);
    fclose(src);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 5 || !load(argv[2])) {
        fprintf(stderr, "usage: file_check stream|ahead LIBRARY URL SOURCE [FAR]\n");
        return 1;
    }
    if (strcmp(argv[1], "stream") == 0) return stream(argv[3], argv[4]);
    if (strcmp(argv[1], "ahead") == 0 && argc == 6) return ahead(argv[3], argv[4], strtoull(argv[5], NULL, 10));
    return fail("unknown scenario", 0);
}
