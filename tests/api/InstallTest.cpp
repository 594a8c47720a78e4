// The installed library as an application developer uses it: `cmake --install` into a temporary
// prefix, the example program of the README built once through pkg-config and once through the
// CMake package, and both run against nginx with the installed service host.
#include "KorvoDownloadManager.h"
#include "common/ServiceHostTest.h"
#include "common/TestSupport.h"
#include "fixtures/BytePattern.h"
#include "fixtures/NginxFixture.h"
#include "os/TextConvert.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

namespace {

using korvo::test::ChildProcess;
using korvo::test::MakeTempDir;
using korvo::test::NginxFixture;
using korvo::test::ReadFile;
using korvo::test::WaitUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a shell command with its output in `log`; true when it exits with 0.
bool Shell(const std::string& command, const std::string& log) {
    const std::string line = command + " >" + log + " 2>&1";
    return std::system(line.c_str()) == 0;
}

std::string Quote(const std::string& text) {
    return "'" + text + "'";
}

class Installed : public korvo::test::ServiceHostTest {
protected:
    std::string root_ = MakeTempDir("install");
    std::string prefix_ = root_ + "/prefix";
    std::string libdir_ = prefix_ + "/" + KORVO_INSTALL_LIBDIR;
};

TEST_F(Installed, ReadmeProgramBuildsWithPkgConfigAndCMakeAndReadsWhileDownloading) {
    const std::string log = root_ + "/log";
    ASSERT_TRUE(Shell(Quote(CMAKE_COMMAND) + " --install " + Quote(KORVO_BUILD_DIR) + " --prefix " +
                          Quote(prefix_),
                      log))
        << ReadFile(log);
    for (const std::string& file :
         {libdir_ + "/libKorvoDownloadManager.so", libdir_ + "/libKorvoDownloadManager.so.1",
          prefix_ + "/include/KorvoDownloadManager.h", prefix_ + "/include/KorvoPlugin.h",
          libdir_ + "/pkgconfig/KorvoDownloadManager.pc",
          libdir_ + "/cmake/KorvoDownloadManager/KorvoDownloadManagerConfig.cmake",
          libdir_ + "/cmake/KorvoDownloadManager/KorvoDownloadManagerConfigVersion.cmake",
          prefix_ + "/bin/korvo-service", prefix_ + "/bin/korvo-uricat",
          libdir_ + "/korvo/plugins/pattern.so"}) {
        EXPECT_TRUE(fs::exists(file)) << file;
    }
#ifdef KORVO_INSTALLS_KORVO
    EXPECT_TRUE(fs::exists(prefix_ + "/bin/korvo"));
#endif
    // Applications link against the name with the major version.
    ASSERT_TRUE(Shell("objdump -p " + Quote(libdir_ + "/libKorvoDownloadManager.so"), log));
    EXPECT_NE(ReadFile(log).find("SONAME               libKorvoDownloadManager.so.1"),
              std::string::npos)
        << ReadFile(log);

    // The same program text as in the README.
    const std::string program = ReadFile(READ_URI_SOURCE);
    EXPECT_NE(ReadFile(README).find("```c\n" + program + "```\n"), std::string::npos)
        << "the README's example program differs from " << READ_URI_SOURCE;

    const std::string flags = KORVO_EXTRA_FLAGS;
    const std::string pc =
        "PKG_CONFIG_PATH=" + Quote(libdir_ + "/pkgconfig") + " pkg-config KorvoDownloadManager";
    const std::string viaPkgConfig = root_ + "/read_uri_pc";
    ASSERT_TRUE(Shell("cc " + flags + " -o " + Quote(viaPkgConfig) + " " + Quote(READ_URI_SOURCE) +
                          " $(" + pc + " --cflags --libs) -Wl,-rpath,$(" + pc +
                          " --variable=libdir)",
                      log))
        << ReadFile(log);
    const std::string project = root_ + "/cmake-build";
    ASSERT_TRUE(Shell(Quote(CMAKE_COMMAND) + " -S " + Quote(READ_URI_PROJECT) + " -B " +
                          Quote(project) + " -G Ninja -DCMAKE_PREFIX_PATH=" + Quote(prefix_) +
                          " -DCMAKE_C_FLAGS=" + Quote(flags) +
                          " -DCMAKE_EXE_LINKER_FLAGS=" + Quote(flags) + " && " +
                          Quote(CMAKE_COMMAND) + " --build " + Quote(project),
                      log))
        << ReadFile(log);
    const std::string viaCMake = project + "/read_uri";

    if (!NginxFixture::Available()) {
        GTEST_SKIP() << "nginx is not installed";
    }
    NginxFixture nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    constexpr uint64_t kSize = 3 * 1024 * 1024 + 12345;
    ASSERT_TRUE(nginx.WritePatternFile("a.bin", kSize));
    ASSERT_TRUE(nginx.WritePatternFile("b.bin", kSize));

    // The installed host finds its plug-in folder beside the installed library.
    StartHost(prefix_ + "/bin/korvo-service", MakeTempDir("work"), MakeTempDir("dl"));
    char16_t path[4096];
    uint32_t size = sizeof path;
    ASSERT_EQ(PYRGetConfigurationPath(1, path, &size), PYR_OK);
    std::string plugins;
    ASSERT_TRUE(kvpm::Utf16ToUtf8(path, plugins));
    EXPECT_EQ(fs::canonical(plugins), fs::canonical(libdir_ + "/korvo/plugins"));

    struct Case {
        std::string program;
        std::string file;
    } cases[] = {{viaPkgConfig, "a.bin"}, {viaCMake, "b.bin"}};
    for (const Case& c : cases) {
        const std::string out = root_ + "/" + c.file;
        ChildProcess reader;
        ASSERT_TRUE(reader.Start(c.program, {nginx.Url("/" + c.file)}, out));
        ASSERT_EQ(reader.Wait(60s), 0) << c.program;
        const std::string bytes = ReadFile(out);
        ASSERT_EQ(bytes.size(), kSize) << c.program;
        EXPECT_EQ(korvo::test::FirstPatternMismatch(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                    0, bytes.size()),
                  bytes.size())
            << c.program;
    }
}

} // namespace
