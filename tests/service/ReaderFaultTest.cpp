// Readers of a real service host (service_host, in another process) while the host is killed and
// restarted, downloads fail, another reader holds a download's block, and a sender leaves its
// answer behind: every call returns, with the bytes or with a code.
#include "ServiceTestSupport.h"
#include "os/ClientToken.h"
#include "os/KorvoMutex.h"
#include "os/SharedMemory.h"
#include "service/CommandChannel.h"
#include "service/PYRServiceProtocol.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace korvo::test;
using namespace std::chrono_literals;
namespace proto = PYRServiceProtocol;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kNoStart = PYR_OPEN_NONBLOCKING | PYR_OPEN_NO_SERVICE_START;

// A resource whose first answer comes slowly and whose every later request is refused with 404
// (the resource was taken down): the job fails as soon as a reader asks for anything far ahead.
class FailingSource {
public:
    explicit FailingSource(uint64_t size) : body_(PatternBytes(static_cast<size_t>(size), 7)) {
        server_.SetHandler([this](const FixtureRequest& request) {
            if (request.index != 0) {
                return HttpFixtureServer::Status("HTTP/1.1 404 Not Found");
            }
            FixtureReply paced;
            for (FixtureAction& a : HttpFixtureServer::ServeResource(request, body_)) {
                if (a.kind != FixtureAction::Send) {
                    paced.push_back(std::move(a));
                    continue;
                }
                for (size_t at = 0; at < a.data.size(); at += 16384) {
                    paced.push_back(FixtureAction::Bytes(a.data.substr(at, 16384)));
                    paced.push_back(FixtureAction::Pause(100));
                }
            }
            return paced;
        });
    }
    ~FailingSource() { server_.Stop(); }
    bool Start() { return server_.Start(); }
    std::string Url() const { return server_.Url("/failing.bin"); }

private:
    const std::string body_;
    HttpFixtureServer server_;
};

class ReaderFaults : public ServiceTest {
protected:
    void TearDown() override {
        EXPECT_EQ(StopRunningService(), PYR_OK);
        for (ChildProcess& host : hosts_) {
            if (host.Running()) {
                host.Wait(10s);
            }
        }
    }
    // Starts host number `i` (each its own directories) and waits until it runs.
    bool StartHost(int i, const HostTimings& timings = {}) {
        return hosts_[i].Start(SERVICE_HOST,
                               HostArgs(MakeTempDir("work"), MakeTempDir("dl"), timings)) &&
               WaitUntil([] { return PYRServiceIsRunning() == 1; }, 5s);
    }
    // Non-blocking reads at `offset` until one answers other than PYR_WOULD_BLOCK, for at most
    // `limit`; that answer (PYR_WOULD_BLOCK when none came).
    static PYRResult PollRead(PYRFileHandle h, uint64_t offset, std::chrono::milliseconds limit) {
        char buf[4096];
        uint32_t n = 0;
        PYRResult r = PYR_WOULD_BLOCK;
        WaitUntil(
            [&] {
                r = PYRFileSeekAndRead(h, buf, offset, sizeof buf, &n, PYR_READ_NONBLOCKING);
                return r != PYR_WOULD_BLOCK;
            },
            limit);
        return r;
    }
    // Opens `url` without starting a service and waits until the handle is ready.
    static PYRFileHandle OpenReady(const std::string& url) {
        PYRFileHandle h = nullptr;
        const PYRResult r = PYRFileOpenURI(U(url).c_str(), &h, kNoStart);
        if ((r != PYR_OK && r != PYR_WOULD_BLOCK) ||
            !WaitUntil([&] { return PYRFileCheck(h) == PYR_OK; }, 10s)) {
            if (h != nullptr) {
                PYRFileClose(h);
            }
            return nullptr;
        }
        return h;
    }

    ChildProcess hosts_[2];
};

