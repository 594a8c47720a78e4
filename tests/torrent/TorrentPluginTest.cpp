// The "libtorrent-rb" plug-in end to end: a real service host (service_host, with a short save
// interval) loads the plug-in from its plug-in directory, readers use the exported file
// functions, and a libtorrent seeder in another process serves the swarm on 127.0.0.1.
#include "CorruptingProxy.h"
#include "KorvoDownloadManager.h"
#include "Swarm.h"
#include "common/ServiceHostTest.h"
#include "common/TestSupport.h"
#include "service/PYRServiceProtocol.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using korvo::test::ClosedPort;
using korvo::test::MakeTempDir;
using korvo::test::ReadFile;
using korvo::test::Seeder;
using korvo::test::Tracker;
using korvo::test::WaitUntil;
using korvo::test::WriteFile;
using namespace std::chrono_literals;

// The plug-in's own error codes.
constexpr int32_t kErrorNoPeers = 301;

std::u16string U16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

class TorrentPlugin : public korvo::test::ServiceHostTest {
protected:
    void SetUp() override {
        ServiceHostTest::SetUp();
        work_ = MakeTempDir("work");
        downloads_ = MakeTempDir("dl");
        plugins_ = MakeTempDir("plugins");
        std::filesystem::copy_file(TORRENT_PLUGIN, plugins_ + "/torrent.so");
    }
    void TearDown() override {
        if (file_ != nullptr) {
            PYRFileClose(file_);
        }
        ServiceHostTest::TearDown();
    }
    // A host saving every 200 ms, so a kill loses little.
    void StartHost() {
        StartHostWith(SERVICE_HOST, {"--work", work_, "--downloads", downloads_, "--plugins",
                                     plugins_, "--save", "200"});
    }
    // Opens `uri` with the plug-in options given as name, value pairs.
    PYRResult Open(const std::string& uri,
                   const std::vector<std::pair<std::string, std::string>>& options,
                   uint32_t flags = PYR_OPEN_NONBLOCKING | PYR_OPEN_NO_SERVICE_START) {
        PYRFileConfig* config = nullptr;
        for (const auto& [name, value] : options) {
            EXPECT_EQ(PYRSetFileConfigPluginOption(&config, u"libtorrent", U16(name).c_str(),
                                                   U16(value).c_str()),
                      PYR_OK);
        }
        const PYRResult r =
            PYRFileOpenURIEx(U16(uri).c_str(), nullptr, nullptr, &config, &file_, flags);
        PYRFreeFileConfig(&config);
        return r;
    }
    static std::vector<std::pair<std::string, std::string>> Direct(int port) {
        return {{"peers", "127.0.0.1:" + std::to_string(port)},
                {"listen_interfaces", "127.0.0.1:0"}};
    }
    // Polls PYRFileCheck until it is no longer PYR_WOULD_BLOCK (or `timeout`).
    PYRResult Check(std::chrono::milliseconds timeout = 30s) {
        PYRResult r = PYR_WOULD_BLOCK;
        WaitUntil([&] { return (r = PYRFileCheck(file_)) != PYR_WOULD_BLOCK; }, timeout);
        return r;
    }
    uint64_t ValidBytes() {
        PYRFileInfo info{};
        return PYRFileGetInfo(file_, &info) == PYR_OK ? info.validBytes : 0;
    }
    // Reads the whole file through the handle (blocking reads).
    std::string ReadAll(uint64_t size) {
        std::string out(size, '\0');
        uint64_t done = 0;
        while (done < size) {
            uint32_t n = 0;
            const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size - done, 1 << 20));
            const PYRResult r =
                PYRFileSeekAndRead(file_, out.data() + done, done, want, &n, PYR_READ_BLOCKING);
            if (r != PYR_OK || n == 0) {
                ADD_FAILURE() << "read at " << done << " gave " << r;
                return {};
            }
            done += n;
        }
        return out;
    }
    std::set<std::string> Downloads() const {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(downloads_)) {
            out.insert(e.path().filename().string());
        }
        return out;
    }

    // Waits until the whole download is valid.
    bool WaitComplete(uint64_t size, std::chrono::milliseconds timeout = 60s) {
        return WaitUntil([&] { return ValidBytes() == size; }, timeout);
    }

    std::string work_, downloads_, plugins_;
    PYRFileHandle file_ = nullptr;
};

