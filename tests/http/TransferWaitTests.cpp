// How blocking waits of the transfer stream wait: they wake as soon as the bytes they wait for
// arrive, and cost (almost) no CPU while nothing arrives.
#include "HttpFixtureServer.h"
#include "http/TransferStream.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace kvhttp;
using korvo::test::FixtureAction;
using korvo::test::FixtureReply;
using korvo::test::FixtureRequest;
using korvo::test::HttpFixtureServer;
using korvo::test::PatternBytes;

namespace {

// Every answer sends its head at once and its body after `delayMs`, noting the moment the body
// leaves.
HttpFixtureServer::Handler DelayedBody(const std::string& body, uint32_t delayMs) {
    return [body, delayMs](const FixtureRequest& r) {
        FixtureReply served = HttpFixtureServer::ServeResource(r, body);
        std::string all = served.front().data;
        size_t head = all.find("\r\n\r\n") + 4;
        FixtureReply reply{FixtureAction::Bytes(all.substr(0, head)),
                           FixtureAction::Pause(delayMs), FixtureAction::StampNow(),
                           FixtureAction::Bytes(all.substr(head))};
        for (size_t i = 1; i < served.size(); ++i)
            reply.push_back(served[i]);
        return reply;
    };
}

double ThreadCpuMs() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

} // namespace

TEST(TransferWait, BlockingReadWakesWhenTheBytesArrive) {
    const std::string body = PatternBytes(5 * 65536, 3);
    HttpFixtureServer server(DelayedBody(body, 150));
    ASSERT_TRUE(server.Start());
    TransferStreamPtr s(TransferStream::Create(server.Url("/late").c_str(), nullptr, nullptr));
    ASSERT_TRUE(s);
    // Each block is its own request (read-ahead 0), so each read waits 150 ms for its body.
    std::vector<double> lateMs;
    std::vector<char> buf(65536);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(s->Seek(SEEK_FROM_START, uint64_t(i) * 65536, true), UF_OK);
        uint32_t n = static_cast<uint32_t>(buf.size());
        ASSERT_EQ(s->Read(buf.data(), &n, true), UF_OK);
        auto woke = std::chrono::steady_clock::now();
        ASSERT_EQ(n, 65536u);
        ASSERT_TRUE(std::equal(buf.begin(), buf.end(), body.begin() + i * 65536));
        lateMs.push_back(
            std::chrono::duration<double, std::milli>(woke - server.LastStamp()).count());
    }
    std::sort(lateMs.begin(), lateMs.end());
    // The median read returns within a few milliseconds of the body leaving the server.
    EXPECT_LT(lateMs[2], 10.0) << "median wake-up delay";
}

TEST(TransferWait, IdleBlockingWaitCostsNoCpu) {
    const std::string body = PatternBytes(65536, 4);
    HttpFixtureServer server(DelayedBody(body, 1000));
    ASSERT_TRUE(server.Start());
    TransferStreamPtr s(TransferStream::Create(server.Url("/idle").c_str(), nullptr, nullptr));
    ASSERT_TRUE(s);
    double cpuBefore = ThreadCpuMs();
    auto start = std::chrono::steady_clock::now();
    std::vector<char> buf(65536);
    uint32_t n = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(s->Read(buf.data(), &n, true), UF_OK);
    double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    double cpuMs = ThreadCpuMs() - cpuBefore;
    EXPECT_GE(elapsedMs, 950.0);
    EXPECT_LT(cpuMs, 50.0) << "CPU time of a one-second blocking wait";
}

TEST(TransferWait, AbortEndsAWaitAtOnce) {
    const std::string body = PatternBytes(65536, 5);
    HttpFixtureServer server(DelayedBody(body, 5000));
    ASSERT_TRUE(server.Start());
    TransferStreamPtr s(TransferStream::Create(server.Url("/held").c_str(), nullptr, nullptr));
    ASSERT_TRUE(s);
    std::chrono::steady_clock::time_point aborted;
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        aborted = std::chrono::steady_clock::now();
        s->Abort();
    });
    std::vector<char> buf(65536);
    uint32_t n = static_cast<uint32_t>(buf.size());
    EXPECT_EQ(s->Read(buf.data(), &n, true), UF_WOULD_BLOCK);
    auto ended = std::chrono::steady_clock::now();
    aborter.join();
    double lateMs = std::chrono::duration<double, std::milli>(ended - aborted).count();
    // The abort wakes the wait: it does not last until the body comes 5 s later or until a long
    // poll runs out. The bound leaves room for a loaded machine, where the woken thread may wait
    // a while for a core.
    EXPECT_LT(lateMs, 1000.0);
    s->ClearAbort();
}
