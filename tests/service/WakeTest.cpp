// The wake-ups of the command channel and of the resume block, against real service hosts whose
// run loop sleeps ten minutes between passes (service_host --loop): whatever works here is
// answered or woken by the event itself, never by the loop's tick. With a polling loop every
// command would wait out the sender's 5 s time-out.
#include "ServiceTestSupport.h"
#include "os/ClientToken.h"
#include "os/Futex.h"
#include "service/CommandChannel.h"
#include "service/PYRServiceProtocol.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace korvo::test;
using namespace std::chrono_literals;
namespace proto = PYRServiceProtocol;
using Clock = std::chrono::steady_clock;

constexpr const char* kForever = "600000"; // ms: longer than any test

class Wake : public ::testing::Test {
protected:
    void SetUp() override {
        CommandChannel::Instance();
        KorvoOS::ClientToken::ForThisProcess();
    }
    void TearDown() override {
        if (PYRServiceIsRunning() == 1) {
            EXPECT_EQ(PYRServiceStop(), PYR_OK);
        }
        for (ChildProcess& host : hosts_) {
            if (host.Running()) {
                EXPECT_EQ(host.Wait(20s), 0);
            }
        }
    }
    // Host `i` with its own directories; its loop passes (and sweeps) come only every 10 min.
    bool StartSleepyHost(int i) {
        return hosts_[i].Start(SERVICE_HOST,
                               {"--work", MakeTempDir("work"), "--downloads", MakeTempDir("dl"),
                                "--loop", kForever, "--sweep", kForever, "--idle", kForever}) &&
               WaitUntil([] { return PYRServiceIsRunning() == 1; }, 10s);
    }
    static PYRResult GetConfig() {
        uint64_t max = 0, cur = 0;
        return proto::SendGetCacheConfig(u"", &max, &cur);
    }

    ChildProcess hosts_[2];
};

struct HammerCounts {
    long ok = -1, gone = 0, other = 0, slowestMs = 0;
};
HammerCounts ReadCounts(const std::string& path) {
    HammerCounts c;
    std::ifstream(path) >> c.ok >> c.gone >> c.other >> c.slowestMs;
    return c;
}

// Threads of this process and two other processes send commands all at once, through a restart
// of the service: each command gets its answer, or PYR_SERVICE_IPC_ERROR while no service runs,
// and the senders go on with the new service.
TEST_F(Wake, CommandsAreAnsweredWithoutTheLoopTickThroughARestart) {
    ASSERT_TRUE(StartSleepyHost(0));
    ASSERT_EQ(GetConfig(), PYR_OK);
    EXPECT_TRUE(CommandChannel::Instance().ServiceWakes());

    const std::string dir = MakeTempDir("hammer");
    ChildProcess peers[2];
    for (int p = 0; p < 2; ++p) {
        ASSERT_TRUE(
            peers[p].Start(CHANNEL_PEER, {"hammer", "3000", std::to_string(proto::kGetCacheConfig),
                                          dir + "/p" + std::to_string(p)}));
    }
    std::atomic<bool> restarted{false};
    std::atomic<bool> stop{false};
    struct Counts {
        std::atomic<long> ok{0}, okAfterRestart{0}, gone{0}, other{0};
    };
    std::vector<Counts> counts(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            while (!stop.load()) {
                const bool after = restarted.load();
                const PYRResult r = GetConfig();
                if (r == PYR_OK) {
                    ++counts[t].ok;
                    counts[t].okAfterRestart += after ? 1 : 0;
                } else if (r == PYR_SERVICE_IPC_ERROR) {
                    ++counts[t].gone;
                    std::this_thread::sleep_for(5ms);
                } else {
                    ++counts[t].other;
                }
            }
        });
    }
    // Until every thread has had answers (a loaded machine may take a while; a sender waiting for
    // the loop's pass would get none: the pass comes every 10 minutes, the time-out after 5 s).
    auto everyThread = [&](auto count) {
        return WaitUntil(
            [&] {
                for (const Counts& c : counts) {
                    if (count(c) < 10) {
                        return false;
                    }
                }
                return true;
            },
            60s);
    };
    EXPECT_TRUE(everyThread([](const Counts& c) { return c.ok.load(); }));
    DescriptorStore none, answer;
    EXPECT_EQ(PYRService::SendCommand(CommandChannel::kStopCommand, none, answer), PYR_OK);
    EXPECT_EQ(hosts_[0].Wait(20s), 0);
    ASSERT_TRUE(StartSleepyHost(1));
    restarted = true;
    EXPECT_TRUE(everyThread([](const Counts& c) { return c.okAfterRestart.load(); }));
    stop = true;
    for (std::thread& th : threads) {
        th.join();
    }
    for (int t = 0; t < 3; ++t) {
        EXPECT_GE(counts[t].ok, 20) << "thread " << t;
        EXPECT_GE(counts[t].okAfterRestart, 10) << "thread " << t << " after the restart";
        EXPECT_EQ(counts[t].other, 0) << "thread " << t;
    }
    for (int p = 0; p < 2; ++p) {
        EXPECT_EQ(peers[p].Wait(60s), 0);
        const HammerCounts c = ReadCounts(dir + "/p" + std::to_string(p));
        EXPECT_GT(c.ok, 0) << "peer " << p; // a sender waiting for the loop's pass gets none
        EXPECT_EQ(c.other, 0) << "peer " << p;
        // No command waited out the sender's time-out for a loop pass.
        EXPECT_LT(c.slowestMs, static_cast<long>(CommandChannel::kAnswerTimeoutMs)) << "peer " << p;
    }
}

