// `korvo mount` as users run it: a real FUSE mount of a service host's downloads, read by cmp, dd,
// cat, ffprobe and ffmpeg while the downloads run from paced sources, with readers killed while
// they wait, an unmount under a waiting read, and a service that stops and starts under the mount.
// Skipped where /dev/fuse is missing.
#include "ServeFixture.h"
#include "UriNames.h"
#include "fixtures/PacedSource.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace korvo::test::mount {
namespace {

using namespace std::chrono_literals;
using serve::RunProgram;

#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kSize = 2ull << 20;
#else
constexpr uint64_t kSize = 6ull << 20;
#endif

// True when a korvo mount is at `point` (a canonical path).
bool Mounted(const std::string& point) {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        if (line.find(" " + point + " ") != std::string::npos &&
            line.find(" - fuse.korvo ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The value of the extended attribute `name` of `path`; empty when it has none.
std::string Attribute(const std::string& path, const std::string& name) {
    char value[4096];
    const ssize_t n = ::getxattr(path.c_str(), name.c_str(), value, sizeof value);
    return n < 0 ? std::string() : std::string(value, static_cast<size_t>(n));
}
long long Count(const std::string& path, const std::string& name) {
    const std::string value = Attribute(path, "user.korvo." + name);
    return value.empty() ? -1 : std::atoll(value.c_str());
}

// The names in `dir`, without "." and "..".
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A service host with temporary directories and a `korvo mount --foreground` of its own.
class MountedDownloads : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "/dev/fuse is missing or closed to this user: FUSE is not available "
                            "here, so korvo mount cannot be tested";
        }
        work_ = MakeTempDir("work");
        downloads_ = MakeTempDir("downloads");
        ASSERT_EQ(StartService(), 0);
        point_ = std::filesystem::canonical(MakeTempDir("mnt")).string();
    }
    void TearDown() override {
        if (mount_.Running()) {
            mount_.Kill(SIGTERM);
            EXPECT_EQ(mount_.Wait(30s), 0) << ReadFile(mountErr_);
        }
        if (!point_.empty() && Mounted(point_)) {
            ADD_FAILURE() << "the mount outlived its program";
            RunProgram({"/usr/bin/fusermount3", "-u", "-z", point_});
        }
        EXPECT_EQ(RunProgram({KORVO_PROGRAM, "service", "stop"}), 0);
    }
    int StartService() {
        return RunProgram(
            {KORVO_PROGRAM, "service", "start", "--work", work_, "--downloads", downloads_});
    }

    // Starts `korvo mount POINT --foreground args...`, waits until it is mounted and has printed
    // one line per --open; the lines.
    std::vector<std::string> Mount(const std::vector<std::string>& args, size_t opens = 0) {
        std::vector<std::string> argv{"mount", point_, "--foreground"};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string dir = MakeTempDir("mount");
        mountErr_ = dir + "/err";
        EXPECT_TRUE(mount_.Start(KORVO_PROGRAM, argv, dir + "/out", mountErr_));
        std::vector<std::string> lines;
        const bool up = WaitUntil(
            [&] {
                lines = serve::Lines(ReadFile(dir + "/out"));
                return (lines.size() >= opens && Mounted(point_)) || !mount_.Running();
            },
            60s);
        EXPECT_TRUE(up && Mounted(point_)) << ReadFile(mountErr_);
        return lines;
    }

    // The source's body in a file of its own, for cmp.
    std::string BodyFile(const std::string& body) {
        const std::string path = MakeTempDir("body") + "/body";
        WriteFile(path, body);
        return path;
    }

    // Mounts `source` (not started yet) opened, and stalls it once the download has its size:
    // the first bytes come, then nothing more, whatever the download asks for, so a read far in
    // waits until it is ended. The mounted file; empty (with a failure) when it did not mount.
    std::string MountStalled(PacedSource& source) {
        source.HoldAfter(64 << 10);
        EXPECT_TRUE(source.Start());
        const std::vector<std::string> lines = Mount({"--open", source.Url("/held.bin")}, 1);
        if (lines.size() != 1) {
            ADD_FAILURE() << "korvo mount printed " << lines.size() << " lines";
            return {};
        }
        std::error_code error;
        EXPECT_TRUE(
            WaitUntil([&] { return std::filesystem::file_size(lines[0], error) == kSize; }, 30s));
        source.HoldAll(true);
        return lines[0];
    }

    // Starts `dd` reading `count` KiB at `skipKiB` of `path` into a file; its output path.
    std::string StartReader(ChildProcess& reader, const std::string& path, uint64_t skipKiB,
                            uint64_t countKiB) {
        const std::string out = MakeTempDir("dd") + "/out";
        EXPECT_TRUE(reader.Start("/usr/bin/dd",
                                 {"if=" + path, "of=" + out, "bs=1K", "iflag=skip_bytes",
                                  "skip=" + std::to_string(skipKiB << 10),
                                  "count=" + std::to_string(countKiB), "status=none"},
                                 {}, out + ".err"));
        return out;
    }

    std::string work_;
    std::string downloads_;
    std::string point_;
    ChildProcess mount_;
    std::string mountErr_;
};

TEST_F(MountedDownloads, ReadWhileTheyDownloadUnderTheNamesOfTheirSources) {
    PacedSource source(kSize, 16 << 10, 20);
    ASSERT_TRUE(source.Start());
    const std::string a = source.Url("/a/clip.bin");
    const std::string b = source.Url("/b/clip.bin");
    const std::vector<std::string> lines = Mount({"--open", a, "--open", b}, 2);
    ASSERT_EQ(lines.size(), 2u);
    // One name, two sources: the second takes the numbered form the download directory uses.
    EXPECT_EQ(lines[0], point_ + "/clip.bin");
    EXPECT_EQ(lines[1], point_ + "/clip(1).bin");
    const std::string body = BodyFile(source.Body());

    // A third one by its address, on first lookup.
    const std::string c = source.Url("/c/clip.bin");
    const std::string byUri = point_ + "/.by-uri/" + korvo::cli::PercentEncode(c);
    struct stat st {};
    ASSERT_EQ(::stat(byUri.c_str(), &st), 0) << std::strerror(errno);
    // A fourth one handed to the running mount by `korvo mount --open`.
    std::string printed;
    ASSERT_EQ(
        RunProgram({KORVO_PROGRAM, "mount", point_, "--open", source.Url("/d/clip.bin")}, &printed),
        0);
    EXPECT_EQ(printed, point_ + "/clip(3).bin\n");
    ASSERT_TRUE(WaitUntil([&] { return Names(point_).size() == 5; }, 30s));
    EXPECT_EQ(Names(point_), (std::vector<std::string>{".by-uri", "clip(1).bin", "clip(2).bin",
                                                       "clip(3).bin", "clip.bin"}));

    // Read while they download; each file is its source, byte for byte.
    EXPECT_LT(Count(lines[0], "valid"), static_cast<long long>(kSize));
    for (const std::string& path : {lines[0], lines[1], byUri}) {
        EXPECT_EQ(RunProgram({"/usr/bin/cmp", path, body}), 0) << path;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), kSize) << path;
        EXPECT_EQ(st.st_mode & 07777, 0444u) << path;
    }
    EXPECT_EQ(Attribute(lines[1], "user.korvo.uri"), b);
    EXPECT_EQ(Attribute(byUri, "user.korvo.uri"), c);

    // Read-only, whoever asks.
    const int fd = ::open(lines[0].c_str(), O_WRONLY);
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(errno == EROFS || errno == EACCES) << std::strerror(errno);

    // Finished: the bytes in use are the size, and a second read comes from the page cache.
    ASSERT_TRUE(WaitUntil(
        [&] { return ::stat(lines[0].c_str(), &st) == 0 && st.st_blocks * 512 >= st.st_size; },
        60s));
    EXPECT_EQ(RunProgram({"/usr/bin/cmp", lines[0], body}), 0);
}

