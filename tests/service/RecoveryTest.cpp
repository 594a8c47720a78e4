// Faults around a running service, with real processes: clients killed with kill -9, client
// tokens planted by others, a host killed mid-download and started again, a download directory
// that vanishes or turns read-only, and a stalled download whose rate readers watch. The host is
// service_host, which runs the service with the intervals each test sets.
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

namespace {

using namespace korvo::test;
using namespace std::chrono_literals;
namespace proto = PYRServiceProtocol;
using Clock = std::chrono::steady_clock;

long long Ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool Started(PYRResult r) {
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
TEST_F(Recovery, KilledClientLosesItsHoldsAndOnlyARemovalRetiresItsJob) {
    PacedSource source(256 * 1024, 64 * 1024, 0);
    ASSERT_TRUE(source.Start());
    ASSERT_TRUE(StartHost());
    const std::string urlA = source.Url() + "?a";
    const std::string urlB = source.Url() + "?b";
    const std::string dir = MakeTempDir("peers");
    ChildProcess peerA;
    ChildProcess peerB;
    ASSERT_TRUE(peerA.Start(SERVICE_PEER, {"open", urlA, dir + "/a"}));
    ASSERT_TRUE(peerB.Start(SERVICE_PEER, {"open", urlB, dir + "/b"}));
    ASSERT_TRUE(WaitUntil([&] { return Exists(dir + "/a") && Exists(dir + "/b"); }, 10s));
    EXPECT_TRUE(Started(std::stoi(ReadFile(dir + "/a"))));
    EXPECT_TRUE(Started(std::stoi(ReadFile(dir + "/b"))));
    DescriptorStore info;
    ASSERT_TRUE(WaitOpen(U(urlB), info));
    ASSERT_TRUE(WaitOpen(U(urlA), info));
    BlockReader blockA;
    ASSERT_TRUE(blockA.Open(info));
    blockA.SetFlags(kResumeFlagRemove);

    // Held by a live client: a removal request waits, through sweeps and liveness checks.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(proto::SendFileInfo(U(urlA), info), PYR_OK);

    peerA.Kill(9);
    peerB.Kill(9);
    const auto killed = Clock::now();
    EXPECT_EQ(peerA.Wait(5s), 128 + 9);
    EXPECT_EQ(peerB.Wait(5s), 128 + 9);
    ASSERT_TRUE(
        WaitUntil([&] { return proto::SendFileInfo(U(urlA), info) == PYR_INVALID_DDI; }, 5s));
    const long long dropped = Ms(Clock::now() - killed);
    std::printf("holds dropped and job retired %lld ms after the kill\n", dropped);
    EXPECT_LT(dropped, 2000);
    // No removal asked: the job outlives its client (until eviction or clear cache).
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(proto::SendFileInfo(U(urlB), info), PYR_OK);
}

// A "client token" that is not this user's own live token pins nothing: a file of another user,
// one that others may write, a FIFO, a link to a live token. The service drops the holds made in
// its name like those of a dead client, and leaves the planted object alone.
TEST_F(Recovery, PlantedClientTokensPinNothing) {
    PacedSource source(64 * 1024, 64 * 1024, 0);
    ASSERT_TRUE(source.Start());
    ASSERT_TRUE(StartHost());
    const std::string& own = KorvoOS::ClientToken::ForThisProcess().Name();
    ASSERT_FALSE(own.empty());
    std::vector<int> held; // lock holders, closed at the end

    // The foreign file is made by another user in a directory open to all, then moved in.
    char dropTemplate[] = "/tmp/korvo-drop-XXXXXX";
    ASSERT_NE(::mkdtemp(dropTemplate), nullptr);
    const std::string drop = dropTemplate;
    ASSERT_EQ(::chmod(drop.c_str(), 01777), 0);
    auto plantForeign = [&](const std::string& path) {
        const int rc = RunUnprivileged([&] {
            const int fd = ::open((drop + "/token").c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
            return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
        });
        return rc == 0 && std::rename((drop + "/token").c_str(), path.c_str()) == 0;
    };
    auto holdFile = [&](const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            return false;
        }
        held.push_back(fd);
        return true;
    };
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<bool(const std::string&)> plant;
    } cases[] = {
        {"a file of another user, held", true,
         [&](const std::string& path) { return plantForeign(path) && holdFile(path); }},
        {"a file others may write, held", false,
         [&](const std::string& path) {
             const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
             return fd >= 0 && ::fchmod(fd, 0666) == 0 && ::close(fd) == 0 && holdFile(path);
         }},
        {"a FIFO", false,
         [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }},
        {"a link to a live token", false,
         [&](const std::string& path) {
             return ::symlink(KorvoOS::SharedObjectPath(own).c_str(), path.c_str()) == 0;
         }},
    };
    unsigned n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        if (c.needsRoot && ::geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.what);
            continue;
        }
        // A name of the token form whose number is no process id.
        const std::string name = KorvoOS::ClientToken::NameForProcess(0x7ff00000u + n);
        const std::string path = KorvoOS::SharedObjectPath(name);
        ASSERT_FALSE(path.empty());
        ASSERT_TRUE(c.plant(path));
        const std::string url = source.Url() + "?planted" + std::to_string(n);
        DescriptorStore request;
        DescriptorStore answer;
        request.Set(proto::kParams, "uri", url);
        request.Set(proto::kParams, "pid", name);
        ASSERT_TRUE(Started(PYRService::SendCommand(proto::kOpen, request, answer)));
        DescriptorStore info;
        ASSERT_TRUE(WaitOpen(U(url), info));
        BlockReader block;
        ASSERT_TRUE(block.Open(info));
        block.SetFlags(kResumeFlagRemove);
        EXPECT_TRUE(
            WaitUntil([&] { return proto::SendFileInfo(U(url), info) == PYR_INVALID_DDI; }, 3s));
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << "the planted object was deleted";
        ::unlink(path.c_str());
    }
    for (int fd : held) {
        ::close(fd);
    }
    std::filesystem::remove_all(drop);
    EXPECT_EQ(PYRServiceIsRunning(), 1);
}