// A whole download arrives byte-identical, read by a reader while it downloads, and ends as the
// output file beside the stored torrent (named after the download, not the source).
TEST_F(TorrentPlugin, WholeDownloadIsByteIdentical) {
    Seeder seeder(3 << 20, 32768);
    ASSERT_TRUE(seeder.Start());
    StartHost();
    ASSERT_EQ(Open(seeder.TorrentUrl(), Direct(seeder.Port())), PYR_WOULD_BLOCK);
    ASSERT_EQ(Check(), PYR_OK);
    PYRFileInfo info{};
    ASSERT_EQ(PYRFileGetInfo(file_, &info), PYR_OK);
    EXPECT_EQ(info.totalSize, seeder.Content().size());
    EXPECT_EQ(info.chunkSize, 32768u);
    EXPECT_TRUE(ReadAll(seeder.Content().size()) == seeder.Content());
    ASSERT_TRUE(WaitUntil([&] { return Downloads().count("movie.bin") != 0; }, 30s));
    EXPECT_EQ(ReadFile(downloads_ + "/movie.bin"), seeder.Content());
    EXPECT_EQ(ReadFile(downloads_ + "/movie.bin.torrent"), ReadFile(seeder.TorrentPath()));
    EXPECT_EQ(PYRFileGetPluginError(file_), 0);
}

// The same from aria2c alone, an independent seeder: the plug-in speaks the peer protocol, not
// just libtorrent's side of it.
TEST_F(TorrentPlugin, WholeDownloadFromAria2IsByteIdentical) {
    if (!korvo::test::AriaSeeder::Available()) {
        GTEST_SKIP() << "aria2c is not installed";
    }
    Seeder source(3 << 20, 32768, 5); // its content and torrent; its own seeder never runs
    korvo::test::AriaSeeder aria(source);
    ASSERT_TRUE(aria.Start()) << aria.Log();
    StartHost();
    ASSERT_EQ(Open(source.TorrentUrl(), Direct(aria.Port())), PYR_WOULD_BLOCK);
    ASSERT_EQ(Check(), PYR_OK);
    ASSERT_TRUE(WaitComplete(source.Content().size())) << aria.Log();
    EXPECT_TRUE(ReadAll(source.Content().size()) == source.Content());
    ASSERT_TRUE(WaitUntil([&] { return Downloads().count("movie.bin") != 0; }, 30s));
    EXPECT_TRUE(ReadFile(downloads_ + "/movie.bin") == source.Content());
    EXPECT_EQ(PYRFileGetPluginError(file_), 0);
}

// Without the plug-in installed a torrent is a clear plug-in error: the reader never takes the
// torrent file for the content, and the failed download leaves no payload or bitmap behind.
TEST_F(TorrentPlugin, MissingPluginIsAnErrorAndLeavesNoCompanions) {
    std::filesystem::remove(plugins_ + "/torrent.so");
    Seeder seeder(100000, 16384);
    StartHost();
    const PYRResult opened = Open(seeder.TorrentUrl(), {});
    PYRResult r = opened == PYR_WOULD_BLOCK ? Check() : opened;
    EXPECT_EQ(r, PYR_PLUGIN_ERROR);
    if (file_ != nullptr) {
        PYRFileInfo info{};
        EXPECT_NE(PYRFileGetInfo(file_, &info), PYR_OK);
        char buffer[16];
        uint32_t n = 0;
        EXPECT_NE(PYRFileRead(file_, buffer, sizeof buffer, &n, PYR_READ_NONBLOCKING), PYR_OK);
    }
    for (const std::string& name : Downloads()) {
        EXPECT_EQ(name.find(".dd"), std::string::npos) << name; // no .ddp, .ddr, .ddi
    }
}

// No peer at all: the plug-in gives up with its own error after its bound.
TEST_F(TorrentPlugin, NoPeersFailsWithThePluginsError) {
    Seeder seeder(200000, 16384);
    StartHost();
    auto options = Direct(ClosedPort());
    options.push_back({"no_peer_timeout", "2"});
    ASSERT_EQ(Open(seeder.TorrentUrl(), options), PYR_WOULD_BLOCK);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return PYRFileGetPluginError(file_) != 0; }, 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(PYRFileGetPluginError(file_), kErrorNoPeers);
    EXPECT_NE(Check(), PYR_OK);
}

// A read far ahead of the download gets its piece long before the download gets there: the seeder
// is slow (1 MB/s, 64 KiB pieces), so an in-order download would need the whole file first.
TEST_F(TorrentPlugin, FarReadGetsItsPieceFirst) {
    constexpr size_t kSize = 8 << 20;
    Seeder seeder(kSize, 65536);
    ASSERT_TRUE(seeder.Start(1000000));
    StartHost();
    ASSERT_EQ(Open(seeder.TorrentUrl(), Direct(seeder.Port())), PYR_WOULD_BLOCK);
    ASSERT_EQ(Check(), PYR_OK);
    const uint64_t at = kSize - 65536 + 100;
    char buffer[4096];
    uint32_t n = 0;
    ASSERT_EQ(PYRFileSeekAndRead(file_, buffer, at, sizeof buffer, &n, PYR_READ_BLOCKING), PYR_OK);
    const uint64_t valid = ValidBytes();
    ASSERT_EQ(n, sizeof buffer);
    EXPECT_EQ(std::memcmp(buffer, seeder.Content().data() + at, n), 0);
    EXPECT_LT(valid, kSize / 2) << "the far piece came only after half the file";
}

