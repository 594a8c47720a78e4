// The recovery tests' fixture: a service host process with the intervals each test sets, its work
// and download directories, and waits on its answers.
#pragma once

#include "ServiceTestSupport.h"
#include "os/ClientToken.h"
#include "os/SharedDirectory.h"
#include "service/CommandChannel.h"
#include "service/PYRServiceProtocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace recovery_test {

using namespace korvo::test;
using namespace std::chrono_literals;
namespace proto = PYRServiceProtocol;
using Clock = std::chrono::steady_clock;

inline long long Ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

inline bool Started(PYRResult r) {
    return r == PYR_OK || r == PYR_WOULD_BLOCK;
}

class Recovery : public ::testing::Test {
protected:
    void SetUp() override {
        CommandChannel::Instance();
        KorvoOS::ClientToken::ForThisProcess();
    }
    void TearDown() override {
        if (host_.Running()) {
            EXPECT_EQ(PYRServiceStop(), PYR_OK);
            EXPECT_EQ(host_.Wait(10s), 0);
        }
    }
    bool StartHost(const HostTimings& timings = {}) {
        return host_.Start(SERVICE_HOST, HostArgs(work_, downloads_, timings)) &&
               WaitUntil([] { return PYRServiceIsRunning() == 1; }, 5s);
    }
    // Waits until the job answers file info (published, plug-ins ready) with `minValid` bytes.
    bool WaitOpen(const std::u16string& uri, DescriptorStore& info, uint64_t minValid = 0,
                  std::chrono::milliseconds timeout = 10s) {
        return WaitUntil(
            [&] {
                info = {};
                return proto::SendFileInfo(uri, info) == PYR_OK &&
                       info.GetU64("file", "validBytes") >= minValid;
            },
            timeout);
    }
    std::string work_ = MakeTempDir("work");
    std::string downloads_ = MakeTempDir("dl");
    ChildProcess host_;
};

// A client holds its jobs only while it lives: killed, it loses them at the next liveness sweep;
// then the job whose removal it had asked for goes, the other stays.

} // namespace recovery_test