// Between chunks the service keeps the block current: a download that stalls shows a rate that
// falls as time passes, not the last figure frozen.
TEST_F(Recovery, AStalledDownloadsRateAgesInItsBlock) {
    const uint64_t size = 4u << 20;
    PacedSource source(size, 32 * 1024, 20);
    // Every answer stalls after 256 KiB (about 0.16 s): 256 KiB on each of the download's
    // connections, then nothing.
    source.HoldAfter(256 << 10);
    ASSERT_TRUE(source.Start());
    ASSERT_TRUE(StartHost());
    const std::u16string uri = U(source.Url());
    ASSERT_TRUE(Started(proto::SendOpen(uri, u"", u"", false)));
    DescriptorStore info;
    ASSERT_TRUE(WaitOpen(uri, info));
    BlockReader block;
    ASSERT_TRUE(block.Open(info));
    ASSERT_TRUE(WaitUntil([&] { return block.ValidBytes() > 0; }, 10s));
    const auto firstData = Clock::now();
    // Data stops: the answers under way stall, any new one at once.
    ASSERT_TRUE(WaitUntil([&] { return block.ValidBytes() >= 200u * 1024; }, 10s));
    source.HoldAll(true);
    std::this_thread::sleep_until(firstData + 1800ms);
    const uint64_t valid = block.ValidBytes();
    const uint64_t early = block.Rate();
    std::this_thread::sleep_for(1000ms);
    const uint64_t late = block.Rate();
    EXPECT_EQ(block.ValidBytes(), valid) << "data still arrived";
    EXPECT_LT(valid, size);
    EXPECT_GT(early, 0u);
    EXPECT_LT(late, early);
}