// A reader waiting on a download of a service that was killed, while another service runs now:
// the new service knows nothing of the old blocks, so the reader fails instead of waiting.
TEST_F(ReaderFaults, ReaderOfAKilledServiceFailsAfterARestart) {
    PacedSource source(4 << 20, 16384, 50);
    ASSERT_TRUE(source.Start());
    ASSERT_TRUE(StartHost(0));
    PYRFileHandle h = OpenReady(source.Url());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(PollRead(h, 3 << 20, 0ms), PYR_WOULD_BLOCK);

    hosts_[0].Kill(9);
    ASSERT_EQ(hosts_[0].Wait(kKilledExitBound), 128 + 9);
    // One watching the download's progress learns it too, while no service runs.
    PYRFileInfo info{};
    PYRResult watched = PYR_OK;
    EXPECT_TRUE(WaitUntil([&] { return (watched = PYRFileGetInfo(h, &info)) != PYR_OK; }, 10s));
    EXPECT_EQ(watched, PYR_SERVICE_IPC_ERROR);
    ASSERT_TRUE(StartHost(1));
    EXPECT_EQ(PollRead(h, 3 << 20, 10s), PYR_SERVICE_IPC_ERROR);
    char buf[16];
    uint32_t n = 0;
    const auto t0 = Clock::now();
    EXPECT_EQ(PYRFileRead(h, buf, sizeof buf, &n, PYR_READ_BLOCKING), PYR_SERVICE_IPC_ERROR);
    EXPECT_LT(Clock::now() - t0, 5s);
    PYRFileClose(h);
}

// An open the killed service accepted while its download was still opening: the next check goes
// to the service that runs now, which never heard of the download. The reader learns that the
// service it opened with is gone (and may open again), instead of taking the new service's "no
// such download" for a source to read directly.
TEST_F(ReaderFaults, OpenAcceptedByAKilledServiceFailsAfterARestart) {
    PacedSource source(4 << 20, 16384, 50);
    source.SetLeadMs(10000); // the download stays opening until its first answer comes
    ASSERT_TRUE(source.Start());
    ASSERT_TRUE(StartHost(0));
    PYRFileHandle h = nullptr;
    ASSERT_EQ(PYRFileOpenURI(U(source.Url()).c_str(), &h, kNoStart), PYR_WOULD_BLOCK);
    EXPECT_EQ(PYRFileCheck(h), PYR_WOULD_BLOCK);

    hosts_[0].Kill(9);
    ASSERT_EQ(hosts_[0].Wait(kKilledExitBound), 128 + 9);
    ASSERT_TRUE(StartHost(1));
    EXPECT_EQ(PYRFileCheck(h), PYR_SERVICE_IPC_ERROR);
    PYRFileInfo info{};
    EXPECT_EQ(PYRFileGetInfo(h, &info), PYR_SERVICE_IPC_ERROR);
    EXPECT_EQ(info.totalSize, 0u) << "the handle reads the source directly";
    PYRFileClose(h);
}

// A handle of the killed service closed after another handle of the same process opened the
// download again on the service running now: its close releases nothing there. (Were it taken as
// the other handle's release, the download, marked for removal by that handle, would be retired
// under it.)
TEST_F(ReaderFaults, CloseAfterARestartKeepsTheNewServicesHold) {
    PacedSource source(4 << 20, 16384, 50);
    ASSERT_TRUE(source.Start());
    const std::string work = MakeTempDir("work");
    const std::string downloads = MakeTempDir("dl");
    ASSERT_TRUE(hosts_[0].Start(SERVICE_HOST, HostArgs(work, downloads)) &&
                WaitUntil([] { return PYRServiceIsRunning() == 1; }, 5s));
    PYRFileHandle old = OpenReady(source.Url());
    ASSERT_NE(old, nullptr);

    hosts_[0].Kill(9);
    ASSERT_EQ(hosts_[0].Wait(kKilledExitBound), 128 + 9);
    ASSERT_TRUE(hosts_[1].Start(SERVICE_HOST, HostArgs(work, downloads)) &&
                WaitUntil([] { return PYRServiceIsRunning() == 1; }, 5s));
    PYRFileHandle now = OpenReady(source.Url());
    ASSERT_NE(now, nullptr);
    ASSERT_EQ(PYRFileRemove(now, 0, 0), PYR_OK); // removed once its last holder lets it go
    EXPECT_EQ(PYRFileClose(old), PYR_OK);
    // A retirement would close the download's block: the handle's next read would fail.
    char buf[4096];
    uint32_t n = 0;
    EXPECT_FALSE(WaitUntil(
        [&] {
            const PYRResult r =
                PYRFileSeekAndRead(now, buf, 0, sizeof buf, &n, PYR_READ_NONBLOCKING);
            return r != PYR_OK && r != PYR_WOULD_BLOCK;
        },
        1500ms));
    PYRFileClose(now);
}

