// `korvo` with a torrent, as users run it: the torrent file served by a real nginx, a private
// swarm found through a local tracker, and a service host started by `korvo service start` with
// the plug-in in its plug-in directory.
#include "Swarm.h"
#include "common/TestSupport.h"
#include "fixtures/NginxFixture.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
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

} // namespace