// A host killed with kill -9 while downloading: a new host starts at once, and the download, opened
// again, goes on from the descriptor the dead host saved: the server sends less than the file. A
// host killed in between, before it saved anything, changes nothing.
TEST_F(Recovery, HostKilledMidDownloadResumesFromItsSavedDescriptor) {
    const uint64_t size = 8u << 20;
    // 32 KiB per 40 ms on each of the plug-in's four connections: about 2.6 s for the whole file,
    // so that the kill comes while a good part is still missing.
    PacedSource source(size, 32 * 1024, 40);
    ASSERT_TRUE(source.Start());
    const HostTimings timings{.saveMs = 200, .sweepMs = 200, .idleMs = 30000};
    ASSERT_TRUE(StartHost(timings));
    const std::u16string uri = U(source.Url());
    ASSERT_TRUE(Started(proto::SendOpen(uri, u"", u"", false)));
    DescriptorStore info;
    ASSERT_TRUE(WaitOpen(uri, info, 1));
    // A save that claims at least half of the file.
    uint64_t saved = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            DescriptorStore settings, descriptor;
            if (settings.Load(work_ + "/settings.ddi") != PYR_OK ||
                !settings.HasSection("fileMap") || settings.All().at("fileMap").empty() ||
                descriptor.Load(settings.All().at("fileMap").begin()->first.substr(7)) != PYR_OK) {
                return false;
            }
            saved = descriptor.GetU64("ddi-1.0", "validBytes");
            return saved >= size / 2;
        },
        20s));
    host_.Kill(9);
    ASSERT_EQ(host_.Wait(kKilledExitBound), 128 + 9);
    ASSERT_LT(saved, size) << "the download ended before the kill";
    std::this_thread::sleep_for(50ms); // the dead host's connection is gone
    const uint64_t sentBefore = source.BytesSent();

    // A host that loads the settings and is killed before its own first save: the descriptors
    // it read must still be there for the next one.
    ASSERT_TRUE(StartHost({.saveMs = 60000, .sweepMs = 200, .idleMs = 30000}));
    std::this_thread::sleep_for(300ms);
    host_.Kill(9);
    ASSERT_EQ(host_.Wait(kKilledExitBound), 128 + 9);

    source.SetPauseMs(2);
    const auto restart = Clock::now();
    ASSERT_TRUE(StartHost(timings));
    std::printf("new host running %lld ms after the kill\n", Ms(Clock::now() - restart));
    ASSERT_TRUE(Started(proto::SendOpen(uri, u"", u"", false)));
    ASSERT_TRUE(WaitOpen(uri, info, size, 30s));
    const std::string out = info.GetText("file", "out_filename");
    ASSERT_TRUE(WaitUntil([&] { return Exists(out); }, 10s));
    EXPECT_TRUE(ReadFile(out) == source.Body());

    const uint64_t sent = source.BytesSent() - sentBefore;
    const std::vector<uint64_t> starts = source.RangeStarts();
    std::printf("saved %llu of %llu bytes; the second run took %llu bytes in %zu request(s)\n",
                static_cast<unsigned long long>(saved), static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(sent), starts.size());
    EXPECT_LT(sent, size);
    ASSERT_FALSE(starts.empty());
    // Beyond each connection's opening request (64 KiB at 0) it asked for what was missing where
    // it lies, not for the file from its start. (The dead host may have had nearly everything in
    // its chunk map by the kill: then the openings are all there is.)
    if (sent > size / 8) {
        EXPECT_GE(*std::max_element(starts.begin(), starts.end()), size / 4);
    }
    EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
}

// Makes a directory refuse new entries (names created, removed or renamed): its mode for an
// ordinary user; the immutable attribute for root, whom modes do not stop. Undone on destruction.
class ReadOnlyDirectory {
public:
    explicit ReadOnlyDirectory(const std::string& path) : path_(path) {
        if (::geteuid() != 0) {
            done_ = ::chmod(path.c_str(), 0555) == 0;
            return;
        }
        fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        done_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
                (flags |= FS_IMMUTABLE_FL, ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
    }
    ~ReadOnlyDirectory() {
        if (fd_ >= 0) {
            int flags = 0;
            if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
            }
            ::close(fd_);
        } else {
            ::chmod(path_.c_str(), 0700);
        }
    }
    bool Done() const { return done_; }

private:
    std::string path_;
    int fd_ = -1;
    bool done_ = false;
};

// The download directory vanishes, or stops taking new files, under a running host: the host
// keeps answering and stops normally; a new download makes the vanished directory again, and in a
// directory that takes no files it fails with a code; saves and sweeps go on quietly meanwhile.
TEST_F(Recovery, DownloadDirectoryVanishesOrTurnsReadOnly) {
    const uint64_t size = 2u << 20;
    for (const bool vanish : {true, false}) {
        SCOPED_TRACE(vanish ? "vanishes" : "read-only");
        downloads_ = MakeTempDir("dl");
        PacedSource source(size, 32 * 1024, 10);
        ASSERT_TRUE(source.Start());
        ASSERT_TRUE(StartHost({.saveMs = 200, .sweepMs = 200, .idleMs = 30000}));
        const std::u16string running = U(source.Url() + "?running");
        ASSERT_TRUE(Started(proto::SendOpen(running, u"", u"", false)));
        DescriptorStore info;
        ASSERT_TRUE(WaitOpen(running, info, 1));
        std::unique_ptr<ReadOnlyDirectory> readOnly;
        if (vanish) {
            std::filesystem::remove_all(downloads_);
        } else {
            readOnly = std::make_unique<ReadOnlyDirectory>(downloads_);
            if (!readOnly->Done()) {
                std::printf("cannot make a directory read-only here: case skipped\n");
                readOnly.reset();
                ASSERT_EQ(PYRServiceStop(), PYR_OK);
                ASSERT_EQ(host_.Wait(10s), 0);
                continue;
            }
        }
        const std::u16string fresh = U(source.Url() + "?fresh");
        const PYRResult opened = proto::SendOpen(fresh, u"", u"", false);
        PYRResult status = opened;
        if (Started(opened)) {
            ASSERT_TRUE(WaitUntil(
                [&] {
                    status = proto::SendFileInfo(fresh, info);
                    return status != PYR_WOULD_BLOCK;
                },
                10s));
        }
        std::printf("new download: open %d, then %d\n", opened, status);
        if (vanish) {
            EXPECT_EQ(status, PYR_OK);
            EXPECT_TRUE(Exists(downloads_));
        } else {
            EXPECT_NE(status, PYR_OK) << "a download started in a directory that takes no files";
        }
        // Several saves and sweeps later the host still answers every kind of command.
        std::this_thread::sleep_for(1000ms);
        const PYRResult runningStatus = proto::SendFileInfo(running, info);
        std::printf("running download: %d\n", runningStatus);
        EXPECT_NE(runningStatus, PYR_WOULD_BLOCK);
        std::vector<std::u16string> uris;
        EXPECT_EQ(proto::SendFileList(uris), PYR_OK);
        uint64_t max = 0;
        uint64_t cur = 0;
        EXPECT_EQ(proto::SendGetCacheConfig(U(downloads_), &max, &cur), PYR_OK);
        EXPECT_EQ(proto::SendPause(running, true), runningStatus);
        EXPECT_EQ(PYRServiceIsRunning(), 1);
        EXPECT_EQ(PYRServiceStop(), PYR_OK);
        EXPECT_EQ(host_.Wait(10s), 0);
    }
}

} // namespace

