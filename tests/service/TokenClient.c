/* A client process as short as they come: loads the library (which takes a client token), asks
 * whether a service runs, and exits; with the argument "hang" it waits to be killed instead. */
#include "KorvoDownloadManager.h"

#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const int32_t running = PYRServiceIsRunning();
    if (argc > 1 && strcmp(argv[1], "hang") == 0) {
        for (;;) {
            pause();
        }
    }
    return running == 0 || running == 1 ? 0 : 1;
}
