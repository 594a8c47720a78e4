/* A host that runs the service the shortest way a program can: from the directory given as the
 * first argument, with no directories of its own (PYRServiceRun(NULL)), or, with a second
 * argument "dot", with "." named for every directory. Exits with the service's result. */
#include "KorvoDownloadManager.h"

#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2 || chdir(argv[1]) != 0) {
        return 2;
    }
    if (argc > 2 && strcmp(argv[2], "dot") == 0) {
        static const char16_t kDot[] = u".";
        const PYRServiceConfig config = {kDot, kDot, kDot, NULL};
        return (int)PYRServiceRun(&config);
    }
    return (int)PYRServiceRun(NULL);
}
