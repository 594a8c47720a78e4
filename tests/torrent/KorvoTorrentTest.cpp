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
#include <utility>
#include <vector>

namespace {

using korvo::test::ChildProcess;
using korvo::test::MakeTempDir;
using korvo::test::NginxFixture;
using korvo::test::ReadFile;
using korvo::test::Seeder;
using korvo::test::Tracker;
using korvo::test::UsePrivateHome;
using korvo::test::WriteFile;
using namespace std::chrono_literals;

// Runs korvo with `args`; its exit status, standard output in `out` and standard error in `err`
// when given.
int Korvo(const std::vector<std::string>& args, std::string* out = nullptr,
          std::string* err = nullptr) {
    const std::string dir = MakeTempDir("out");
    ChildProcess korvo;
    if (!korvo.Start(KORVO_PROGRAM, args, dir + "/stdout",
                     err != nullptr ? dir + "/stderr" : std::string())) {
        return -1;
    }
    const int status = korvo.Wait(90s);
    if (out != nullptr) {
        *out = ReadFile(dir + "/stdout");
    }
    if (err != nullptr) {
        *err = ReadFile(dir + "/stderr");
    }
    return status;
}

// Stops the service korvo started, however the test ends.
struct StopService {
    ~StopService() { Korvo({"service", "stop"}); }
};

// Bencoded text of `s`.
std::string Text(const std::string& s) {
    return std::to_string(s.size()) + ":" + s;
}

// Every regular file below `dir`, with its content.
std::vector<std::pair<std::string, std::string>> FilesBelow(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) {
            out.emplace_back(e.path().string(), ReadFile(e.path().string()));
        }
    }
    return out;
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

// As a user runs it after building: `korvo service start` with no options, so the service looks
// for plug-ins in the folder beside the library, where the build put the torrent plug-in; `korvo
// get` of a torrent's address hands over the seeder's file byte for byte.
TEST(KorvoTorrent, ServiceStartedWithoutOptionsFindsTheBuiltPlugin) {
    if (!NginxFixture::Available() || !Tracker::Available()) {
        GTEST_SKIP() << "nginx or opentracker is not installed";
    }
    UsePrivateHome();
    Tracker tracker;
    Seeder seeder((1 << 20) + 12345, 16384, 21, tracker.AnnounceUrl());
    ASSERT_TRUE(tracker.Start(seeder.InfoHash()));
    ASSERT_TRUE(seeder.Start());
    NginxFixture nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    std::filesystem::copy_file(seeder.TorrentPath(), nginx.Root() + "/film.torrent");

    ASSERT_EQ(Korvo({"service", "start"}), 0);
    StopService stop;
    const std::string mine = MakeTempDir("mine");
    std::string path, err;
    ASSERT_EQ(Korvo({"get", nginx.Url("/film.torrent"), "--dir", mine}, &path, &err), 0) << err;
    EXPECT_EQ(path, mine + "/movie.bin\n");
    EXPECT_TRUE(ReadFile(mine + "/movie.bin") == seeder.Content());
}

// Torrents the plug-in cannot serve (several files, v2 hashes only, pieces too large to be chunks)
// fail in `korvo get` and `korvo cat` with exit status 1 and a line that says why; the torrent's
// own bytes are never handed over as the download, neither in the directory `get` was given nor
// in the service's download directory. The plug-in is there (the build's), so the cause is the
// torrent's.
TEST(KorvoTorrent, TorrentsThePluginCannotServeFailWithTheirCause) {
    if (!NginxFixture::Available()) {
        GTEST_SKIP() << "nginx is not installed";
    }
    UsePrivateHome();
    NginxFixture nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    const std::string announce = "8:announce" + Text("http://127.0.0.1:1/announce");
    const std::string pieces = "6:pieces" + Text(std::string(20, 'h'));
    const struct {
        const char* name;
        std::string torrent;
        const char* cause;
    } cases[] = {
        {"three.torrent",
         "d" + announce + "4:infod5:filesl" + "d6:lengthi1024e4:pathl" + Text("a.bin") + "ee" +
             "d6:lengthi2048e4:pathl" + Text("b.bin") + "ee" + "d6:lengthi512e4:pathl" +
             Text("c.bin") + "ee" + "e4:name5:three12:piece lengthi16384e" + pieces + "ee",
         "the torrent holds several files; only single-file torrents are served"},
        {"v2.torrent",
         "d" + announce + "4:infod9:file treed" + Text("x.bin") +
             "d0:d6:lengthi3000e11:pieces root" + Text(std::string(32, 'r')) +
             "eee12:meta versioni2e4:name5:x.bin12:piece lengthi16384eee",
         "the torrent has only v2 (SHA-256) piece hashes"},
        {"huge-pieces.torrent",
         "d" + announce + "4:infod6:lengthi3000e4:name5:y.bin12:piece lengthi134217728e" + pieces +
             "ee",
         "the torrent's pieces cannot be the download's chunks"},
    };
    for (const auto& c : cases) {
        WriteFile(nginx.Root() + "/" + c.name, c.torrent);
    }
    ASSERT_EQ(Korvo({"service", "start"}), 0);
    StopService stop;

    for (const auto& c : cases) {
        const std::string uri = nginx.Url(std::string("/") + c.name);
        const std::string line = "korvo: " + uri + ": " + c.cause;
        const std::string mine = MakeTempDir("mine");
        std::string out, err;
        EXPECT_EQ(Korvo({"get", uri, "--dir", mine}, &out, &err), 1) << c.name << ": " << err;
        EXPECT_NE(err.find(line), std::string::npos) << err;
        EXPECT_EQ(out, "") << c.name;
        EXPECT_TRUE(FilesBelow(mine).empty()) << c.name;

        EXPECT_EQ(Korvo({"cat", uri}, &out, &err), 1) << c.name << ": " << err;
        EXPECT_NE(err.find(line), std::string::npos) << err;
        EXPECT_EQ(out, "") << c.name;
    }
    const std::string downloads = std::string(std::getenv("XDG_CACHE_HOME")) + "/korvo/downloads";
    for (const auto& [path, content] : FilesBelow(downloads)) {
        for (const auto& c : cases) {
            EXPECT_NE(content, c.torrent) << path << " holds " << c.name;
        }
    }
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
