// main() of the corpus-replay programs. Every fuzz harness is also linked with this file into a plain
// program that feeds each file named on the command line (or each file inside a named directory) to
// LLVMFuzzerTestOneInput once, so the suite re-runs every stored input as a regression test in the
// normal and sanitizer builds without needing libFuzzer. Like the test main, it works in a private
// temporary root (common/PrivateRoot.h), removed at exit.
#include "common/PrivateRoot.h"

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
    g_root = korvo::test::MakePrivateRoot("korvo-fuzz");
    if (g_root.empty())
        return 2;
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