TEST_F(MountedDownloads, FfprobeAndFfmpegSeekFarIntoAVideoInProgress) {
    const std::string dir = MakeTempDir("video");
    const std::string video = serve::MakeVideoIndexedAtTheEnd(dir);
    ASSERT_FALSE(video.empty());
    // All connections together at ~1/8 of the file a second: the file takes seconds.
    PacedSource source(video, 16 << 10, 2);
    source.CapTotal(video.size() / 8);
    ASSERT_TRUE(source.Start());
    const std::vector<std::string> lines =
        Mount({"--open", source.Url("/made%20by%20ffmpeg.mp4")}, 1);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& file = lines[0];
    EXPECT_EQ(file, point_ + "/made by ffmpeg.mp4");

    std::string probed;
    ASSERT_EQ(RunProgram({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                          "format=duration:stream=codec_name", "-of", "default=nw=1", file},
                         &probed),
              0);
    std::printf("ffprobe done with %lld of %zu bytes downloaded\n", Count(file, "valid"),
                video.size());
    EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed;
    EXPECT_NE(probed.find("duration=20.0"), std::string::npos) << probed;

    // One frame 17 s in: the bytes there (and the index at the end) are fetched first.
    const std::string frame = dir + "/frame.png";
    ASSERT_EQ(RunProgram({"/usr/bin/ffmpeg", "-v", "error", "-y", "-ss", "17", "-i", file,
                          "-frames:v", "1", frame}),
              0);
    std::printf("the seek done with %lld of %zu bytes downloaded\n", Count(file, "valid"),
                video.size());
    EXPECT_GT(std::filesystem::file_size(frame), 1000u);
}