// The source refuses the range a reader asks for: the job fails, and the reader learns it through
// the block it holds, a blocking read included.
TEST_F(ReaderFaults, FailedDownloadEndsTheWaitingRead) {
    FailingSource source(8 << 20);
    ASSERT_TRUE(source.Start());
    ASSERT_TRUE(StartHost(0));
    PYRFileHandle h = OpenReady(source.Url());
    ASSERT_NE(h, nullptr);
    const PYRResult r = PollRead(h, 6 << 20, 20s);
    EXPECT_NE(r, PYR_WOULD_BLOCK);
    EXPECT_NE(r, PYR_OK);
    if (r != PYR_WOULD_BLOCK) {
        char buf[16];
        uint32_t n = 0;
        EXPECT_EQ(PYRFileSeekAndRead(h, buf, 6 << 20, sizeof buf, &n, PYR_READ_BLOCKING), r);
        PYRFileInfo info{};
        EXPECT_EQ(PYRFileGetInfo(h, &info), r); // and one watching its progress
    }
    PYRFileClose(h);
}

// A reader stopped while it holds a download's block (here: this process holds its mutex) must
// not stop the service from answering everyone else.
TEST_F(ReaderFaults, HeldBlockDoesNotFreezeOtherClients) {
    PacedSource held(1 << 20, 16384, 20);
    PacedSource other(1 << 20, 16384, 20);
    ASSERT_TRUE(held.Start());
    ASSERT_TRUE(other.Start());
    ASSERT_TRUE(StartHost(0, {.saveMs = 30000, .sweepMs = 100, .idleMs = 30000}));
    PYRFileHandle h = OpenReady(held.Url());
    ASSERT_NE(h, nullptr);
    DescriptorStore info;
    ASSERT_EQ(proto::SendFileInfo(U(held.Url()), info), PYR_OK);
    KorvoOS::CKorvoMutex lock(info.GetText("file", "mutex_name").c_str());
    ASSERT_EQ(lock.Lock(), 0);
    std::this_thread::sleep_for(300ms); // the run loop's passes meet the held block

    const auto t0 = Clock::now();
    PYRFileHandle h2 = nullptr;
    const PYRResult r = PYRFileOpenURI(U(other.Url()).c_str(), &h2, kNoStart);
    EXPECT_TRUE(r == PYR_OK || r == PYR_WOULD_BLOCK) << r;
    EXPECT_NE(proto::SendFileInfo(U(other.Url()), info), PYR_SERVICE_IPC_ERROR);
    // The held download itself is still described (a second reader attaching to it), paused,
    // resumed and cleared (the block catches up once it is free).
    EXPECT_EQ(proto::SendFileInfo(U(held.Url()), info), PYR_OK);
    EXPECT_EQ(proto::SendPause(U(held.Url()), true), PYR_OK);
    EXPECT_EQ(proto::SendPause(U(held.Url()), false), PYR_OK);
    EXPECT_EQ(proto::SendClearCache(), PYR_OK);
    EXPECT_LT(Clock::now() - t0, 4s);
    // Stopping the service closes the held download without waiting for its block.
    if (h2 != nullptr) {
        PYRFileClose(h2);
    }
    EXPECT_EQ(PYRServiceStop(), PYR_OK);
    EXPECT_EQ(hosts_[0].Wait(10s), 0);
    lock.Unlock();
    PYRFileClose(h);
}

