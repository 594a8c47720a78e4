// The service's directories: a host that names none gets private defaults (never the current
// directory, which may be shared or where downloads land); work and download directories are
// created private and refused when another user owns them or others may write them; the plug-in
// directory is kept apart from both.
#include "KorvoDownloadManager.h"
#include "ServiceTestSupport.h"
#include "common/TestSupport.h"
#include "os/ClientToken.h"
#include "os/TextConvert.h"
#include "service/CommandChannel.h"
#include "service/ServiceDirectories.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using korvo::test::ChildProcess;
using korvo::test::MakeTempDir;
using korvo::test::ServiceTest;
using korvo::test::WaitUntil;
using namespace std::chrono_literals;

// Uses ServiceTest unchanged. The fixture only groups the host-level directory tests.
class ServiceDirectoriesTest : public ServiceTest {};

// The size passed in is the buffer's length in bytes (4096 char16_t, 8192 bytes). Any failure
// returns "(none)", so a failing comparison prints readably.
std::string ConfigurationPath(uint32_t type) {
    char16_t buffer[4096];
    uint32_t size = sizeof buffer;
    if (PYRGetConfigurationPath(type, buffer, &size) != PYR_OK) {
        return "(none)";
    }
    std::string out;
    kvpm::Utf16ToUtf8(buffer, out);
    return out;
}

// Keeps permission, setuid, setgid and sticky bits (mask 07777). Returns 0 when stat fails, so a
// missing directory never matches 0700.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

TEST_F(ServiceDirectoriesTest, RunWithoutDirectoriesUsesPrivateDefaultsNotTheCurrentDirectory) {
    // The current directory is the kind a download could write into, holding a planted library.
    const std::string current = MakeTempDir("cwd");
    const std::string state = MakeTempDir("state");
    const std::string cache = MakeTempDir("cache");
    // The host child inherits these variables, so its default work and download directories land
    // under these temporary roots.
    ASSERT_EQ(setenv("XDG_STATE_HOME", state.c_str(), 1), 0);
    ASSERT_EQ(setenv("XDG_CACHE_HOME", cache.c_str(), 1), 0);
    ChildProcess host;
    ASSERT_TRUE(host.Start(RUN_DEFAULT_HOST, {current}));
    ASSERT_TRUE(WaitUntil([] { return PYRServiceIsRunning() == 1; }, 20s));
    // With nothing named, the work directory is XDG_STATE_HOME/korvo and downloads go to
    // XDG_CACHE_HOME/korvo/downloads, both created with mode 0700.
    EXPECT_EQ(ConfigurationPath(0), state + "/korvo");
    EXPECT_EQ(ConfigurationPath(2), cache + "/korvo/downloads");
    EXPECT_EQ(ModeOf(state + "/korvo"), 0700u);
    EXPECT_EQ(ModeOf(cache + "/korvo/downloads"), 0700u);
    const std::string plugins = ConfigurationPath(1);
    EXPECT_NE(plugins, ".");
    // The plug-in path's last component must be "/plugins". A path without any slash yields "" and
    // fails.
    EXPECT_EQ(plugins.rfind('/') != std::string::npos ? plugins.substr(plugins.rfind('/')) : "",
              "/plugins");
    // compare returns 0 only when plugins begins with the current directory's path, so any plug-in
    // directory under it is rejected.
    EXPECT_NE(plugins.compare(0, current.size(), current), 0) << plugins;
    EXPECT_EQ(PYRServiceStop(), PYR_OK);
    EXPECT_EQ(host.Wait(20s), 0);
    unsetenv("XDG_STATE_HOME");
    unsetenv("XDG_CACHE_HOME");
}

TEST_F(ServiceDirectoriesTest, HostNamingOneDirectoryForEverythingIsRefused) {
    // "." as plug-in, work and download directory at once: a download could become code.
    const std::string current = MakeTempDir("cwd");
    ChildProcess host;
    // The extra "dot" argument makes the host name "." for every directory. It must exit with
    // PYR_INVALID_PARAM and never start the service.
    ASSERT_TRUE(host.Start(RUN_DEFAULT_HOST, {current, "dot"}));
    EXPECT_EQ(host.Wait(20s), PYR_INVALID_PARAM);
    EXPECT_EQ(PYRServiceIsRunning(), 0);

    // The same for a host whose plug-in folder lies inside its download directory.
    const std::string downloads = MakeTempDir("dl");
    ChildProcess inside;
    // The plug-in directory lies under the download directory, which must be refused the same way.
    ASSERT_TRUE(inside.Start(SERVICE_HOST, {"--work", MakeTempDir("work"), "--downloads", downloads,
                                            "--plugins", downloads + "/plugins"}));
    EXPECT_EQ(inside.Wait(20s), PYR_INVALID_PARAM);
}