// A blocking open waits for the job's readiness, a blocking read far ahead for its chunk; a
// thread sleeping on the block's wake word (each sleep up to a minute) sees every chunk land
// until the download is whole: the job bumps the word as it stores chunks.
TEST_F(Wake, OpenAndReadersAreWokenByTheJob) {
    constexpr uint64_t kSize = 2 << 20;
    PacedSource source(kSize, 16384, 20);
    ASSERT_TRUE(source.Start());
    ASSERT_TRUE(StartSleepyHost(0));
    const std::u16string url = U(source.Url());

    PYRFileHandle h = nullptr;
    ASSERT_EQ(PYRFileOpenURI(url.c_str(), &h, PYR_OPEN_BLOCKING | PYR_OPEN_NO_SERVICE_START),
              PYR_OK);
    DescriptorStore info;
    ASSERT_EQ(proto::SendFileInfo(url, info), PYR_OK);
    // Left behind (not destroyed) when the sleeper never wakes, since it still uses it then.
    auto* reader = new BlockReader;
    BlockReader& block = *reader;
    ASSERT_TRUE(block.Open(info));
    EXPECT_TRUE(block.Locked([](const ResumeBlockView& v) { return v.JobWakes(); }));

    std::atomic<bool> whole{false};
    std::thread sleeper([&] {
        for (;;) {
            uint32_t* word = block.Locked([](const ResumeBlockView& v) { return v.WakeWord(); });
            const uint32_t seen = KorvoOS::WakeWordLoad(word);
            if (block.ValidBytes() == kSize) {
                whole = true;
                return;
            }
            KorvoOS::WakeWordWait(word, seen, 60000);
        }
    });

    std::string buf(4096, '\0');
    uint32_t n = 0;
    const uint64_t far = kSize - 8192;
    ASSERT_EQ(PYRFileSeekAndRead(h, buf.data(), far, 4096, &n, PYR_READ_BLOCKING), PYR_OK);
    ASSERT_EQ(n, 4096u);
    EXPECT_EQ(buf, source.Body().substr(far, 4096));

    // Each of the sleeper's waits lasts a minute unless a bump ends it.
    EXPECT_TRUE(WaitUntil([&] { return whole.load(); }, 50s)) << "the sleeper was not woken";
    if (!whole.load()) {
        sleeper.detach(); // still asleep: ends with the process
    } else {
        sleeper.join();
        delete reader;
    }
    PYRFileClose(h);
}

} // namespace