TEST_F(MountedDownloads, ReadersAtTwoOffsetsAreEachServed) {
    // Slow at first: both readers wait at once, each a reader of its own.
    PacedSource source(kSize, 16 << 10, 200);
    ASSERT_TRUE(source.Start());
    const std::vector<std::string> lines = Mount({"--open", source.Url("/two.bin")}, 1);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& file = lines[0];
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::file_size(file) == kSize; }, 30s));
    ChildProcess head;
    ChildProcess middle;
    const uint64_t middleKiB = (kSize >> 10) / 2 + 64;
    const std::string headOut = StartReader(head, file, 512, 256);
    const std::string middleOut = StartReader(middle, file, middleKiB, 256);
    EXPECT_TRUE(
        WaitUntil([&] { return Count(file, "readers") == 2 && Count(file, "waiting") == 2; }, 30s))
        << "readers " << Count(file, "readers") << ", waiting " << Count(file, "waiting");
    source.SetPauseMs(1);
    EXPECT_EQ(head.Wait(60s), 0) << ReadFile(headOut + ".err");
    EXPECT_EQ(middle.Wait(60s), 0) << ReadFile(middleOut + ".err");
    EXPECT_EQ(ReadFile(headOut), source.Body().substr(512 << 10, 256 << 10));
    EXPECT_EQ(ReadFile(middleOut), source.Body().substr(middleKiB << 10, 256 << 10));
    EXPECT_TRUE(WaitUntil([&] { return Count(file, "readers") == 0; }, 10s));
}

TEST_F(MountedDownloads, AReaderKilledWhileItWaitsIsFreedAtOnce) {
    PacedSource source(kSize, 16 << 10, 5);
    const std::string file = MountStalled(source);
    ASSERT_FALSE(file.empty());
    for (int signal : {SIGKILL, SIGTERM, SIGINT}) {
        ChildProcess reader;
        StartReader(reader, file, (kSize >> 10) - 256, 64);
        ASSERT_TRUE(WaitUntil([&] { return Count(file, "waiting") == 1; }, 30s)) << signal;
        reader.Kill(signal);
        // The kernel waits for the mount's answer before the process can go: it goes at once
        // because the wait is ended, not when the bytes come.
        EXPECT_NE(reader.Wait(5s), -1) << "a reader killed by signal " << signal << " still waits";
        EXPECT_TRUE(WaitUntil(
            [&] { return Count(file, "waiting") == 0 && Count(file, "readers") == 0; }, 5s))
            << signal;
    }
    // The mount still answers, and the bytes there read.
    EXPECT_EQ(RunProgram({"/usr/bin/cmp", "-n", "65536", file, BodyFile(source.Body())}), 0);
}

TEST_F(MountedDownloads, UnmountEndsTheReadsThatWait) {
    PacedSource source(kSize, 16 << 10, 5);
    const std::string file = MountStalled(source);
    ASSERT_FALSE(file.empty());
    ChildProcess reader;
    const uint64_t skipKiB = (kSize >> 10) - 256;
    const std::string out = StartReader(reader, file, skipKiB, 64);
    ASSERT_TRUE(WaitUntil([&] { return Count(file, "waiting") == 1; }, 30s));

    ASSERT_EQ(RunProgram({KORVO_PROGRAM, "umount", point_}), 0);
    EXPECT_FALSE(Mounted(point_));
    // The read ended with an error, not with bytes that are not the file's.
    EXPECT_NE(reader.Wait(10s), 0);
    const std::string read = ReadFile(out);
    EXPECT_LT(read.size(), 64u << 10);
    EXPECT_EQ(read, source.Body().substr(skipKiB << 10, read.size()));
    EXPECT_EQ(mount_.Wait(10s), 0) << ReadFile(mountErr_);
    // Nothing is left to unmount.
    EXPECT_NE(RunProgram({KORVO_PROGRAM, "umount", point_}), 0);
}

