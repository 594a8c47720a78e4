// Cache limits, clearing the cache and the configuration paths, against a real korvo-service host.
#include "KorvoDownloadManager.h"
#include "common/ServiceHostTest.h"
#include "common/TestSupport.h"
#include "engine/descriptors/DescriptorStore.h"
#include "os/TextConvert.h"
#include "service/PYRServiceProtocol.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using korvo::test::ChildProcess;
using korvo::test::MakeTempDir;
using korvo::test::WaitUntil;
using namespace std::chrono_literals;

// The limit the service reports for a directory that has no limit of its own, or whose limit was
// set to 0.
constexpr uint64_t kDefaultMax = 4294967296u;

// The cache API takes UTF-16 paths; callers pass U(x).c_str() straight into a call, which holds
// because the temporary lives until the end of that full expression.
std::u16string U(const std::string& s) {
    std::u16string out;
    kvpm::Utf8ToUtf16(s, out);
    return out;
}

// Each test gets fresh work, download and plugin directories, and StartHost hands these to the
// host so that the paths it reports can be compared with them.
class CacheConfig : public korvo::test::ServiceHostTest {
protected:
    void StartHost() { ServiceHostTest::StartHost(KORVO_SERVICE, work_, downloads_, plugins_); }
    std::string work_ = MakeTempDir("work");
    std::string downloads_ = MakeTempDir("dl");
    std::string plugins_ = MakeTempDir("plugins");
};

TEST_F(CacheConfig, WithoutAServiceOnlyTheCacheFunctionsTryToStartOne) {
    // Nothing registered to start: every function reports the service unreachable.
    PYRCacheConfig config{1, 2, 3};
    // With no service running, both calls fail and leave config untouched, which is why maxSize is
    // still 1 below.
    EXPECT_EQ(PYRGetCacheConfig(nullptr, &config), PYR_SERVICE_IPC_ERROR);
    EXPECT_EQ(PYRSetCacheConfig(nullptr, &config), PYR_SERVICE_IPC_ERROR);
    EXPECT_EQ(config.maxSize, 1u);
    // A null config is rejected as a parameter error before any attempt to reach the service.
    EXPECT_EQ(PYRSetCacheConfig(nullptr, nullptr), PYR_INVALID_PARAM);
    uint32_t size = 0;
    // A null size pointer is likewise a parameter error; with a valid pointer the call fails over
    // IPC and leaves size at 0.
    EXPECT_EQ(PYRGetConfigurationPath(0, nullptr, nullptr), PYR_INVALID_PARAM);
    EXPECT_EQ(PYRGetConfigurationPath(0, nullptr, &size), PYR_SERVICE_IPC_ERROR);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(PYRClearCache(), PYR_SERVICE_IPC_ERROR);

    // With a registered host, the cache functions start it; the path query does not.
    setenv("XDG_STATE_HOME", MakeTempDir("state").c_str(), 1);
    setenv("XDG_CACHE_HOME", MakeTempDir("cache").c_str(), 1);
    ChildProcess reg;
    // Registration is a separate run of the host that must exit with status 0 within 10 seconds.
    ASSERT_TRUE(reg.Start(KORVO_SERVICE, {"--register"}));
    ASSERT_EQ(reg.Wait(10s), 0);
    // Even after registration, the path query and ClearCache fail without launching the host, as
    // PYRServiceIsRunning confirms.
    EXPECT_EQ(PYRGetConfigurationPath(2, nullptr, &size), PYR_SERVICE_IPC_ERROR);
    EXPECT_EQ(PYRClearCache(), PYR_SERVICE_IPC_ERROR);
    EXPECT_EQ(PYRServiceIsRunning(), 0);
    const std::string media = MakeTempDir("media");
    config = {1234, 0, 0};
    // Setting a cache limit is what launches the registered host.
    ASSERT_EQ(PYRSetCacheConfig(U(media).c_str(), &config), PYR_OK);
    EXPECT_EQ(PYRServiceIsRunning(), 1);
    // config is zeroed first, so a maxSize of 1234 can only come from the service.
    config = {};
    ASSERT_EQ(PYRGetCacheConfig(U(media).c_str(), &config), PYR_OK);
    EXPECT_EQ(config.maxSize, 1234u);
}

