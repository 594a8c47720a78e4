// The command channel between real processes: a service peer (tests/service/ChannelPeer.cpp) and
// this test process as the client, or two client processes at once.
#include "service/CommandChannel.h"

#include "common/TestSupport.h"
#include "os/ClientToken.h"
#include "os/SharedDirectory.h"
#include "os/SharedMemory.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using korvo::test::ChildProcess;
using korvo::test::WaitUntil;
using Clock = std::chrono::steady_clock;

namespace {

// Starts channel_peer in the given mode, waits until this process sees a service, and on
// destruction stops the peer if it still runs.
class ServicePeer {
public:
    explicit ServicePeer(const std::string& mode = "serve") {
        EXPECT_TRUE(process_.Start(CHANNEL_PEER, {mode}));
        EXPECT_TRUE(WaitUntil([] { return CommandChannel::Instance().ServiceRunning(); }))
            << "service peer did not come up";
        // A sender that sees the service running waits for its start-up to finish.
        DescriptorStore request, answer;
        // Command 3 is the peer's echo, sent here with an empty request.
        EXPECT_EQ(PYRService::SendCommand(3, request, answer), PYR_OK);
    }
    ~ServicePeer() {
        // The stop command is sent only to a peer still running, since some tests kill it
        // themselves.
        if (process_.Running()) {
            DescriptorStore none, answer;
            PYRService::SendCommand(CommandChannel::kStopCommand, none, answer);
            process_.Wait(std::chrono::seconds(10));
        }
    }
    ChildProcess& Process() { return process_; }

private:
    ChildProcess process_;
};

// A request whose serialized text is exactly `length` bytes.
DescriptorStore RequestOfLength(size_t length) {
    DescriptorStore store;
    store.Set("+params", "v", "");
    std::string text;
    store.Serialize(text);
    store.Set("+params", "v", std::string(length - text.size(), 'a'));
    store.Serialize(text);
    EXPECT_EQ(text.size(), length);
    return store;
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

// The echo must carry a space, the largest uint64 as text and UTF-8 unchanged, and merge into the
// answer's existing "kept" key.
TEST(CommandChannel, CommandAndAnswerCrossBetweenProcesses) {
    ServicePeer service;
    DescriptorStore request, answer;
    request.Set("+params", "uri", "http://example.invalid/a b");
    request.Set("+params", "size", "18446744073709551615");
    request.Set("other", "unicode", "\xc3\xa9t\xc3\xa9");
    answer.Set("kept", "k", "v");
    ASSERT_EQ(PYRService::SendCommand(3, request, answer), PYR_OK);
    EXPECT_EQ(answer.GetText("+params", "uri"), "http://example.invalid/a b");
    EXPECT_EQ(answer.GetU64("+params", "size"), UINT64_MAX);
    EXPECT_EQ(answer.GetText("other", "unicode"), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(answer.GetText("kept", "k"), "v") << "the answer merges into the caller's store";

    DescriptorStore empty, stopAnswer;
    // The stop command is answered with PYR_OK, after which the peer exits with 0 and no service
    // remains.
    EXPECT_EQ(PYRService::SendCommand(CommandChannel::kStopCommand, empty, stopAnswer), PYR_OK);
    EXPECT_EQ(service.Process().Wait(std::chrono::seconds(10)), 0);
    EXPECT_FALSE(CommandChannel::Instance().ServiceRunning());
}

// A service from before the wake words (none in its block) never bumps them: its senders fall
// back to polling, and every command still gets its own answer.
TEST(CommandChannel, AServiceWithoutWakeWordsIsStillReachable) {
    // The "serve-old" peer zeroes the four bytes at kWakesOffset, so ServiceWakes reports false.
    ServicePeer service("serve-old");
    EXPECT_FALSE(CommandChannel::Instance().ServiceWakes());
    for (int i = 0; i < 20; ++i) {
        DescriptorStore request, answer;
        request.Set("+params", "value", std::to_string(i));
        ASSERT_EQ(PYRService::SendCommand(3, request, answer), PYR_OK);
        EXPECT_EQ(answer.GetText("+params", "value"), std::to_string(i));
    }
    // A second process sends 20 more echoes to the same old-style service.
    ChildProcess a;
    ASSERT_TRUE(a.Start(CHANNEL_PEER, {"send", "20", "old"}));
    EXPECT_EQ(a.Wait(std::chrono::seconds(60)), 0);
}

TEST(CommandChannel, NoServiceFailsAtOnce) {
    DescriptorStore request, answer;
    auto start = Clock::now();
    // With no service, the send must fail with PYR_SERVICE_IPC_ERROR rather than wait for an
    // answer.
    EXPECT_EQ(PYRService::SendCommand(3, request, answer), PYR_SERVICE_IPC_ERROR);
    EXPECT_LT(SecondsSince(start), 2.0) << "must not wait for an answer that cannot come";
}

// Handler 6 sleeps 20 s, and the peer is killed 300 ms after the send.
TEST(CommandChannel, ServiceKilledWhileClientWaits) {
    ServicePeer service;
    DescriptorStore request, answer;
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        service.Process().Kill(SIGKILL);
    });
    auto start = Clock::now();
    EXPECT_EQ(PYRService::SendCommand(6, request, answer), PYR_SERVICE_IPC_ERROR);
    double waited = SecondsSince(start);
    killer.join();
    // The client sees the service's death (its lock released) instead of waiting out the 5 s
    // answer time-out.
    EXPECT_GE(waited, 0.25);
    // Between 0.25 s (the kill came first) and 4 s, below the 5 s answer time-out.
    EXPECT_LT(waited, 4.0);
    service.Process().Wait();

    // The dead service's lock went with it: the next command fails at once.
    start = Clock::now();
    EXPECT_EQ(PYRService::SendCommand(3, request, answer), PYR_SERVICE_IPC_ERROR);
    EXPECT_LT(SecondsSince(start), 2.0);
}

TEST(CommandChannel, TextLimitOfTheBlock) {
    ServicePeer service;
    {
        // The largest text that fits arrives intact (the echo answer is as long and fits too).
        DescriptorStore request = RequestOfLength(CommandChannel::kTextCapacity - 1);
        DescriptorStore answer;
        ASSERT_EQ(PYRService::SendCommand(3, request, answer), PYR_OK);
        EXPECT_EQ(answer.GetText("+params", "v"), request.GetText("+params", "v"));
    }
    {
        // One byte more leaves no room for the terminator and is cut: the service's handler sees
        // an empty request.
        DescriptorStore request = RequestOfLength(CommandChannel::kTextCapacity);
        DescriptorStore answer;
        ASSERT_EQ(PYRService::SendCommand(5, request, answer), PYR_OK);
        // The "99" default would come back if no keys were counted, so 0 shows the handler ran on
        // an empty request.
        EXPECT_EQ(answer.GetU64("result", "keys", "99"), 0u);
    }
    {
        // An answer that does not fit is cut, and the client reports it as a channel error.
        DescriptorStore request, answer;
        // A blob of kTextCapacity bytes plus the rest of the answer's text cannot fit in the
        // block.
        request.SetU64("+params", "size", CommandChannel::kTextCapacity);
        EXPECT_EQ(PYRService::SendCommand(8, request, answer), PYR_SERVICE_IPC_ERROR);
        request.SetU64("+params", "size", 1000);
        EXPECT_EQ(PYRService::SendCommand(8, request, answer), PYR_OK);
        EXPECT_EQ(answer.GetText("result", "blob").size(), 1000u);
    }
}

TEST(CommandChannel, OnlyOneServiceStarts) {
    ServicePeer service;
    // This process cannot start a second service while the peer holds it, and a second peer exits
    // with 3, Serve's code for a refused start.
    EXPECT_FALSE(CommandChannel::Instance().StartService());
    ChildProcess second;
    ASSERT_TRUE(second.Start(CHANNEL_PEER, {"serve"}));
    EXPECT_EQ(second.Wait(), 3) << "a second service refuses to start";
}

TEST(CommandChannel, StatusCodes) {
    ServicePeer service;
    struct Case {
        uint8_t code;
        PYRResult expected;
    } cases[] = {
        {4, 300 & 0xff}, // a result above 255 travels as its low 8 bits
        {7, PYR_FAIL},   // no handler for this code
        {14, PYR_FAIL},
        {255, PYR_FAIL},
    };
    for (const Case& c : cases) {
        DescriptorStore request, answer;
        EXPECT_EQ(PYRService::SendCommand(c.code, request, answer), c.expected) << int(c.code);
        EXPECT_TRUE(answer.Empty()) << int(c.code);
    }
    DescriptorStore request, answer;
    // Codes 0 and 1 are refused with PYR_INVALID_PARAM.
    EXPECT_EQ(PYRService::SendCommand(0, request, answer), PYR_INVALID_PARAM);
    EXPECT_EQ(PYRService::SendCommand(1, request, answer), PYR_INVALID_PARAM);
}

// Four threads each send 25 echoes with unique values; an answer delivered to the wrong thread
// would show up as a mismatch.
TEST(CommandChannel, ThreadsOfOneProcessAreSerialised) {
    ServicePeer service;
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 25; ++i) {
                DescriptorStore request, answer;
                std::string value = "thread" + std::to_string(t) + "-" + std::to_string(i);
                request.Set("+params", "value", value);
                if (PYRService::SendCommand(3, request, answer) != PYR_OK ||
                    answer.GetText("+params", "value") != value) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
}

// Two client processes send 40 echoes each at the same time; each exits 0 only if every answer
// matched its own request.
TEST(CommandChannel, ProcessesAreSerialised) {
    ServicePeer service;
    ChildProcess a, b;
    ASSERT_TRUE(a.Start(CHANNEL_PEER, {"send", "40", "a"}));
    ASSERT_TRUE(b.Start(CHANNEL_PEER, {"send", "40", "b"}));
    EXPECT_EQ(a.Wait(std::chrono::seconds(60)), 0);
    EXPECT_EQ(b.Wait(std::chrono::seconds(60)), 0);
}

TEST(CommandChannel, UncollectedAnswerOfADeadClientIsOverwritten) {
    ServicePeer service;
    {
        // A client died after the service answered: byte 0 is left at 1.
        KorvoOS::SharedMemory memory;
        ASSERT_TRUE(memory.Open("PYR0serviceCmdShared"));
        KorvoOS::MappedRegion region(memory, CommandChannel::kBlockSize);
        ASSERT_NE(region.Address(), nullptr);
        // Byte 0 holds the state and byte 1 the result, as a client that never collected its
        // answer would leave them.
        region.Address()[0] = CommandChannel::kStateAnswered;
        region.Address()[1] = PYR_INVALID_DDI;
    }
    DescriptorStore request, answer;
    request.Set("+params", "value", "fresh");
    ASSERT_EQ(PYRService::SendCommand(3, request, answer), PYR_OK);
    EXPECT_EQ(answer.GetText("+params", "value"), "fresh");
}

TEST(CommandChannel, TruncatedBlockIsAnErrorNotACrash) {
    ServicePeer service;
    {
        KorvoOS::SharedMemory memory;
        ASSERT_TRUE(memory.Open("PYR0serviceCmdShared"));
        // Shrinks the shared object to 100 bytes, less than kBlockSize.
        ASSERT_TRUE(memory.Resize(100));
    }
    DescriptorStore request, answer;
    EXPECT_EQ(PYRService::SendCommand(3, request, answer), PYR_SERVICE_IPC_ERROR);
    // The service survived the cut block and still holds its lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // ServiceRunning still reports the peer, which is then killed because it can no longer be
    // stopped through the cut block.
    EXPECT_TRUE(CommandChannel::Instance().ServiceRunning());
    service.Process().Kill(SIGKILL);
    service.Process().Wait();
}

TEST(CommandChannel, UnsafeSharedDirectoryRefusesTheChannel) {
    // Before this process first touches the channel, make its directory writable by others.
    std::string dir = std::string(getenv("XDG_RUNTIME_DIR")) + "/boost_interprocess";
    // mkdir's mode is reduced by the umask, so chmod sets 0777 afterwards.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    std::string resolved;
    // The directory being writable by others makes resolution fail, and with it both sending and
    // starting a service.
    EXPECT_FALSE(KorvoOS::ResolveSharedObjectDirectory(resolved));
    DescriptorStore request, answer;
    EXPECT_EQ(PYRService::SendCommand(3, request, answer), PYR_SERVICE_IPC_ERROR);
    EXPECT_FALSE(CommandChannel::Instance().StartService());
}

namespace {
// Starts a channel_peer that probes for `ms` and returns the file it reports to.
std::string StartProber(ChildProcess& peer, int ms) {
    // A fresh temporary directory per prober, so the two reports never share a file.
    std::string out = korvo::test::MakeTempDir("probe") + "/yes";
    EXPECT_TRUE(peer.Start(CHANNEL_PEER, {"probe", std::to_string(ms), out}));
    return out;
}
} // namespace

// Two processes probing at once, with no service, must each count 0.
TEST(ServiceLiveness, ProbesOfTwoProcessesNeverSeeAService) {
    ChildProcess a, b;
    std::string outA = StartProber(a, 1500);
    std::string outB = StartProber(b, 1500);
    ASSERT_EQ(a.Wait(), 0);
    ASSERT_EQ(b.Wait(), 0);
    EXPECT_EQ(korvo::test::ReadFile(outA), "0") << "probes must not take each other for a service";
    EXPECT_EQ(korvo::test::ReadFile(outB), "0");
}

TEST(ServiceLiveness, AProbingThreadDoesNotMakeASendWait) {
    {
        // The peer is started and stopped at once, so only its block remains and no service runs.
        ServicePeer earlier; // leaves a sized block behind, as every service that ran does
    }
    CommandChannel& channel = CommandChannel::Instance();
    std::atomic<bool> done{false};
    std::atomic<long> probes{0}, yes{0};
    std::thread prober([&] {
        while (!done.load()) {
            yes += channel.ServiceRunning() ? 1 : 0;
            ++probes;
        }
    });
    // The sends start only once the prober is well under way, more than 100 probes in.
    ASSERT_TRUE(WaitUntil([&] { return probes.load() > 100; }));
    auto start = Clock::now();
    for (int i = 0; i < 200; ++i) {
        DescriptorStore request, answer;
        EXPECT_EQ(PYRService::SendCommand(3, request, answer), PYR_SERVICE_IPC_ERROR);
    }
    done = true;
    prober.join();
    EXPECT_LT(SecondsSince(start), 2.0) << "no service: every send fails at once";
    EXPECT_EQ(yes.load(), 0);
}

// Two processes keep probing for 2500 ms while this process starts and releases the service ten
// times.
TEST(ServiceLiveness, ServiceStartsUnderPollingClients) {
    ChildProcess a, b;
    StartProber(a, 2500);
    StartProber(b, 2500);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CommandChannel& channel = CommandChannel::Instance();
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(channel.StartService()) << "round " << round << ": refused against a probe";
        EXPECT_TRUE(channel.ServiceRunning());
        bool seenByAnotherThread = false;
        // Another thread of this process must see the service as running too.
        std::thread([&] { seenByAnotherThread = channel.ServiceRunning(); }).join();
        EXPECT_TRUE(seenByAnotherThread) << "the service is this process, for every thread";
        EXPECT_FALSE(channel.StartService()) << "a second start in the running service";
        // Releasing the lock lets the next round start again.
        channel.ReleaseServiceLock();
        EXPECT_FALSE(channel.ServiceRunning());
    }
    // A service in another process starts as well while the clients poll.
    {
        ServicePeer service;
        EXPECT_TRUE(service.Process().Running());
    }
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);
}