// A sender that gave up leaves the service's answer in the command block; nobody collects it. The
// service still ends once idle.
TEST_F(ReaderFaults, UncollectedAnswerDoesNotKeepTheServiceAlive) {
    // Idle from its start, the service would end before the first command if this process were
    // kept off the processor longer than the idle time: 3 s leaves room on a loaded machine.
    ASSERT_TRUE(StartHost(0, {.saveMs = 30000, .sweepMs = 100, .idleMs = 3000}));
    // One command answered: the service has prepared the block (it counts as running a moment
    // before it wipes the block).
    DescriptorStore info;
    ASSERT_NE(proto::SendFileInfo(u"http://127.0.0.1:9/none", info), PYR_SERVICE_IPC_ERROR);
    KorvoOS::SharedMemory shared;
    ASSERT_TRUE(shared.OpenExisting("PYR0serviceCmdShared"));
    KorvoOS::MappedRegion region(shared, CommandChannel::kBlockSize);
    unsigned char* block = region.Address();
    ASSERT_NE(block, nullptr);
    std::memset(block + CommandChannel::kTextOffset, 0, 16);
    block[1] = CommandChannel::kStatusPending;
    __atomic_store_n(block, static_cast<unsigned char>(proto::kFileInfo), __ATOMIC_RELEASE);
    ASSERT_TRUE(WaitUntil(
        [&] { return __atomic_load_n(block, __ATOMIC_ACQUIRE) == CommandChannel::kStateAnswered; },
        5s));
    // Idle exit after 3 s of a free block; the answer is reclaimed after a sender's time-out.
    EXPECT_EQ(hosts_[0].Wait(30s), 0);
}

// Reader processes, several threads each, open, check, read at random offsets (blocking and not),
// abort and close handles of a download and of a download that fails, while the service is killed
// with kill -9 and started again. Every call returns within a bound with the right bytes or a
// code. KORVO_STRESS_SECONDS lengthens the run (default 4 s).
TEST_F(ReaderFaults, ReadersSurviveKillsRestartsAndFailures) {
    const char* env = std::getenv("KORVO_STRESS_SECONDS");
    const int seconds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 4;
    constexpr uint64_t kGood = 4 << 20;
    constexpr uint64_t kBad = 2 << 20;
    PacedSource good(kGood, 16384, 10);
    FailingSource bad(kBad);
    ASSERT_TRUE(good.Start());
    ASSERT_TRUE(bad.Start());
    std::vector<std::unique_ptr<ChildProcess>> hosts;
    auto startHost = [&] {
        hosts.push_back(std::make_unique<ChildProcess>());
        return hosts.back()->Start(SERVICE_HOST,
                                   HostArgs(MakeTempDir("work"), MakeTempDir("dl"))) &&
               WaitUntil([] { return PYRServiceIsRunning() == 1; }, 5s);
    };
    ASSERT_TRUE(startHost());
    const std::string dir = MakeTempDir("peers");
    constexpr int kPeers = 3;
    ChildProcess peers[kPeers];
    for (int i = 0; i < kPeers; ++i) {
        ASSERT_TRUE(peers[i].Start(STRESS_PEER,
                                   {std::to_string(seconds), "3", good.Url(), std::to_string(kGood),
                                    bad.Url(), std::to_string(kBad)},
                                   dir + "/peer" + std::to_string(i)));
    }
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    int restarts = 0;
    while (Clock::now() + 1200ms < end) {
        std::this_thread::sleep_for(1200ms);
        hosts.back()->Kill(9);
        ASSERT_EQ(hosts.back()->Wait(kKilledExitBound), 128 + 9);
        ASSERT_TRUE(startHost());
        ++restarts;
    }
    for (int i = 0; i < kPeers; ++i) {
        EXPECT_EQ(peers[i].Wait(std::chrono::seconds(seconds + 60)), 0) << i;
        std::printf("peer %d: %s", i, ReadFile(dir + "/peer" + std::to_string(i)).c_str());
    }
    std::printf("%d restarts\n", restarts);
    EXPECT_EQ(PYRServiceStop(), PYR_OK);
    EXPECT_EQ(hosts.back()->Wait(10s), 0);
}

} // namespace
