// The service's life as other processes see it: real korvo-service hosts, the exported start,
// stop and is-running calls from this process.
#include "KorvoDownloadManager.h"
#include "ServiceTestSupport.h"
#include "common/TestSupport.h"
#include "engine/descriptors/DescriptorStore.h"
#include "os/ClientToken.h"
#include "os/TextConvert.h"
#include "service/CommandChannel.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

using korvo::test::ChildProcess;
using korvo::test::MakeTempDir;
using korvo::test::ServiceTest;
using korvo::test::WaitUntil;
using namespace std::chrono_literals;

class Lifecycle : public ServiceTest {
protected:
    bool StartHost(ChildProcess& host, const std::string& work, const std::string& downloads) {
        return host.Start(KORVO_SERVICE, {"start", "--work", work, "--downloads", downloads});
    }
};

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

TEST_F(Lifecycle, TwoHostsAtOnceOneRunsTheOtherGivesWay) {
    using Clock = std::chrono::steady_clock;
    const std::string work = MakeTempDir("work");
    const std::string downloads = MakeTempDir("dl");
    ChildProcess a;
    ChildProcess b;
    ASSERT_TRUE(StartHost(a, work, downloads));
    ASSERT_TRUE(StartHost(b, work, downloads));
    // The winner's start-up ends when it is seen running; the loser gives way soon after (it waits
    // for the service lock only briefly once the start-up has let it in).
    const auto t0 = Clock::now();
    Clock::time_point running{};
    Clock::time_point gaveWay{};
    int loser = -1;
    ChildProcess* winner = nullptr;
    while (Clock::now() - t0 < 10s && (winner == nullptr || running == Clock::time_point{})) {
        if (running == Clock::time_point{} && PYRServiceIsRunning() == 1) {
            running = Clock::now();
        }
        if (winner == nullptr) {
            if ((loser = a.Wait(0ms)) != -1) {
                winner = &b;
            } else if ((loser = b.Wait(0ms)) != -1) {
                winner = &a;
            }
            if (winner != nullptr) {
                gaveWay = Clock::now();
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_NE(winner, nullptr);
    ASSERT_NE(running, Clock::time_point{});
    EXPECT_EQ(loser, PYR_SERVICE_ALREADY_RUNNING);
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(gaveWay - running);
    std::printf("the second host gave way %lld ms after the first was running\n",
                static_cast<long long>(delay.count()));
    EXPECT_LT(delay, 1s);
    EXPECT_EQ(PYRServiceIsRunning(), 1);
    EXPECT_EQ(PYRServiceStop(), PYR_OK);
    EXPECT_EQ(winner->Wait(10s), 0);
    EXPECT_EQ(PYRServiceIsRunning(), 0);
}

TEST_F(Lifecycle, StopSavesTheSettingsBeforeTheHostEnds) {
    EXPECT_EQ(PYRServiceStop(), PYR_OK); // nothing runs: nothing to send
    const std::string work = MakeTempDir("work");
    const std::string downloads = MakeTempDir("dl");
    // A saved job and a limit: the load takes the descriptor into memory; the save at the stop
    // keeps the limit and the idle download (under a descriptor of its own generation), and
    // deletes the old descriptor file.
    DescriptorStore job;
    job.Set("ddi-1.0", "src_uri", "http://h/x");
    job.Set("ddi-1.0", "out_filename", downloads + "/x");
    ASSERT_EQ(job.Save(downloads + "/0.ddi"), PYR_OK);
    DescriptorStore settings;
    settings.Set("fileMap", "file://" + downloads + "/0.ddi", "1");
    settings.Set("cacheConfigMap", downloads, "12345");
    ASSERT_EQ(settings.Save(work + "/settings.ddi"), PYR_OK);

    ChildProcess host;
    ASSERT_TRUE(StartHost(host, work, downloads));
    ASSERT_TRUE(WaitUntil([] { return PYRServiceIsRunning() == 1; }, 5s));
    EXPECT_EQ(PYRServiceStop(), PYR_OK);
    EXPECT_EQ(host.Wait(10s), 0);
    EXPECT_FALSE(Exists(downloads + "/0.ddi"));
    DescriptorStore saved;
    ASSERT_EQ(saved.Load(work + "/settings.ddi"), PYR_OK);
    EXPECT_EQ(saved.GetText("cacheConfigMap", downloads), "12345");
    ASSERT_TRUE(saved.HasSection("fileMap"));
    ASSERT_EQ(saved.All().at("fileMap").size(), 1u);
    DescriptorStore kept;
    ASSERT_EQ(kept.Load(saved.All().at("fileMap").begin()->first.substr(7)), PYR_OK);
    EXPECT_EQ(kept.GetText("ddi-1.0", "src_uri"), "http://h/x");
}

TEST_F(Lifecycle, StartNeedsARegisteredHostAndLaunchesOneDetached) {
    setenv("XDG_STATE_HOME", MakeTempDir("state").c_str(), 1);
    setenv("XDG_CACHE_HOME", MakeTempDir("cache").c_str(), 1);
    EXPECT_EQ(PYRServiceStart(nullptr), PYR_SETTING_NOT_FOUND);

    ChildProcess reg;
    ASSERT_TRUE(reg.Start(KORVO_SERVICE, {"--register"}));
    ASSERT_EQ(reg.Wait(10s), 0);

    EXPECT_EQ(PYRServiceStart(nullptr), PYR_OK);
    ASSERT_TRUE(WaitUntil([] { return PYRServiceIsRunning() == 1; }, 5s));
    // The host is not our child: nothing to reap, no zombie.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(PYRServiceStart(nullptr), PYR_OK); // runs already: launches nothing
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);

    EXPECT_EQ(PYRServiceStop(), PYR_OK);
    EXPECT_TRUE(WaitUntil([] { return PYRServiceIsRunning() == 0; }, 10s));
    EXPECT_TRUE(Exists(std::string(getenv("XDG_CACHE_HOME")) + "/korvo/downloads"));

    const std::u16string missing = u"/nonexistent/korvo-service";
    EXPECT_EQ(PYRServiceStart(missing.c_str()), PYR_FAIL);
}

// The one slow test: an idle host ends by itself about 30 s after its last command.
TEST_F(Lifecycle, IdleHostEndsByItself) {
    const std::string work = MakeTempDir("work");
    const std::string downloads = MakeTempDir("dl");
    ChildProcess host;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(StartHost(host, work, downloads));
    EXPECT_EQ(host.Wait(45s), 0);
    const auto lived = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(lived, 29s);
    EXPECT_LE(lived, 40s);
}

} // namespace