TEST_F(CacheConfig, LimitsPerDirectory) {
    StartHost();
    const std::string media = MakeTempDir("media");
    const std::string unknown = MakeTempDir("unknown");
    PYRCacheConfig config{1, 2, 3};
    // A directory never configured: the default limit, nothing counted.
    ASSERT_EQ(PYRGetCacheConfig(U(unknown).c_str(), &config), PYR_OK);
    EXPECT_EQ(config.maxSize, kDefaultMax);
    EXPECT_EQ(config.currentSize, 0u);
    EXPECT_EQ(config.reserved, 0u);
    // A null output pointer is accepted and returns PYR_OK.
    EXPECT_EQ(PYRGetCacheConfig(U(unknown).c_str(), nullptr), PYR_OK);

    // A relative path is taken from the current directory.
    const std::string parent = MakeTempDir("cwd");
    const std::string relative = "media2";
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(parent.c_str()), 0);
    config = {5000, 99, 99};
    // The result is kept and cwd is restored before asserting, so a failure here cannot leave
    // later code in the wrong directory; the last case checks that "media2" resolved to
    // parent/media2.
    const PYRResult relativeSet = PYRSetCacheConfig(U(relative).c_str(), &config);
    ASSERT_EQ(chdir(previous), 0);
    ASSERT_EQ(relativeSet, PYR_OK);

    struct Case {
        std::string setPath; // "-" for a null path: the service's download directory
        uint64_t set;
        std::string getPath;
        uint64_t expected;
    } cases[] = {
        {media, 1000, media, 1000},
        {media, 2000, media + "/", 2000}, // trailing separators name the same directory
        {"-", 3000, downloads_, 3000},
        {"", 3500, "-", 3500},          // empty also means the download directory
        {media, 0, media, kDefaultMax}, // 0 means the default
        {"-", 0, parent + "/" + relative, 5000},
    };
    // Each case sets a limit and then reads it back; the 77s in currentSize and reserved are
    // ignored on set. For example, {media, 0} reads back kDefaultMax.
    for (const Case& c : cases) {
        const std::u16string setPath = U(c.setPath);
        const std::u16string getPath = U(c.getPath);
        config = {c.set, 77, 77};
        // "-" stands for a null path, so the same table covers null, empty and explicit paths.
        ASSERT_EQ(PYRSetCacheConfig(c.setPath == "-" ? nullptr : setPath.c_str(), &config), PYR_OK);
        config = {};
        ASSERT_EQ(PYRGetCacheConfig(c.getPath == "-" ? nullptr : getPath.c_str(), &config), PYR_OK);
        EXPECT_EQ(config.maxSize, c.expected) << c.setPath << " -> " << c.getPath;
    }
    EXPECT_EQ(PYRClearCache(), PYR_OK);

    // Only the limits that were set (and differ from the default) are remembered.
    StopService();
    DescriptorStore settings;
    ASSERT_EQ(settings.Load(work_ + "/settings.ddi"), PYR_OK);
    EXPECT_EQ(settings.GetText("cacheConfigMap", parent + "/" + relative), "5000");
    EXPECT_FALSE(settings.HasKey("cacheConfigMap", unknown));
    EXPECT_FALSE(settings.HasKey("cacheConfigMap", media));
}

TEST_F(CacheConfig, ConfigurationPathsWithTheTwoCallSizeProtocol) {
    StartHost();
    struct Case {
        uint32_t type;
        std::string expected;
    } cases[] = {{0, work_}, {1, plugins_}, {2, downloads_}};
    for (const Case& c : cases) {
        const std::u16string expected = U(c.expected);
        // The size is counted in bytes and includes the NUL: a 10-character path needs (10 + 1) *
        // 2 = 22.
        const uint32_t needed = static_cast<uint32_t>((expected.size() + 1) * 2);
        uint32_t size = 0;
        ASSERT_EQ(PYRGetConfigurationPath(c.type, nullptr, &size), PYR_OUT_OF_MEMORY);
        EXPECT_EQ(size, needed);
        // One byte short still fails, reports the needed size again and writes nothing into the
        // buffer.
        size = needed - 1; // one byte short of the terminating NUL
        std::u16string buffer(expected.size() + 8, u'#');
        ASSERT_EQ(PYRGetConfigurationPath(c.type, buffer.data(), &size), PYR_OUT_OF_MEMORY);
        EXPECT_EQ(size, needed);
        EXPECT_EQ(buffer[0], u'#');
        // Large enough but no buffer.
        EXPECT_EQ(PYRGetConfigurationPath(c.type, nullptr, &size), PYR_INVALID_PARAM);
        size = static_cast<uint32_t>(buffer.size() * 2);
        ASSERT_EQ(PYRGetConfigurationPath(c.type, buffer.data(), &size), PYR_OK);
        EXPECT_EQ(size, needed);
        EXPECT_EQ(std::u16string(buffer.c_str()), expected);
        // The character right after the NUL must still be the filler.
        EXPECT_EQ(buffer[expected.size() + 1], u'#') << "wrote past the NUL";
    }
    // The fourth directory is not set; unknown types have no path.
    for (uint32_t type : {3u, 4u, 0xFFFFFFFFu}) {
        uint32_t size = 0;
        // These types fail with an empty result and leave size at 0.
        EXPECT_EQ(PYRGetConfigurationPath(type, nullptr, &size), PYR_EMPTY_RESULT) << type;
        EXPECT_EQ(size, 0u);
    }
}

TEST_F(CacheConfig, ClearCacheForgetsIdleDownloadsAndTheirSize) {
    // A download remembered from an earlier run, 5000 bytes counted in the download directory.
    const std::string saved = downloads_ + "/0.ddi";
    DescriptorStore job;
    job.Set("ddi-1.0", "src_uri", "http://127.0.0.1:9/idle.bin");
    job.Set("ddi-1.0", "out_filename", downloads_ + "/idle.bin");
    job.Set("ddi-1.0", "totalSize", "5000");
    ASSERT_EQ(job.Save(saved), PYR_OK);
    DescriptorStore settings;
    settings.Set("fileMap", "file://" + saved, "1");
    ASSERT_EQ(settings.Save(work_ + "/settings.ddi"), PYR_OK);
    StartHost();
    std::vector<std::u16string> listed;
    ASSERT_EQ(PYRServiceProtocol::SendFileList(listed), PYR_OK);
    EXPECT_EQ(listed, std::vector<std::u16string>{u"http://127.0.0.1:9/idle.bin"});
    PYRCacheConfig config{};
    ASSERT_EQ(PYRGetCacheConfig(nullptr, &config), PYR_OK);
    EXPECT_EQ(config.currentSize, 5000u);

    // Clearing drops the idle download from the list and its 5000 bytes from the directory's
    // current size.
    EXPECT_EQ(PYRClearCache(), PYR_OK);
    ASSERT_EQ(PYRServiceProtocol::SendFileList(listed), PYR_OK);
    EXPECT_TRUE(listed.empty());
    ASSERT_EQ(PYRGetCacheConfig(nullptr, &config), PYR_OK);
    EXPECT_EQ(config.currentSize, 0u);
}

} // namespace
