// A second process that takes a cross-process object, writes MARKER once it holds it, and then
// waits to be killed.
//   os_peer mutex NAME MARKER | filelock NAME MARKER | token MARKER
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "os/ClientToken.h"
#include "os/FileLockMutex.h"
#include "os/KorvoMutex.h"
#include "os/KorvoTime.h"

namespace {
void Mark(const char* path, const std::string& text) {
    std::string temp = std::string(path) + ".tmp";
    std::ofstream(temp) << text;
    std::rename(temp.c_str(), path);
}
[[noreturn]] void WaitForKill() {
    for (;;) {
        KorvoOS::SleepMs(1000);
    }
}
} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "mutex") == 0) {
        KorvoOS::CKorvoMutex mutex(argv[2]);
        if (mutex.Lock(-1) != 0) {
            return 3;
        }
        Mark(argv[3], "locked");
        WaitForKill();
    }
    if (argc == 4 && std::strcmp(argv[1], "filelock") == 0) {
        KorvoOS::file_lock_mutex lock(argv[2]);
        if (!lock.valid()) {
            return 3;
        }
        lock.lock();
        Mark(argv[3], "locked");
        WaitForKill();
    }
    if (argc == 3 && std::strcmp(argv[1], "token") == 0) {
        const auto& token = KorvoOS::ClientToken::ForThisProcess();
        if (!token.Held()) {
            return 3;
        }
        Mark(argv[2], token.Name());
        WaitForKill();
    }
    std::fprintf(stderr, "usage: os_peer mutex NAME MARKER | filelock NAME MARKER | token MARKER\n");
    return 2;
}