// Pause stops the transfer (at most the pieces in flight still land); resume finishes it. With
// large pieces the pause falls inside a piece whose first blocks already arrived.
class TorrentPause : public TorrentPlugin, public ::testing::WithParamInterface<int> {};

TEST_P(TorrentPause, PauseStopsAndResumeFinishes) {
    constexpr size_t kSize = 4 << 20;
    const int piece = GetParam();
    Seeder seeder(kSize, piece);
    ASSERT_TRUE(seeder.Start(1000000));
    StartHost();
    ASSERT_EQ(Open(seeder.TorrentUrl(), Direct(seeder.Port())), PYR_WOULD_BLOCK);
    ASSERT_EQ(Check(), PYR_OK);
    ASSERT_TRUE(WaitUntil([&] { return ValidBytes() > 0; }, 30s));
    std::this_thread::sleep_for(std::chrono::milliseconds(piece / 2000)); // into the next piece
    ASSERT_EQ(PYRServiceProtocol::SendPause(U16(seeder.TorrentUrl()), true), PYR_OK);
    ASSERT_TRUE(WaitUntil([&] { return PYRFileIsPaused(file_) == 1; }, 5s));
    std::this_thread::sleep_for(1s);
    const uint64_t paused = ValidBytes();
    std::this_thread::sleep_for(1s);
    EXPECT_LE(ValidBytes() - paused, 4u * static_cast<uint64_t>(piece))
        << "still downloading while paused";
    EXPECT_LT(ValidBytes(), kSize);
    ASSERT_EQ(PYRServiceProtocol::SendPause(U16(seeder.TorrentUrl()), false), PYR_OK);
    ASSERT_TRUE(WaitComplete(kSize));
    EXPECT_TRUE(ReadAll(kSize) == seeder.Content());
}

INSTANTIATE_TEST_SUITE_P(PieceLengths, TorrentPause, ::testing::Values(32768, 262144));

// The service killed with kill -9 mid-download: the next service resumes from the chunks the job
// had recorded, fetching only what was missing, with the stored torrent still there (the source
// is named ".ddi", the name the settings save once deleted).
TEST_F(TorrentPlugin, KilledServiceResumesWithoutRefetchingHeldPieces) {
    constexpr size_t kSize = 6 << 20;
    Seeder seeder(kSize, 65536);
    ASSERT_TRUE(seeder.Start(1500000));
    const std::string source = MakeTempDir("src") + "/movie.ddi";
    std::filesystem::copy_file(seeder.TorrentPath(), source);
    StartHost();
    ASSERT_EQ(Open("file://" + source, Direct(seeder.Port())), PYR_WOULD_BLOCK);
    ASSERT_EQ(Check(), PYR_OK);
    ASSERT_TRUE(WaitUntil([&] { return ValidBytes() >= kSize * 2 / 5; }, 60s));
    std::this_thread::sleep_for(600ms); // a few saves of the bitmap
    LastHost().Kill(9);
    ASSERT_EQ(LastHost().Wait(korvo::test::kKilledExitBound), 128 + 9);
    PYRFileClose(file_);
    file_ = nullptr;
    std::this_thread::sleep_for(500ms); // the seeder's count settles
    const int64_t before = seeder.Uploaded();

    StartHost();
    ASSERT_EQ(Open("file://" + source, Direct(seeder.Port())), PYR_WOULD_BLOCK);
    ASSERT_EQ(Check(), PYR_OK);
    const uint64_t held = ValidBytes();
    EXPECT_GT(held, 0u) << "nothing was kept";
    ASSERT_TRUE(WaitComplete(kSize));
    EXPECT_TRUE(ReadAll(kSize) == seeder.Content());
    std::this_thread::sleep_for(500ms);
    const int64_t fetched = seeder.Uploaded() - before;
    EXPECT_LE(static_cast<double>(fetched), 1.1 * static_cast<double>(kSize - held))
        << "held " << held << " of " << kSize;
}