namespace {

size_t FilesWithExtension(const std::string& dir, const std::string& extension) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        n += e.path().extension() == extension;
    }
    return n;
}

} // namespace

// Downloads that failed and that nobody holds leave the service: not listed, not saved, nothing
// of theirs left on disk, and a restart does not bring them back.
TEST_F(Recovery, FailedDownloadsWithoutClientsLeave) {
    HttpFixtureServer missing; // every address answers 404
    missing.SetHandler(
        [](const FixtureRequest&) { return HttpFixtureServer::Status("HTTP/1.1 404 Not Found"); });
    ASSERT_TRUE(missing.Start());
    const HostTimings timings{.saveMs = 200, .sweepMs = 200, .idleMs = 30000};
    ASSERT_TRUE(StartHost(timings));
    std::vector<std::u16string> uris;
    for (int i = 0; i < 4; ++i) {
        uris.push_back(U(missing.Url("/gone" + std::to_string(i) + ".bin")));
        ASSERT_TRUE(Started(proto::SendOpen(uris.back(), u"", u"", false)));
    }
    DescriptorStore info;
    for (const std::u16string& uri : uris) {
        ASSERT_TRUE(WaitUntil(
            [&] {
                const PYRResult r = proto::SendFileInfo(uri, info);
                return r != PYR_OK && r != PYR_WOULD_BLOCK;
            },
            10s));
        EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
    }
    for (const std::u16string& uri : uris) {
        EXPECT_TRUE(
            WaitUntil([&] { return proto::SendFileInfo(uri, info) == PYR_INVALID_DDI; }, 5s))
            << "a failed job without clients stays";
    }
    ASSERT_EQ(PYRServiceStop(), PYR_OK);
    ASSERT_EQ(host_.Wait(10s), 0);
    ASSERT_TRUE(StartHost(timings));
    std::vector<std::u16string> listed;
    ASSERT_EQ(proto::SendFileList(listed), PYR_OK);
    EXPECT_TRUE(listed.empty()) << listed.size() << " failed downloads came back";
    EXPECT_EQ(FilesWithExtension(downloads_, ".ddi"), 0u);
    EXPECT_EQ(FilesWithExtension(downloads_, ".ddp"), 0u);
}

// A host killed right after a download began, long before its periodic save: the download was
// saved when it was published, so the next host resumes the same files instead of leaving them
// behind and starting a second set.
TEST_F(Recovery, HostKilledBeforeItsFirstSaveLeavesNoOrphans) {
    const uint64_t size = 4u << 20;
    PacedSource source(size, 32 * 1024, 10);
    ASSERT_TRUE(source.Start());
    const HostTimings slowSave{.saveMs = 60000, .sweepMs = 200, .idleMs = 30000};
    const std::u16string uri = U(source.Url());
    DescriptorStore info;
    for (int crash = 0; crash < 3; ++crash) {
        ASSERT_TRUE(StartHost(slowSave));
        ASSERT_TRUE(Started(proto::SendOpen(uri, u"", u"", false)));
        ASSERT_TRUE(WaitOpen(uri, info, 1));
        // Saved once published, not at the next periodic save a minute later.
        EXPECT_TRUE(WaitUntil(
            [&] {
                DescriptorStore settings;
                return settings.Load(work_ + "/settings.ddi") == PYR_OK &&
                       settings.HasSection("fileMap");
            },
            5s))
            << "not saved at publication";
        host_.Kill(9);
        ASSERT_EQ(host_.Wait(kKilledExitBound), 128 + 9);
        EXPECT_EQ(FilesWithExtension(downloads_, ".ddp"), 1u) << "after crash " << crash;
        EXPECT_EQ(FilesWithExtension(downloads_, ".ddr"), 1u) << "after crash " << crash;
    }
    source.SetPauseMs(0);
    ASSERT_TRUE(StartHost(slowSave));
    ASSERT_TRUE(Started(proto::SendOpen(uri, u"", u"", false)));
    ASSERT_TRUE(WaitOpen(uri, info, size, 30s));
    const std::string out = info.GetText("file", "out_filename");
    ASSERT_TRUE(WaitUntil([&] { return Exists(out); }, 10s));
    EXPECT_TRUE(ReadFile(out) == source.Body());
    EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
    EXPECT_EQ(FilesWithExtension(downloads_, ".ddp"), 0u);
}