TEST(ServiceDirectoriesPrepare, RefusesWhatAnotherUserControlsAndCodeBesideData) {
    struct Case {
        const char* what;
        // Builds the directories below `base`; false when the case cannot be built here.
        std::function<bool(const std::string& base, ServiceDirectories* d)> make;
        // A substring that the problem text must contain. An empty string means
        // PrepareServiceDirectories must succeed.
        const char* refusal; // empty: accepted
    };
    auto wide = [](const std::string& s) { return kvpm::ToUtf16(s); };
    const Case cases[] = {
        {"separate private directories, missing ones created",
         [&](const std::string& b, ServiceDirectories* d) {
             d->work = wide(b + "/state/korvo");
             d->downloads = wide(b + "/cache/korvo/downloads");
             d->plugins = wide(b + "/lib/korvo/plugins");
             return true;
         },
         ""},
        {"plug-ins are the download directory",
         [&](const std::string& b, ServiceDirectories* d) {
             d->work = wide(b + "/w");
             d->downloads = d->plugins = wide(b + "/d");
             return true;
         },
         "plug-in directory"},
        {"plug-ins are the work directory, spelled differently",
         [&](const std::string& b, ServiceDirectories* d) {
             d->work = wide(b + "/w");
             d->downloads = wide(b + "/d");
             // "/w/../w/." resolves to /w, so the comparison must work on resolved paths, not
             // spellings.
             d->plugins = wide(b + "/w/../w/.");
             return true;
         },
         "plug-in directory"},
        {"plug-ins inside the work directory",
         [&](const std::string& b, ServiceDirectories* d) {
             d->work = wide(b + "/w");
             d->downloads = wide(b + "/d");
             d->plugins = wide(b + "/w/plugins");
             return true;
         },
         "plug-in directory"},
        {"plug-ins through a link into the download directory",
         [&](const std::string& b, ServiceDirectories* d) {
             d->work = wide(b + "/w");
             d->downloads = wide(b + "/d");
             d->plugins = wide(b + "/link/sub");
             // /link/sub does not exist yet. The link still leads into /d, so the check must
             // resolve the link even for a missing tail.
             return mkdir((b + "/d").c_str(), 0700) == 0 &&
                    symlink((b + "/d").c_str(), (b + "/link").c_str()) == 0;
         },
         "plug-in directory"},
        {"download directory shared like /tmp",
         [&](const std::string& b, ServiceDirectories* d) {
             d->work = wide(b + "/w");
             d->downloads = wide(b + "/d");
             d->plugins = wide(b + "/p");
             // 01777 is world-writable with the sticky bit, and the refusal quotes that mode.
             return mkdir((b + "/d").c_str(), 0700) == 0 && chmod((b + "/d").c_str(), 01777) == 0;
         },
         "writable by group or others (mode 1777)"},
        {"work directory its group may write",
         [&](const std::string& b, ServiceDirectories* d) {
             d->work = wide(b + "/w");
             d->downloads = wide(b + "/d");
             d->plugins = wide(b + "/p");
             return mkdir((b + "/w").c_str(), 0700) == 0 && chmod((b + "/w").c_str(), 0770) == 0;
         },
         "writable by group or others"},
        {"work directory of another user",
         [&](const std::string& b, ServiceDirectories* d) {
             d->work = wide(b + "/w");
             d->downloads = wide(b + "/d");
             d->plugins = wide(b + "/p");
             // Returns false when the directory cannot be given to another user here, which skips
             // the case. The expected message names uid 65534.
             return korvo::test::PlantAsUnprivileged(b, "w", "", true);
         },
         "owned by uid 65534"},
        {"download directory is a link",
         [&](const std::string& b, ServiceDirectories* d) {
             d->work = wide(b + "/w");
             d->downloads = wide(b + "/d");
             d->plugins = wide(b + "/p");
             // /d itself is a symlink to a real directory and must be refused rather than
             // followed.
             return mkdir((b + "/real").c_str(), 0700) == 0 &&
                    symlink((b + "/real").c_str(), (b + "/d").c_str()) == 0;
         },
         "not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = MakeTempDir("dirs");
        ServiceDirectories d;
        // Cases that cannot be built on this machine are skipped silently, not counted as
        // failures.
        if (!c.make(base, &d)) {
            continue;
        }
        std::string problem;
        const PYRResult r = PrepareServiceDirectories(d, &problem);
        // For an accepted case, both the work and download directories must exist with mode 0700.
        // The plug-in directory's mode is not checked.
        if (*c.refusal == '\0') {
            EXPECT_EQ(r, PYR_OK) << problem;
            EXPECT_EQ(ModeOf(kvpm::ToUtf8(d.work)), 0700u);
            EXPECT_EQ(ModeOf(kvpm::ToUtf8(d.downloads)), 0700u);
        } else {
            EXPECT_EQ(r, PYR_INVALID_PARAM);
            // problem is streamed on failure, so a mismatched message shows the actual refusal.
            EXPECT_NE(problem.find(c.refusal), std::string::npos) << problem;
        }
    }
}

} // namespace
