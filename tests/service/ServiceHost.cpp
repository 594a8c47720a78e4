// A service host for tests that need the service's intervals shortened: runs the service core
// directly (linked from korvo_core, not through the exported entry) with the timings given on the
// command line, in place of the ones a real host always uses.
//
//   service_host --work DIR --downloads DIR [--plugins DIR]
//                [--save MS] [--sweep MS] [--idle MS] [--liveness PASSES] [--loop MS]
//
// Exits with the service's result, like korvo-service.
#include "os/TextConvert.h"
#include "service/PYRServiceCore.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::u16string Wide(const char* text) {
    std::u16string out;
    kvpm::Utf8ToUtf16(text, out);
    return out;
}

bool Number(const char* text, uint32_t* out) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value > 0xffffffffUL) {
        return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    ServiceDirectories directories;
    ServiceTimings timings;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        bool ok = true;
        if (option == "--work") {
            directories.work = Wide(value);
        } else if (option == "--downloads") {
            directories.downloads = Wide(value);
        } else if (option == "--plugins") {
            directories.plugins = Wide(value);
        } else if (option == "--save") {
            ok = Number(value, &timings.saveInterval);
        } else if (option == "--sweep") {
            ok = Number(value, &timings.sweepInterval);
        } else if (option == "--idle") {
            ok = Number(value, &timings.idleExit);
        } else if (option == "--loop") {
            ok = Number(value, &timings.loopSleep);
        } else if (option == "--liveness") {
            ok = Number(value, &timings.livenessPasses);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "service_host: bad option %s %s\n", option.c_str(), value);
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "service_host: options come in pairs\n");
        return 2;
    }
    PYRServiceCore service(directories, timings);
    return static_cast<int>(service.Run());
}