// A host killed while a download opens (its payload made, nothing saved that names it): the next
// host reclaims that payload and says so in its log, and leaves the user's own ".ddp"/".ddr" files
// in the download directory, which no record names either, as they are.
TEST_F(Recovery, ARestartReclaimsOnlyTheFilesItsDownloadsMade) {
    PacedSource source(64 * 1024, 64 * 1024, 0);
    source.HoldAll(true); // no answer: the download stays opening
    ASSERT_TRUE(source.Start());
    struct UserFile {
        std::string name, contents, id;
    } users[] = {{"mine.ddp", "the user's payload-like file", ""},
                 {"file.bin(1).ddp", "a name a download could take", ""},
                 {"mine.ddr", "the user's bitmap-like file", ""}};
    for (UserFile& u : users) {
        WriteFile(downloads_ + "/" + u.name, u.contents);
        struct stat st {};
        ASSERT_EQ(::stat((downloads_ + "/" + u.name).c_str(), &st), 0);
        u.id = std::to_string(st.st_ino);
    }
    ASSERT_TRUE(StartHost());
    ASSERT_TRUE(Started(proto::SendOpen(U(source.Url()), u"", u"", false)));
    const std::string payload = downloads_ + "/file.bin.ddp";
    // The payload exists, and the service has recorded it as its own.
    ASSERT_TRUE(WaitUntil(
        [&] {
            struct stat st {};
            return ::stat(payload.c_str(), &st) == 0 && Exists(work_ + "/companions.ids") &&
                   !ReadFile(work_ + "/companions.ids").empty();
        },
        10s));
    host_.Kill(9);
    ASSERT_EQ(host_.Wait(kKilledExitBound), 128 + 9);
    ASSERT_TRUE(Exists(payload));

    const std::string log = work_ + "/host.log";
    ASSERT_TRUE(host_.Start(SERVICE_HOST, HostArgs(work_, downloads_), {}, log));
    ASSERT_TRUE(WaitUntil([] { return PYRServiceIsRunning() == 1; }, 5s));
    ASSERT_TRUE(WaitUntil([&] { return !Exists(payload); }, 10s));
    EXPECT_NE(ReadFile(log).find("reclaimed " + payload + ":"), std::string::npos) << ReadFile(log);
    for (const UserFile& u : users) {
        const std::string path = downloads_ + "/" + u.name;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << u.name;
        EXPECT_EQ(std::to_string(st.st_ino), u.id) << u.name;
        EXPECT_EQ(ReadFile(path), u.contents) << u.name;
        EXPECT_EQ(ReadFile(log).find(u.name), std::string::npos) << u.name;
    }
}

// Running downloads without clients are evicted under the directory of their own output: a limit
// on the download directory leaves a download saved elsewhere alone, and a limit on that other
// directory evicts it.
TEST_F(Recovery, JobEvictionCountsEachDownloadInItsOwnDirectory) {
    const uint64_t size = 40000;
    PacedSource source(size, 64 * 1024, 0);
    ASSERT_TRUE(source.Start());
    ASSERT_TRUE(StartHost({.saveMs = 60000, .sweepMs = 200, .idleMs = 30000}));
    const std::string other = MakeTempDir("other");
    const std::u16string here = U(source.Url() + "?here");
    const std::u16string there = U(source.Url() + "?there");
    ASSERT_TRUE(Started(proto::SendOpen(here, u"here.bin", u"", false)));
    ASSERT_TRUE(Started(proto::SendOpen(there, u"there.bin", U(other), false)));
    DescriptorStore info;
    ASSERT_TRUE(WaitOpen(here, info, size));
    const std::string hereOut = info.GetText("file", "out_filename");
    ASSERT_TRUE(WaitOpen(there, info, size));
    const std::string thereOut = info.GetText("file", "out_filename");
    ASSERT_TRUE(WaitUntil([&] { return Exists(hereOut) && Exists(thereOut); }, 10s));
    EXPECT_EQ(proto::SendRelease(here), PYR_OK);
    EXPECT_EQ(proto::SendRelease(there), PYR_OK);

    ASSERT_EQ(proto::SendSetCacheConfig(U(downloads_), 10000), PYR_OK);
    EXPECT_TRUE(WaitUntil([&] { return proto::SendFileInfo(here, info) == PYR_INVALID_DDI; }, 5s));
    std::this_thread::sleep_for(600ms); // a few more sweeps
    EXPECT_EQ(proto::SendFileInfo(there, info), PYR_OK) << "evicted under another directory";
    EXPECT_TRUE(Exists(thereOut));

    ASSERT_EQ(proto::SendSetCacheConfig(U(other), 10000), PYR_OK);
    EXPECT_TRUE(WaitUntil([&] { return proto::SendFileInfo(there, info) == PYR_INVALID_DDI; }, 5s))
        << "not evicted under its own directory";
    EXPECT_TRUE(WaitUntil([&] { return !Exists(thereOut); }, 5s));
}

