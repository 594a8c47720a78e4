// `korvo` with a torrent, as users run it: the torrent file served by a real nginx, a private
// swarm found through a local tracker, and a service host started by `korvo service start` with
// the plug-in in its plug-in directory; and `korvo demo --torrent`.
#include "Swarm.h"
#include "common/TestSupport.h"
#include "fixtures/NginxFixture.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>

namespace {

using korvo::test::ChildProcess;
using korvo::test::MakeTempDir;
using korvo::test::NginxFixture;
using korvo::test::ReadFile;
using korvo::test::Seeder;
using korvo::test::Tracker;
using namespace std::chrono_literals;

// Runs korvo with `args`; its exit status, standard output in `out` when given.
int Korvo(const std::vector<std::string>& args, std::string* out = nullptr) {
    const std::string path = MakeTempDir("out") + "/stdout";
    ChildProcess korvo;
    if (!korvo.Start(KORVO_PROGRAM, args, path)) {
        return -1;
    }
    const int status = korvo.Wait(90s);
    if (out != nullptr) {
        *out = ReadFile(path);
    }
    return status;
}

TEST(KorvoTorrent, GetAndCatATorrentServedOverHttp) {
    if (!NginxFixture::Available() || !Tracker::Available()) {
        GTEST_SKIP() << "nginx or opentracker is not installed";
    }
    Tracker tracker;
    constexpr size_t kSize = 3 << 20;
    Seeder seeder(kSize, 32768, 11, tracker.AnnounceUrl());
    ASSERT_TRUE(tracker.Start(seeder.InfoHash()));
    ASSERT_TRUE(seeder.Start());
    NginxFixture nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    std::filesystem::copy_file(seeder.TorrentPath(), nginx.Root() + "/film.torrent");

    const std::string plugins = MakeTempDir("plugins");
    std::filesystem::copy_file(TORRENT_PLUGIN, plugins + "/torrent.so");
    const std::string downloads = MakeTempDir("dl");
    ASSERT_EQ(Korvo({"service", "start", "--work", MakeTempDir("work"), "--downloads", downloads,
                     "--plugins", plugins}),
              0);
    // get hands the finished file over in the directory it is given (never the test's own).
    const std::string mine = MakeTempDir("mine");
    std::string path;
    EXPECT_EQ(Korvo({"get", nginx.Url("/film.torrent"), "--dir", mine}, &path), 0);
    while (!path.empty() && path.back() == '\n') {
        path.pop_back();
    }
    EXPECT_EQ(path, mine + "/movie.bin");
    EXPECT_TRUE(ReadFile(path) == seeder.Content());
    std::string bytes;
    EXPECT_EQ(Korvo({"cat", nginx.Url("/film.torrent")}, &bytes), 0);
    EXPECT_TRUE(bytes == seeder.Content());
    EXPECT_EQ(Korvo({"service", "stop"}), 0);
}

// `korvo demo --torrent`: the main job over a private loopback swarm (korvo-seed and the plug-in
// of this build), the far read answered from the swarm, the result checked by SHA-256, and
// nothing left behind: neither files nor helper processes.
TEST(KorvoTorrent, DemoRunsOverAPrivateSwarm) {
    const std::string tmp = MakeTempDir("demo-tmp");
    const std::string out = MakeTempDir("demo-out") + "/out";
    ChildProcess demo;
    ASSERT_TRUE(demo.Start("/usr/bin/bash",
                           {"-c", "export TMPDIR=" + tmp + "; exec " + std::string(KORVO_PROGRAM) +
                                      " demo --torrent --size 12M 2>&1"},
                           out));
    ASSERT_EQ(demo.Wait(90s), 0) << ReadFile(out);
    const std::string text = ReadFile(out);
    EXPECT_NE(text.find("korvo demo: a seeder (pid "), std::string::npos) << text;
    EXPECT_NE(text.find("bytes match the source"), std::string::npos) << text;
    EXPECT_NE(text.find(" matches the source\n"), std::string::npos) << text;
    EXPECT_NE(text.find("korvo demo: passed\n"), std::string::npos) << text;
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the demo left files in " << tmp;
    const size_t at = text.find("a seeder (pid ");
    if (at != std::string::npos) {
        const pid_t seeder = static_cast<pid_t>(std::atol(text.c_str() + at + 14));
        EXPECT_TRUE(seeder > 0 && ::kill(seeder, 0) != 0) << "the seeder still runs";
    }
}

} // namespace
