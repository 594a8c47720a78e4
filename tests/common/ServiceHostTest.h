// Base of the tests that call the exported functions against real service hosts started as
// child processes: sets up this process's side of the command channel, starts hosts with private
// directories, and stops whatever service runs when the test ends.
#pragma once

#include "KorvoDownloadManager.h"
#include "common/TestSupport.h"
#include "os/ClientToken.h"
#include "service/CommandChannel.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvo::test {

class ServiceHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        CommandChannel::Instance();
        KorvoOS::ClientToken::ForThisProcess();
    }
    void TearDown() override { StopService(); }

    // Starts `program` as a host ("start --work W --downloads D [--plugins P]") and waits until
    // the service runs. At most kHosts per test.
    void StartHost(const std::string& program, const std::string& work,
                   const std::string& downloads, const std::string& plugins = {}) {
        std::vector<std::string> args = {"start", "--work", work, "--downloads", downloads};
        if (!plugins.empty()) {
            args.insert(args.end(), {"--plugins", plugins});
        }
        StartHostWith(program, args);
    }
    // The same with the host's whole command line given (a test host's own options).
    void StartHostWith(const std::string& program, const std::vector<std::string>& args) {
        ASSERT_LT(started_, kHosts);
        ASSERT_TRUE(hosts_[started_++].Start(program, args));
        ASSERT_TRUE(WaitUntil([] { return PYRServiceIsRunning() == 1; }, std::chrono::seconds(10)));
    }
    // The host started last (to kill it, or to wait for its end).
    ChildProcess& LastHost() { return hosts_[started_ > 0 ? started_ - 1 : 0]; }
    // Stops the running service (if any) and checks that every host started here ended with 0.
    void StopService() {
        if (PYRServiceIsRunning() == 1) {
            EXPECT_EQ(PYRServiceStop(), PYR_OK);
            WaitUntil([] { return PYRServiceIsRunning() == 0; }, std::chrono::seconds(10));
        }
        for (ChildProcess& host : hosts_) {
            if (host.Running()) {
                EXPECT_EQ(host.Wait(std::chrono::seconds(10)), 0);
            }
        }
    }

    static constexpr int kHosts = 2;
    ChildProcess hosts_[kHosts];
    int started_ = 0;
};

} // namespace korvo::test