// A file list names a download; a clear removes it before the list's reader opens the entry. That
// reader attaches only to a download the service knows, so the download stays removed instead of
// being fetched again and listed for good.
TEST_F(Recovery, AListingNeverBringsBackAClearedDownload) {
    const uint64_t size = 40000;
    PacedSource source(size, 64 * 1024, 0);
    ASSERT_TRUE(source.Start());
    ASSERT_TRUE(StartHost({.saveMs = 60000, .sweepMs = 100, .idleMs = 30000}));
    const std::u16string uri = U(source.Url());
    ASSERT_TRUE(Started(proto::SendOpen(uri, u"", u"", false)));
    DescriptorStore info;
    ASSERT_TRUE(WaitOpen(uri, info, size));
    EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
    std::vector<std::u16string> listed;
    ASSERT_EQ(proto::SendFileList(listed), PYR_OK);
    ASSERT_EQ(listed, std::vector<std::u16string>{uri});

    ASSERT_EQ(proto::SendClearCache(), PYR_OK);
    ASSERT_TRUE(
        WaitUntil([&] { return proto::SendFileList(listed) == PYR_OK && listed.empty(); }, 10s));
    EXPECT_EQ(proto::SendOpen(uri, u"", u"", false, {}, true), PYR_INVALID_PARAM);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(proto::SendFileList(listed), PYR_OK);
    EXPECT_TRUE(listed.empty());
}

// A download saved with an output directory of its own is tracked and cleared the same way before
// and after a restart: listed, counted in that directory, and its files deleted by a clear.
TEST_F(Recovery, ClearingAfterARestartDeletesADownloadSavedElsewhere) {
    const uint64_t size = 40000;
    PacedSource source(size, 64 * 1024, 0);
    ASSERT_TRUE(source.Start());
    const HostTimings timings{.saveMs = 60000, .sweepMs = 200, .idleMs = 30000};
    ASSERT_TRUE(StartHost(timings));
    const std::string other = MakeTempDir("other");
    const std::u16string uri = U(source.Url());
    ASSERT_TRUE(Started(proto::SendOpen(uri, u"kept.bin", U(other), false)));
    DescriptorStore info;
    ASSERT_TRUE(WaitOpen(uri, info, size));
    const std::string out = info.GetText("file", "out_filename");
    ASSERT_TRUE(WaitUntil([&] { return Exists(out); }, 10s));
    EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
    ASSERT_EQ(PYRServiceStop(), PYR_OK);
    ASSERT_EQ(host_.Wait(10s), 0);

    ASSERT_TRUE(StartHost(timings));
    std::vector<std::u16string> listed;
    ASSERT_EQ(proto::SendFileList(listed), PYR_OK);
    EXPECT_EQ(listed, std::vector<std::u16string>{uri});
    uint64_t maximum = 0, current = 0;
    ASSERT_EQ(proto::SendGetCacheConfig(U(other), &maximum, &current), PYR_OK);
    EXPECT_EQ(current, size);
    ASSERT_EQ(proto::SendClearCache(), PYR_OK);
    EXPECT_TRUE(WaitUntil([&] { return !Exists(out); }, 5s)) << "the output outlived the clear";
    // The housekeeping thread deletes the download's files one after the other.
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::is_empty(other); }, 5s));
    ASSERT_EQ(proto::SendGetCacheConfig(U(other), &maximum, &current), PYR_OK);
    EXPECT_EQ(current, 0u);
}

