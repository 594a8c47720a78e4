/* Loads the library by path, checks PYRGetVersion and PYRGetErrorString as a C caller sees them,
 * and prints this process's id (the test then checks the objects made at load).
 * Exit 0 on success, 1 with a message otherwise. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <uchar.h>
#include <unistd.h>

#include "KorvoDownloadManager.h"

/* Calls two exports through pointers from dlsym and returns 1 at the first check that fails, so
   standard output stays empty. Only a run that passes every check prints the process id and
   unloads the library. The typedefs must match the header's signatures, because the compiler
   cannot check calls through cast pointers. */
typedef PYRResult (*GetVersionFn)(PYRVersionInfo*);
typedef const char16_t* (*GetErrorStringFn)(uint32_t);

/* Widens each narrow byte through unsigned char before comparing. The strings are equal only if
   both end at the same point, so "ab" against "abc" gives false. */
static int same(const char16_t* a, const char* b) {
    while (*a && *b && *a == (char16_t)(unsigned char)*b) {
        ++a;
        ++b;
    }
    return *a == 0 && *b == 0;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: dlopen_check LIBRARY\n");
        return 1;
    }
    /* RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than at a
       later call. */
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    GetVersionFn getVersion = (GetVersionFn)dlsym(lib, "PYRGetVersion");
    GetErrorStringFn getError = (GetErrorStringFn)dlsym(lib, "PYRGetErrorString");
    if (!getVersion || !getError) {
        fprintf(stderr, "missing export\n");
        return 1;
    }
    PYRVersionInfo info;
    memset(&info, 0, sizeof info);
    if (getVersion(&info) != 0 || strcmp(info.productName, "KorvoDownloadManager") != 0 ||
        info.major != 1 || info.minor != 2 || info.release != 0 || info.build != 195 ||
        strcmp(info.label, "MangoFudge") != 0) {
        fprintf(stderr, "PYRGetVersion gave unexpected values\n");
        return 1;
    }
    if (getVersion(NULL) != 3) {
        fprintf(stderr, "PYRGetVersion(NULL) is not 3\n");
        return 1;
    }
    if (!same(getError(0), "(PYR_OK) Success") ||
        !same(getError(17), "(PYR_SETTING_NOT_FOUND) Setting not found") ||
        !same(getError(18), "Unknown Error") || !same(getError((uint32_t)-1), "Unknown Error")) {
        fprintf(stderr, "PYRGetErrorString gave unexpected text\n");
        return 1;
    }
    /* Flushed so the id is written out before the library is unloaded. */
    printf("%d\n", (int)getpid());
    fflush(stdout);
    dlclose(lib);
    return 0;
}