TEST_F(MountedDownloads, AStoppedServiceEmptiesTheTreeUntilOneRunsAgain) {
    PacedSource source(kSize, 64 << 10, 0);
    ASSERT_TRUE(source.Start());
    const std::vector<std::string> lines = Mount({"--open", source.Url("/kept.bin")}, 1);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& file = lines[0];
    struct stat st {};
    ASSERT_TRUE(WaitUntil(
        [&] {
            return ::stat(file.c_str(), &st) == 0 && st.st_size > 0 &&
                   st.st_blocks * 512 >= st.st_size;
        },
        60s));
    ASSERT_EQ(RunProgram({KORVO_PROGRAM, "service", "stop"}), 0);
    EXPECT_TRUE(
        WaitUntil([&] { return Names(point_) == std::vector<std::string>{".by-uri"}; }, 10s))
        << Names(point_).size();
    // The kernel forgets the name it knew within a second.
    EXPECT_TRUE(WaitUntil([&] { return ::stat(file.c_str(), &st) != 0 && errno == ENOENT; }, 10s));

    // The service remembers its downloads: back under the same name.
    ASSERT_EQ(StartService(), 0);
    EXPECT_TRUE(WaitUntil([&] { return ::stat(file.c_str(), &st) == 0 && st.st_size > 0; }, 30s));
    EXPECT_EQ(RunProgram({"/usr/bin/cmp", file, BodyFile(source.Body())}), 0);
}

TEST_F(MountedDownloads, ADownloadFetchedAgainIsNotReadFromThePagesOfTheOldOne) {
    // Version a, read whole (the kernel keeps its pages), removed; then version b of the same
    // address, of the same size: the mount must read b.
    const std::string a = PatternBytes(kSize, 4);
    const std::string b = PatternBytes(kSize, 5);
    VersionedServer server({a, "\"a\"", "", 0});
    ASSERT_TRUE(server.Start());
    const std::string uri = server.Url("/again.bin");
    Mount({});
    const std::string file = point_ + "/again.bin";
    const auto fetchWhole = [&] {
        return RunProgram({KORVO_PROGRAM, "cat", uri}, nullptr, 120s) == 0 &&
               WaitUntil([&] { return std::filesystem::exists(file); }, 30s);
    };
    ASSERT_TRUE(fetchWhole());
    // Twice: the second open keeps the pages of the first.
    ASSERT_EQ(ReadFile(file), a);
    ASSERT_EQ(ReadFile(file), a);
    // Nothing looks the name up meanwhile: the kernel keeps what it knows of the file.
    ASSERT_EQ(RunProgram({KORVO_PROGRAM, "clear"}), 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::string listed;
            RunProgram({KORVO_PROGRAM, "ls"}, &listed);
            return listed.find("again.bin") == std::string::npos;
        },
        30s));

    server.Set({b, "\"b\"", "", 0});
    ASSERT_TRUE(fetchWhole());
    EXPECT_TRUE(ReadFile(file) == b) << "the mount read the old version's pages";
}

TEST_F(MountedDownloads, FailedAndForgottenDownloadsAnswerTheirErrors) {
    HttpFixtureServer missing(
        [](const FixtureRequest&) { return HttpFixtureServer::Status("HTTP/1.1 404 Not Found"); });
    ASSERT_TRUE(missing.Start());
    PacedSource slow(kSize, 16 << 10, 50);
    ASSERT_TRUE(slow.Start());
    Mount({});

    // A source that answers 404: opening its file fails with EIO, never reads as bytes.
    const std::string gone =
        point_ + "/.by-uri/" + korvo::cli::PercentEncode(missing.Url("/x.bin"));
    const int fd = ::open(gone.c_str(), O_RDONLY);
    const int error = errno;
    if (fd >= 0) {
        ::close(fd);
    }
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(error == EIO || error == ENOENT) << std::strerror(error);

    // A download removed (here by clearing the cache once its reader has gone) answers ENOENT at
    // the next open, never a download started anew.
    ChildProcess holder;
    ASSERT_TRUE(holder.Start(KORVO_PROGRAM, {"cat", slow.Url("/held.bin")}, "/dev/null",
                             MakeTempDir("cat") + "/err"));
    const std::string file = point_ + "/held.bin";
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(file); }, 30s));
    holder.Kill(SIGKILL);
    holder.Wait(kKilledExitBound);
    ASSERT_EQ(RunProgram({KORVO_PROGRAM, "clear"}), 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::vector<std::string> names = Names(point_);
            return std::find(names.begin(), names.end(), "held.bin") == names.end();
        },
        30s));
    const int held = ::open(file.c_str(), O_RDONLY);
    EXPECT_EQ(held, -1);
    EXPECT_EQ(errno, ENOENT) << std::strerror(errno);
    if (held >= 0) {
        ::close(held);
    }
    std::string listed;
    RunProgram({KORVO_PROGRAM, "ls"}, &listed);
    EXPECT_EQ(listed.find("held.bin"), std::string::npos) << listed;
}

} // namespace
} // namespace korvo::test::mount
