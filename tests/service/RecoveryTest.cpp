// Faults around a running service, with real processes: clients killed with kill -9, client
// tokens planted by others, a host killed mid-download and started again, a download directory
// that vanishes or turns read-only, and a stalled download whose rate readers watch. The host is
// service_host, which runs the service with the intervals each test sets.
#include "RecoveryFixture.h"

using namespace recovery_test;

namespace {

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
