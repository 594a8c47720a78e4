// Client tokens in the shared-object directory: one per live client process, none left by
// processes that ended, and those of killed processes reclaimed by the service.
#include "KorvoDownloadManager.h"
#include "common/TestSupport.h"
#include "os/ClientToken.h"
#include "os/SharedDirectory.h"
#include "service/CommandChannel.h"

#include <chrono>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using korvo::test::ChildProcess;
using korvo::test::MakeTempDir;
using korvo::test::WaitUntil;
using namespace std::chrono_literals;

// The client token files in the shared-object directory.
size_t TokenFiles() {
    // Token files are recognised by this name suffix alone; a name must be strictly longer than
    // the suffix, so an entry named just the suffix is not counted.
    const std::string suffix = "_BAAAD9EC-7110-4565-8DBC-F9DD2F788EBB";
    size_t count = 0;
    DIR* dir = opendir(KorvoOS::SharedObjectDirectory().c_str());
    // A missing or unreadable directory counts as zero tokens, which makes the baseline assertion
    // below fail instead of crashing.
    if (dir == nullptr) {
        return 0;
    }
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        // The comparison yields 0 or 1, so each matching entry adds exactly one.
        count += name.size() > suffix.size() &&
                 name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    closedir(dir);
    return count;
}

TEST(ClientTokens, FinishedProcessesLeaveNoneAndTheServiceReclaimsKilledOnes) {
    // This process's own token must be held before the baseline is taken, so the baseline includes
    // it.
    CommandChannel::Instance();
    ASSERT_TRUE(KorvoOS::ClientToken::ForThisProcess().Held());
    const size_t baseline = TokenFiles();
    ASSERT_GE(baseline, 1u); // this process's own

    // Twenty clients that exit normally; any token one of them left behind would raise the count
    // above the baseline.
    for (int i = 0; i < 20; ++i) {
        ChildProcess client;
        ASSERT_TRUE(client.Start(TOKEN_CLIENT, {}));
        ASSERT_EQ(client.Wait(30s), 0);
    }
    EXPECT_EQ(TokenFiles(), baseline) << "finished processes left their tokens";

    // Killed clients cannot clean up: their tokens stay until a service reclaims them.
    std::vector<ChildProcess> killed(5);
    for (ChildProcess& client : killed) {
        ASSERT_TRUE(client.Start(TOKEN_CLIENT, {"hang"}));
    }
    // Hanging clients keep their tokens; waiting until all five appear means the later count tests
    // reclamation, not slow creation.
    ASSERT_TRUE(WaitUntil([&] { return TokenFiles() == baseline + killed.size(); }, 20s));
    std::vector<std::string> names;
    for (ChildProcess& client : killed) {
        // Each token path is recorded before the kill, because it is named from the client's pid.
        names.push_back(KorvoOS::SharedObjectPath(
            KorvoOS::ClientToken::NameForProcess(static_cast<unsigned>(client.Pid()))));
        client.Kill(9);
        client.Wait(10s);
    }
    // Signal 9 gives a client no chance to clean up, so all five token files remain.
    EXPECT_EQ(TokenFiles(), baseline + killed.size());
    auto anyLeft = [&] {
        for (const std::string& name : names) {
            if (access(name.c_str(), F_OK) == 0) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(anyLeft());
    ChildProcess host;
    // Starting this host is what reclaims the killed clients' tokens; the wait below allows 20 s
    // for it.
    ASSERT_TRUE(
        host.Start(SERVICE_HOST, {"--work", MakeTempDir("work"), "--downloads", MakeTempDir("dl"),
                                  "--plugins", MakeTempDir("plugins"), "--liveness", "1"}));
    EXPECT_TRUE(WaitUntil([&] { return !anyLeft(); }, 20s)) << TokenFiles();
    // Reclaiming must spare the token of a live process, this one included.
    EXPECT_TRUE(KorvoOS::ClientToken::IsAlive(KorvoOS::ClientToken::ForThisProcess().Name()));
    EXPECT_EQ(PYRServiceStop(), PYR_OK);
    EXPECT_EQ(host.Wait(20s), 0);
}

} // namespace