namespace {

// The source goes away part way through (every request is cut off): the download fails, and once
// its client lets go the service keeps what it fetched: listed, and saved with a ".ddr" that claims
// only chunks its payload holds, across a restart. Opened again once the source is back, it
// fetches only the rest.
TEST_F(Recovery, AnOutageCostsOnlyWhatWasMissing) {
    const uint64_t size = 8u << 20;
    PacedSource source(size, 32 * 1024, 20);
    ASSERT_TRUE(source.Start());
    const HostTimings timings{.saveMs = 60000, .sweepMs = 200, .idleMs = 30000};
    ASSERT_TRUE(StartHost(timings));
    const std::u16string uri = U(source.Url());
    ASSERT_TRUE(Started(proto::SendOpen(uri, u"", u"", false)));
    DescriptorStore info;
    ASSERT_TRUE(WaitOpen(uri, info, size * 2 / 5, 30s));
    source.SetOutage(true);
    PYRResult failed = PYR_OK;
    ASSERT_TRUE(WaitUntil(
        [&] {
            failed = proto::SendFileInfo(uri, info);
            return failed != PYR_OK && failed != PYR_WOULD_BLOCK;
        },
        60s))
        << "the download did not fail";
    EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
    EXPECT_TRUE(WaitUntil([&] { return proto::SendFileInfo(uri, info) == PYR_INVALID_DDI; }, 10s))
        << "still a job";
    std::vector<std::u16string> listed;
    ASSERT_EQ(proto::SendFileList(listed), PYR_OK);
    EXPECT_EQ(listed, std::vector<std::u16string>{uri});
    uint64_t maximum = 0, current = 0; // counted once in its directory, as an idle download
    ASSERT_EQ(proto::SendGetCacheConfig(U(downloads_), &maximum, &current), PYR_OK);
    EXPECT_EQ(current, size);
    ASSERT_EQ(PYRServiceStop(), PYR_OK);
    ASSERT_EQ(host_.Wait(10s), 0);

    DescriptorStore settings, descriptor;
    ASSERT_EQ(settings.Load(work_ + "/settings.ddi"), PYR_OK);
    ASSERT_TRUE(settings.HasSection("fileMap"));
    ASSERT_EQ(settings.All().at("fileMap").size(), 1u);
    ASSERT_EQ(descriptor.Load(settings.All().at("fileMap").begin()->first.substr(7)), PYR_OK);
    const uint64_t kept = descriptor.GetU64("ddi-1.0", "validBytes");
    EXPECT_GE(kept, size * 2 / 5);
    EXPECT_LT(kept, size);
    const ChunkLayout layout{size, descriptor.GetU64("ddi-1.0", "chunkSize")};
    ASSERT_TRUE(layout.Valid());
    const std::string ddr = ReadFile(descriptor.GetText("ddi-1.0", "ddr_filename"));
    const std::string ddp = ReadFile(descriptor.GetText("ddi-1.0", "ddp_filename"));
    ASSERT_EQ(ddr.size(), layout.BitmapBytes());
    uint64_t claimed = 0;
    for (uint64_t i = 0; i < layout.ChunkCount(); ++i) {
        if (!ChunkLayout::BitSet(reinterpret_cast<const uint8_t*>(ddr.data()), i)) {
            continue;
        }
        const uint64_t begin = layout.ChunkBegin(i), length = layout.ChunkLength(i);
        ASSERT_GE(ddp.size(), begin + length) << "chunk " << i;
        ASSERT_TRUE(ddp.compare(begin, length, source.Body(), begin, length) == 0) << "chunk " << i;
        claimed += length;
    }
    EXPECT_EQ(claimed, kept);

    source.SetOutage(false);
    source.SetPauseMs(0);
    std::this_thread::sleep_for(50ms); // answers still going to the first host's connections end
    const uint64_t sentBefore = source.BytesSent();
    source.ForgetRequests();
    ASSERT_TRUE(StartHost(timings));
    ASSERT_TRUE(Started(proto::SendOpen(uri, u"", u"", false)));
    ASSERT_TRUE(WaitOpen(uri, info, size, 30s));
    const std::string out = info.GetText("file", "out_filename");
    ASSERT_TRUE(WaitUntil([&] { return Exists(out); }, 10s));
    EXPECT_TRUE(ReadFile(out) == source.Body());
    const uint64_t sent = source.BytesSent() - sentBefore;
    std::printf("kept %llu of %llu bytes through the outage; the resume took %llu bytes\n",
                static_cast<unsigned long long>(kept), static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(sent));
    // The rest, with the answers' headers and the connections' read-ahead past a run's end (up
    // to 64 KiB a run of 1 MiB): nothing kept is fetched again.
    EXPECT_LT(sent, size - kept + (size - kept) / 8 + 16 * 1024);
    EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
}

// A download fails part way (its source serves the first answer, then refuses everything with
// 404) and is opened again the moment its client let go, before any sweep: once the source serves
// again, the new job fetches only what the failed one had not, never the part it kept.
TEST_F(Recovery, ReopenedRightAfterItFailedADownloadFetchesOnlyTheRest) {
    const std::string body = PatternBytes(4u << 20, 7);
    std::atomic<bool> refusing{true};
    HttpFixtureServer source([&](const FixtureRequest& request) {
        if (request.index != 0 && refusing.load()) {
            return HttpFixtureServer::Status("HTTP/1.1 404 Not Found");
        }
        FixtureReply paced;
        for (FixtureAction& a : HttpFixtureServer::ServeResource(request, body)) {
            if (a.kind != FixtureAction::Send || request.index != 0) {
                paced.push_back(std::move(a));
                continue;
            }
            for (size_t at = 0; at < a.data.size(); at += 16384) {
                paced.push_back(FixtureAction::Bytes(a.data.substr(at, 16384)));
                paced.push_back(FixtureAction::Pause(20));
            }
        }
        return paced;
    });
    ASSERT_TRUE(source.Start());
    ASSERT_TRUE(StartHost({.saveMs = 60000, .sweepMs = 60000, .idleMs = 120000}));
    const std::u16string uri = U(source.Url("/cut.bin"));
    ASSERT_TRUE(Started(proto::SendOpen(uri, u"", u"", false)));
    DescriptorStore info;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const PYRResult r = proto::SendFileInfo(uri, info);
            return r != PYR_OK && r != PYR_WOULD_BLOCK;
        },
        30s))
        << "the download did not fail";
    const size_t before = source.RequestCount();
    refusing.store(false);
    EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
    ASSERT_TRUE(Started(proto::SendOpen(uri, u"", u"", false)));
    ASSERT_TRUE(WaitOpen(uri, info, body.size(), 30s));
    const std::string out = info.GetText("file", "out_filename");
    ASSERT_TRUE(WaitUntil([&] { return Exists(out); }, 10s));
    EXPECT_TRUE(ReadFile(out) == body);
    const std::vector<FixtureRequest> requests = source.Requests();
    ASSERT_GT(requests.size(), before);
    for (size_t i = before; i < requests.size(); ++i) {
        EXPECT_TRUE(requests[i].hasRange && requests[i].rangeFirst >= 16384)
            << "fetched again from " << requests[i].rangeFirst;
    }
    EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
}