// A held chunk whose bytes went bad on disk between two runs fails its hash when the download
// resumes: the plug-in gives it up, the job takes it again from the swarm, and the download ends
// byte-identical (the job used to skip it as held, keeping the bad bytes for good).
TEST_F(TorrentPlugin, BadHeldChunkIsFetchedAgainOnResume) {
    constexpr size_t kSize = 4 << 20;
    constexpr int kPiece = 65536;
    Seeder seeder(kSize, kPiece);
    ASSERT_TRUE(seeder.Start(1500000));
    StartHost();
    ASSERT_EQ(Open(seeder.TorrentUrl(), Direct(seeder.Port())), PYR_WOULD_BLOCK);
    ASSERT_EQ(Check(), PYR_OK);
    ASSERT_TRUE(WaitUntil([&] { return ValidBytes() >= kSize / 4; }, 60s));
    std::this_thread::sleep_for(600ms); // a few saves of the bitmap
    LastHost().Kill(9);
    ASSERT_EQ(LastHost().Wait(korvo::test::kKilledExitBound), 128 + 9);
    PYRFileClose(file_);
    file_ = nullptr;

    // The first chunk the ".ddr" claims gets a few bytes changed in the ".ddp".
    std::string payload, bitmap;
    for (const std::string& name : Downloads()) {
        if (name.ends_with(".ddp")) {
            payload = downloads_ + "/" + name;
        } else if (name.ends_with(".ddr")) {
            bitmap = ReadFile(downloads_ + "/" + name);
        }
    }
    ASSERT_FALSE(payload.empty());
    int64_t held = -1;
    for (size_t i = 0; i < kSize / kPiece && held < 0; ++i) {
        if (i / 8 < bitmap.size() && ((static_cast<uint8_t>(bitmap[i / 8]) >> (i % 8)) & 1) != 0) {
            held = static_cast<int64_t>(i);
        }
    }
    ASSERT_GE(held, 0) << "the bitmap claims no chunk";
    {
        std::fstream f(payload, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(held * kPiece + 1000);
        f.write("corrupted", 9);
        ASSERT_TRUE(f.good());
    }

    StartHost();
    ASSERT_EQ(Open(seeder.TorrentUrl(), Direct(seeder.Port())), PYR_WOULD_BLOCK);
    ASSERT_EQ(Check(), PYR_OK);
    ASSERT_TRUE(WaitComplete(kSize));
    EXPECT_TRUE(ReadAll(kSize) == seeder.Content());
    ASSERT_TRUE(WaitUntil([&] { return Downloads().count("movie.bin") != 0; }, 30s));
    EXPECT_TRUE(ReadFile(downloads_ + "/movie.bin") == seeder.Content());
}

// A peer that sends corrupted data never gets a bad byte into the payload: its pieces fail their
// hash and come again from an honest peer (the liar is faster, so it is asked first).
TEST_F(TorrentPlugin, CorruptingPeerNeverGetsABadByteIn) {
    constexpr size_t kSize = 2 << 20;
    Seeder honest(kSize, 32768);
    ASSERT_TRUE(honest.Start(400000));
    Seeder liarSource(kSize, 32768); // the same bytes, served fast through the corrupting proxy
    ASSERT_TRUE(liarSource.Start());
    korvo::test::CorruptingProxy liar;
    ASSERT_TRUE(liar.Start(liarSource.Port()));
    StartHost();
    auto options = Direct(liar.Port());
    options[0].second += ",127.0.0.1:" + std::to_string(honest.Port());
    ASSERT_EQ(Open(honest.TorrentUrl(), options), PYR_WOULD_BLOCK);
    ASSERT_EQ(Check(), PYR_OK);
    ASSERT_TRUE(WaitComplete(kSize, 90s));
    EXPECT_GT(liar.Corrupted(), 0u) << "the lying peer was never asked";
    EXPECT_TRUE(ReadAll(kSize) == honest.Content());
    EXPECT_EQ(PYRFileGetPluginError(file_), 0);
}

// The tracker path: no peer is given; a local tracker (opentracker, whitelisting the torrent)
// introduces the seeder.
TEST_F(TorrentPlugin, TrackerIntroducesTheSeeder) {
    if (!Tracker::Available()) {
        GTEST_SKIP() << "opentracker is not installed";
    }
    Tracker tracker;
    constexpr size_t kSize = 1 << 20;
    Seeder seeder(kSize, 16384, 7, tracker.AnnounceUrl());
    ASSERT_TRUE(tracker.Start(seeder.InfoHash()));
    ASSERT_TRUE(seeder.Start());
    StartHost();
    ASSERT_EQ(Open(seeder.TorrentUrl(), {{"listen_interfaces", "127.0.0.1:0"}}), PYR_WOULD_BLOCK);
    ASSERT_EQ(Check(), PYR_OK);
    ASSERT_TRUE(WaitComplete(kSize, 60s));
    EXPECT_TRUE(ReadAll(kSize) == seeder.Content());
}

} // namespace
