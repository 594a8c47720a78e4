// main() of the corpus-replay programs. Every fuzz harness is also linked with this file into a plain
// program that feeds each file named on the command line (or each file inside a named directory) to
// LLVMFuzzerTestOneInput once, so the suite re-runs every stored input as a regression test in the
// normal and sanitizer builds without needing libFuzzer. Like the test main, it gives the process a
// private temporary root for XDG_RUNTIME_DIR, KORVO_REGISTRY_ROOT and TMP, removed at exit.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {
std::string g_root;

void RemoveRoot() {
    std::error_code ec;
    if (!g_root.empty()) std::filesystem::remove_all(g_root, ec);
}

bool ReplayFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A private heap copy, exactly as long as the input, so ASan sees any read past its end.
    uint8_t* copy = static_cast<uint8_t*>(malloc(bytes.empty() ? 1 : bytes.size()));
    std::copy(bytes.begin(), bytes.end(), copy);
    LLVMFuzzerTestOneInput(copy, bytes.size());
    free(copy);
    return true;
}
} // namespace

int main(int argc, char** argv) {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/korvo-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        perror("mkdtemp");
        return 2;
    }
    g_root = tmpl;
    std::string run = g_root + "/run", registry = g_root + "/registry";
    mkdir(run.c_str(), 0700);
    mkdir(registry.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("KORVO_REGISTRY_ROOT", registry.c_str(), 1);
    setenv("TMP", g_root.c_str(), 1);
    atexit(RemoveRoot);

    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg, ec)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(arg, ec)) {
                if (entry.is_regular_file()) inputs.push_back(entry.path());
            }
        } else {
            inputs.push_back(arg);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        fprintf(stderr, "replay: no inputs\n");
        return 2;
    }
    for (const auto& path : inputs) {
        if (!ReplayFile(path)) return 1;
    }
    printf("replay: %zu inputs passed\n", inputs.size());
    return 0;
}