TEST(ServiceLiveness, AForkedHelperDoesNotKeepADeadServiceAlive) {
    std::string out = korvo::test::MakeTempDir("fork") + "/helper";
    ChildProcess service;
    ASSERT_TRUE(service.Start(CHANNEL_PEER, {"serve-fork", out}));
    // Mark writes through a rename, so once the file exists it holds the helper's complete line.
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(out); }));
    int helper = 0, helperSaw = 0;
    std::istringstream(korvo::test::ReadFile(out)) >> helper >> helperSaw;
    ASSERT_GT(helper, 0);
    EXPECT_EQ(helperSaw, 1) << "the helper sees its parent's service, without being it";
    EXPECT_TRUE(CommandChannel::Instance().ServiceRunning());
    // The client token named for the service's pid reports it alive before the kill.
    std::string token = KorvoOS::ClientToken::NameForProcess(static_cast<unsigned>(service.Pid()));
    EXPECT_TRUE(KorvoOS::ClientToken::IsAlive(token));

    service.Kill(SIGKILL);
    service.Wait();
    // After the kill, neither the lock nor the token survives, although the forked helper still
    // lives.
    EXPECT_FALSE(CommandChannel::Instance().ServiceRunning())
        << "the helper still holds the dead service's lock";
    EXPECT_FALSE(KorvoOS::ClientToken::IsAlive(token)) << "the helper still holds the token";
    DescriptorStore request, answer;
    auto start = Clock::now();
    EXPECT_EQ(PYRService::SendCommand(3, request, answer), PYR_SERVICE_IPC_ERROR);
    EXPECT_LT(SecondsSince(start), 2.0);
    // A new service can start while the helper lives on.
    EXPECT_TRUE(CommandChannel::Instance().StartService());
    CommandChannel::Instance().ReleaseServiceLock();
    // The helper would otherwise sleep for its full 60 s (600 × 100 ms).
    kill(helper, SIGKILL);
}

TEST(CommandChannel, ExitWhileAThreadSends) {
    ServicePeer service;
    ChildProcess client;
    ASSERT_TRUE(client.Start(CHANNEL_PEER, {"exit-sending"}));
    // channel_peer's sender thread keeps sending while the main thread exits; exit code 0 means
    // teardown did not disturb the sender.
    EXPECT_EQ(client.Wait(), 0) << "exit must not pull the channel from under a sender";
}

TEST(CommandChannel, AnswerThatCannotBeWrittenIsAnError) {
    ServicePeer service;
    DescriptorStore request, answer;
    // Handler 9 answers with the non-UTF-8 bytes "\xff\xfe", which gives PYR_INVALID_PARAM and
    // leaves the caller's answer empty.
    EXPECT_EQ(PYRService::SendCommand(9, request, answer), PYR_INVALID_PARAM);
    EXPECT_TRUE(answer.Empty());
}