// Downloads removed before they finished, with their output asked to go too, beside a file of the
// user's under their output name (the finished file would have taken a numbered name): by the
// reader's removal, and by a clear. Their own files go; the user's file stays as it was.
TEST_F(Recovery, RemovingAnUnfinishedDownloadLeavesTheUsersFileOfItsName) {
    PacedSource source(8u << 20, 32 * 1024, 40);
    ASSERT_TRUE(source.Start());
    ASSERT_TRUE(StartHost({.saveMs = 60000, .sweepMs = 200, .idleMs = 30000}));
    const std::string dir = MakeTempDir("user");
    const std::u16string uri = U(source.Url());
    for (const bool clear : {false, true}) {
        const std::string name = clear ? "cleared.bin" : "removed.bin";
        SCOPED_TRACE(name);
        WriteFile(dir + "/" + name, "the user's own");
        PYRFileHandle h = nullptr;
        const PYRResult r =
            PYRFileOpenURIEx(uri.c_str(), U(name).c_str(), U(dir).c_str(), nullptr, &h,
                             PYR_OPEN_NONBLOCKING | PYR_OPEN_NO_SERVICE_START);
        ASSERT_TRUE(Started(r)) << r;
        PYRFileInfo fileInfo{};
        ASSERT_TRUE(WaitUntil(
            [&] {
                return PYRFileCheck(h) == PYR_OK && PYRFileGetInfo(h, &fileInfo) == PYR_OK &&
                       fileInfo.validBytes != 0;
            },
            20s));
        ASSERT_LT(fileInfo.validBytes, fileInfo.totalSize);
        ASSERT_TRUE(Exists(dir + "/" + name + ".ddp"));
        if (clear) {
            EXPECT_EQ(PYRFileClose(h), PYR_OK); // left with the service, then cleared
            EXPECT_EQ(proto::SendClearCache(), PYR_OK);
        } else {
            EXPECT_EQ(PYRFileRemove(h, 1, 1), PYR_OK);
            EXPECT_EQ(PYRFileClose(h), PYR_OK);
        }
        DescriptorStore info;
        EXPECT_TRUE(WaitUntil(
            [&] {
                return proto::SendFileInfo(uri, info) == PYR_INVALID_DDI &&
                       !Exists(dir + "/" + name + ".ddp") && !Exists(dir + "/" + name + ".ddr");
            },
            10s));
        EXPECT_EQ(ReadFile(dir + "/" + name), "the user's own");
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              2); // nothing else of the downloads' is left there
}

} // namespace
