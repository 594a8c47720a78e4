// main() of every test program. Before any test runs, the process gets a private temporary root and
// points XDG_RUNTIME_DIR (shared-object directory) and KORVO_REGISTRY_ROOT (settings hives) into it,
// so parallel test processes never meet each other or the user's real directories. Child processes
// inherit the environment and so share the parent's directories. The root is removed at exit.
#include "common/PrivateRoot.h"
#include "common/TestSupport.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace korvo::test {
namespace {
std::string g_root;
pid_t g_owner = 0;

void RemoveRoot() {
    if (getpid() == g_owner && !g_root.empty() && getenv("KORVO_KEEP_TEST_ROOT") == nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(g_root, ec);
    }
}
} // namespace

const std::string& TestRoot() { return g_root; }

} // namespace korvo::test

int main(int argc, char** argv) {
    using namespace korvo::test;
    g_root = MakePrivateRoot("korvo-test");
    if (g_root.empty())
        return 2;
    g_owner = getpid();
    atexit(RemoveRoot);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
