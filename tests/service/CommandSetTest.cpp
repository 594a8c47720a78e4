// The command set against a real korvo-service host, sent from this process and from peer client
// processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <string>

#include "KorvoDownloadManager.h"
#include "ServiceTestSupport.h"
#include "common/ServiceHostTest.h"
#include "common/TestSupport.h"
#include "fixtures/NginxFixture.h"
#include "os/TextConvert.h"
#include "service/PYRServiceProtocol.h"

namespace {

using korvo::test::ChildProcess;
using korvo::test::MakeTempDir;
using korvo::test::ReadFile;
using korvo::test::WaitUntil;
using korvo::test::NginxFixture;
using korvo::test::BlockReader;
using korvo::test::PacedSource;
using namespace std::chrono_literals;
namespace proto = PYRServiceProtocol;

// Converts UTF-8 to UTF-16 through kvpm::Utf8ToUtf16, because every path and URI handed to the
// protocol helpers is a char16_t string.
std::u16string U(const std::string& s) {
    std::u16string out;
    kvpm::Utf8ToUtf16(s, out);
    return out;
}

// True only when stat succeeds, so any stat failure counts as missing, not just absence. Polls use
// it to wait for files the service or a peer creates or removes.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// An open counts as begun whether it completed at once (PYR_OK) or is still under way
// (PYR_WOULD_BLOCK).
bool Started(PYRResult r) { return r == PYR_OK || r == PYR_WOULD_BLOCK; }

// Each test gets a freshly started host with its own temporary work, download and plug-in
// directories. TearDown then checks that the host survived the whole test.
class Commands : public korvo::test::ServiceHostTest {
protected:
    void SetUp() override {
        ServiceHostTest::SetUp();
        StartHost(KORVO_SERVICE, work_, downloads_, plugins_);
    }
    void TearDown() override {
        // Checked before the base teardown stops the host, so a service that died mid-test fails
        // here rather than passing unnoticed.
        EXPECT_EQ(PYRServiceIsRunning(), 1) << "the service ended during the test";
        ServiceHostTest::TearDown(); // stops it and checks that it ended with 0
    }
    // These initializers run when the fixture is constructed, before SetUp hands the three
    // directories to StartHost.
    std::string work_ = MakeTempDir("work");
    std::string downloads_ = MakeTempDir("dl");
    std::string plugins_ = MakeTempDir("plugins");
};

TEST_F(Commands, CacheConfigurationAndPaths) {
    const std::string dir = MakeTempDir("media");
    // Both outputs are seeded with 1 so the first query visibly overwrites them, for example cur
    // must drop to 0.
    uint64_t max = 1;
    uint64_t cur = 1;
    // Unknown directory: the default, and nothing remembered.
    ASSERT_EQ(proto::SendGetCacheConfig(U(dir), &max, &cur), PYR_OK);
    // The default limit for a directory nobody configured is 2^32 bytes.
    EXPECT_EQ(max, 4294967296u);
    EXPECT_EQ(cur, 0u);
    // Each case sets the limit under one spelling of a path and reads it back under another.
    // Trailing slashes must not matter, setting 0 restores the default, and an empty path means
    // the download directory.
    struct Case {
        std::string setPath;
        uint64_t set;
        std::string getPath;
        uint64_t expected;
    } cases[] = {{dir, 1000, dir + "/", 1000},
                 {dir + "///", 2000, dir, 2000},
                 {dir, 0, dir, 4294967296u},
                 {"", 3000, downloads_, 3000}}; // empty: the service's download directory
    // Cases act on the same directory in order. The third case's 0 resets the 2000 stored by the
    // second case back to 2^32.
    for (const Case& c : cases) {
        ASSERT_EQ(proto::SendSetCacheConfig(U(c.setPath), c.set), PYR_OK);
        ASSERT_EQ(proto::SendGetCacheConfig(U(c.getPath), &max, &cur), PYR_OK);
        EXPECT_EQ(max, c.expected) << c.setPath;
    }

    // Types 0, 1 and 2 answer with the work, plug-in and download directories. Types 3 and 4 still
    // answer PYR_OK, but with an empty path.
    struct PathCase {
        uint32_t type;
        std::string expected;
    } paths[] = {{0, work_}, {1, plugins_}, {2, downloads_}, {3, ""}, {4, ""}};
    for (const PathCase& p : paths) {
        // Pre-filled with "x" so an expected empty answer proves the call cleared the string.
        std::u16string path = u"x";
        ASSERT_EQ(proto::SendConfigurationPath(p.type, path), PYR_OK);
        EXPECT_EQ(path, U(p.expected)) << p.type;
    }
}

TEST_F(Commands, BadRequestsGetTheirCodesAndTheServiceKeepsRunning) {
    // An empty store sends a command with no parameters at all. answer is reused for every call.
    DescriptorStore empty;
    DescriptorStore answer;
    // Codes below 2 are skipped. Every other code listed is expected to be refused with PYR_FAIL,
    // so none of them may be a command the service knows.
    for (uint8_t code : {0, 7, 14, 200, 255}) {
        if (code < 2) {
            continue; // not a command
        }
        EXPECT_EQ(PYRService::SendCommand(code, empty, answer), PYR_FAIL) << int(code);
    }
    // Missing or unknown addresses.
    EXPECT_EQ(PYRService::SendCommand(proto::kFileInfo, empty, answer), PYR_INVALID_DDI);
    // Pause, release and plug-in error without a URI are rejected as invalid parameters, unlike
    // file info, which reports an unknown address.
    for (uint8_t code : {proto::kPause, proto::kRelease, proto::kPluginError}) {
        EXPECT_EQ(PYRService::SendCommand(code, empty, answer), PYR_INVALID_PARAM) << int(code);
    }
    // The parameters have the wrong type, a negative size and a 20000-character URI. The
    // configuration-path request must still answer PYR_OK, and file info treats the long URI as
    // unknown.
    DescriptorStore odd;
    odd.Set("+params", "type", "not a number");
    odd.Set("+params", "max_size", "-5");
    odd.Set("+params", "uri", std::string(20000, 'u'));
    EXPECT_EQ(PYRService::SendCommand(proto::kConfigurationPath, odd, answer), PYR_OK);
    EXPECT_EQ(PYRService::SendCommand(proto::kFileInfo, odd, answer), PYR_INVALID_DDI);
    std::vector<std::u16string> uris;
    EXPECT_EQ(proto::SendFileList(uris), PYR_OK);
    EXPECT_TRUE(uris.empty());
    // After all the malformed requests, the host must still be serving.
    EXPECT_EQ(PYRServiceIsRunning(), 1);
}

TEST_F(Commands, OpenedByTwoClientsRetiredOnlyWhenBothAreGone) {
    if (!NginxFixture::Available()) {
        GTEST_SKIP() << "nginx is not installed";
    }
    NginxFixture nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    ASSERT_TRUE(nginx.WritePatternFile("a.bin", 256 * 1024));
    const std::string url = nginx.Url("/a.bin");
    const std::u16string uri = U(url);

    // Empty file name and path let the service pick both. This open makes this process one holder
    // of the job.
    const PYRResult first = proto::SendOpen(uri, u"", u"", false);
    EXPECT_TRUE(first == PYR_OK || first == PYR_WOULD_BLOCK) << first;
    // The peer opens the same URL and writes its open result as a decimal number into this file,
    // which is why the test waits for the file and parses it with stoi.
    const std::string result = MakeTempDir("peer") + "/result";
    ChildProcess peer;
    ASSERT_TRUE(peer.Start(SERVICE_PEER, {"open", url, result}));
    ASSERT_TRUE(WaitUntil([&] { return Exists(result); }, 10s));
    const int peerStatus = std::stoi(ReadFile(result));
    EXPECT_TRUE(peerStatus == PYR_OK || peerStatus == PYR_WOULD_BLOCK) << peerStatus;

    // The job already has a name and directory, so a second open asking for a different name or
    // directory is refused with its own code.
    EXPECT_EQ(proto::SendOpen(uri, u"other.bin", u"", false), PYR_OUTFILENAME_ALREADY_SET);
    EXPECT_EQ(proto::SendOpen(uri, u"", U(MakeTempDir("elsewhere")), false),
              PYR_OUTPATH_ALREADY_SET);
    DescriptorStore info;
    // File info answers PYR_WOULD_BLOCK until the open finishes, so it is polled.
    ASSERT_TRUE(WaitUntil([&] { return proto::SendFileInfo(uri, info) == PYR_OK; }, 10s));
    EXPECT_EQ(info.GetText("file", "src_uri"), url);
    std::vector<std::u16string> uris;
    ASSERT_EQ(proto::SendFileList(uris), PYR_OK);
    EXPECT_EQ(uris, std::vector<std::u16string>{uri});

    // Clear cache while both clients hold the job: it stays until both are gone.
    ASSERT_EQ(proto::SendClearCache(), PYR_OK);
    // The pause gives the service time to act on the clear. The job must survive it while clients
    // still hold it.
    std::this_thread::sleep_for(1500ms);
    EXPECT_NE(proto::SendFileInfo(uri, info), PYR_INVALID_DDI);
    ASSERT_EQ(proto::SendRelease(uri), PYR_OK);
    std::this_thread::sleep_for(1500ms);
    EXPECT_NE(proto::SendFileInfo(uri, info), PYR_INVALID_DDI); // the peer still holds it
    // Signal 9 gives the peer no chance to release, so the service itself must notice the client
    // is gone before it retires the job and deletes a.bin.
    peer.Kill(9);
    peer.Wait(5s);
    EXPECT_TRUE(WaitUntil([&] { return proto::SendFileInfo(uri, info) == PYR_INVALID_DDI; }, 5s));
    EXPECT_TRUE(WaitUntil([&] { return !Exists(downloads_ + "/a.bin"); }, 5s));
}

TEST_F(Commands, FailedJobRestartsAndAFileMapEntryResumesAfterARestart) {
    if (!NginxFixture::Available()) {
        GTEST_SKIP() << "nginx is not installed";
    }
    NginxFixture nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    const uint64_t size = 300 * 1024;
    const std::u16string uri = U(nginx.Url("/late.bin"));
    DescriptorStore info;

    // Not there yet: the job fails; opened again once it exists, the job restarts.
    const PYRResult first = proto::SendOpen(uri, u"", u"", false);
    EXPECT_TRUE(first == PYR_OK || first == PYR_WOULD_BLOCK) << first;
    // Polls until file info reports something other than PYR_OK or PYR_WOULD_BLOCK, which is the
    // failure of the job for the absent file.
    PYRResult failed = PYR_WOULD_BLOCK;
    ASSERT_TRUE(WaitUntil([&] {
        failed = proto::SendFileInfo(uri, info);
        return failed != PYR_WOULD_BLOCK && failed != PYR_OK;
    }, 10s));
    ASSERT_TRUE(nginx.WritePatternFile("late.bin", size));
    const PYRResult again = proto::SendOpen(uri, u"", u"", false);
    EXPECT_TRUE(again == PYR_OK || again == PYR_WOULD_BLOCK) << again;
    ASSERT_TRUE(WaitUntil([&] {
        // Reset on every poll so that fields left from an earlier answer cannot satisfy the
        // validBytes check.
        info = {};
        return proto::SendFileInfo(uri, info) == PYR_OK &&
               info.GetU64("file", "validBytes") == size;
    }, 10s));
    const std::string out = info.GetText("file", "out_filename");
    // Two releases, one for each SendOpen this process made on the URI.
    ASSERT_EQ(proto::SendRelease(uri), PYR_OK);
    ASSERT_EQ(proto::SendRelease(uri), PYR_OK);

    // A new host knows the download from the file map only, counted once.
    ASSERT_EQ(PYRServiceStop(), PYR_OK);
    // The old host must exit with 0 before a new one starts on the same directories.
    ASSERT_EQ(LastHost().Wait(10s), 0);
    ASSERT_NO_FATAL_FAILURE(StartHost(KORVO_SERVICE, work_, downloads_));
    std::vector<std::u16string> uris;
    ASSERT_EQ(proto::SendFileList(uris), PYR_OK);
    EXPECT_EQ(uris, std::vector<std::u16string>{uri});
    // The new host lists the URI from its file map, but it has no job for it until the URI is
    // opened again.
    EXPECT_EQ(proto::SendFileInfo(uri, info), PYR_INVALID_DDI); // no job yet
    uint64_t max = 0;
    uint64_t cur = 0;
    // Right after the restart, the current cache usage comes only from the file map: exactly the
    // file's size.
    ASSERT_EQ(proto::SendGetCacheConfig(U(downloads_), &max, &cur), PYR_OK);
    EXPECT_EQ(cur, size);

    const PYRResult reopened = proto::SendOpen(uri, u"", u"", false);
    EXPECT_TRUE(reopened == PYR_OK || reopened == PYR_WOULD_BLOCK) << reopened;
    ASSERT_TRUE(WaitUntil([&] {
        info = {};
        return proto::SendFileInfo(uri, info) == PYR_OK &&
               info.GetU64("file", "validBytes") == size;
    }, 10s));
    // Reopening reuses the output file named by the file map instead of starting a second copy.
    EXPECT_EQ(info.GetText("file", "out_filename"), out);
    ASSERT_EQ(proto::SendGetCacheConfig(U(downloads_), &max, &cur), PYR_OK);
    EXPECT_EQ(cur, size); // the job's count replaces the file map's
    EXPECT_EQ(ReadFile(out), ReadFile(nginx.Root() + "/late.bin"));
    EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
}

TEST_F(Commands, ServiceKilledMidDownloadRestartsCleanlyAndTheDownloadCompletes) {
    if (!NginxFixture::Available()) {
        GTEST_SKIP() << "nginx is not installed";
    }
    NginxFixture nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    // 32 << 20 is 32 MiB.
    const uint64_t size = 32u << 20;
    ASSERT_TRUE(nginx.WritePatternFile("big.bin", size));
    const std::u16string uri = U(nginx.Url("/big.bin"));
    DescriptorStore info;
    const PYRResult first = proto::SendOpen(uri, u"", u"", false);
    EXPECT_TRUE(first == PYR_OK || first == PYR_WOULD_BLOCK) << first;
    ASSERT_TRUE(WaitUntil([&] {
        info = {};
        return proto::SendFileInfo(uri, info) == PYR_OK && info.GetU64("file", "validBytes") > 0;
    }, 10s));
    // Signal 9 kills the host without any shutdown or cleanup, leaving whatever it had on disk and
    // in named objects.
    LastHost().Kill(9);
    LastHost().Wait(5s);

    // No stale lock or named object keeps a new host from starting.
    ASSERT_NO_FATAL_FAILURE(StartHost(KORVO_SERVICE, work_, downloads_));
    const PYRResult reopened = proto::SendOpen(uri, u"", u"", false);
    EXPECT_TRUE(reopened == PYR_OK || reopened == PYR_WOULD_BLOCK) << reopened;
    // Up to 60 s is allowed for the new host to bring the whole 32 MiB to validBytes == size.
    ASSERT_TRUE(WaitUntil([&] {
        info = {};
        return proto::SendFileInfo(uri, info) == PYR_OK &&
               info.GetU64("file", "validBytes") == size;
    }, 60s));
    const std::string out = info.GetText("file", "out_filename");
    // The output file may appear only after validBytes reaches the size, so its existence is
    // polled before it is read.
    ASSERT_TRUE(WaitUntil([&] { return Exists(out); }, 10s));
    EXPECT_TRUE(ReadFile(out) == ReadFile(nginx.Root() + "/big.bin"));
    EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
}

TEST_F(Commands, PauseHoldsARealDownloadAndResumeFinishesIt) {
    const uint64_t size = 2u << 20;
    // 2 MiB in 32 KiB chunks is 64 chunks; at 20 ms each, that is 1.28 s.
    PacedSource source(size, 32 * 1024, 20); // about 1.3 s for the whole file
    ASSERT_TRUE(source.Start());
    const std::u16string uri = U(source.Url());
    // Before any open, pausing the URI is an unknown job and is rejected as an invalid parameter.
    EXPECT_EQ(proto::SendPause(uri, true), PYR_INVALID_PARAM); // no such job
    ASSERT_TRUE(Started(proto::SendOpen(uri, u"", u"", false)));
    DescriptorStore info;
    ASSERT_TRUE(WaitUntil([&] {
        info = {};
        return proto::SendFileInfo(uri, info) == PYR_OK && info.GetU64("file", "validBytes") > 0;
    }, 10s));
    // The reader is opened from the file info answer. Its Paused and ValidBytes readings are taken
    // without sending further service commands.
    BlockReader block;
    ASSERT_TRUE(block.Open(info));

    ASSERT_EQ(proto::SendPause(uri, true), PYR_OK);
    EXPECT_EQ(block.Paused(), 1u);
    // A chunk under way may still land; after that nothing, also past the time after which the
    // plug-in drops its connection.
    std::this_thread::sleep_for(300ms);
    // held is sampled only after a 300 ms settle, so a chunk already in flight is not mistaken for
    // progress.
    const uint64_t held = block.ValidBytes();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(block.ValidBytes(), held);
    // held below the size proves the pause landed before the download could finish.
    EXPECT_LT(held, size);
    EXPECT_EQ(proto::SendPause(uri, true), PYR_OK); // pausing twice is no error

    ASSERT_EQ(proto::SendPause(uri, false), PYR_OK);
    EXPECT_EQ(block.Paused(), 0u);
    ASSERT_TRUE(WaitUntil([&] {
        info = {};
        return proto::SendFileInfo(uri, info) == PYR_OK &&
               info.GetU64("file", "validBytes") == size;
    }, 20s));
    const std::string out = info.GetText("file", "out_filename");
    ASSERT_TRUE(WaitUntil([&] { return Exists(out); }, 10s));
    EXPECT_TRUE(ReadFile(out) == source.Body());
    EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
}

TEST_F(Commands, CommandsAnswerAtOnceWhileAJobIsStillOpening) {
    // 256 KiB in 64 KiB chunks with no pacing between them. Only the lead delay slows the server
    // down.
    PacedSource source(256 * 1024, 64 * 1024, 0);
    source.SetLeadMs(3000); // the server answers after 3 s
    ASSERT_TRUE(source.Start());
    const std::u16string uri = U(source.Url());
    // The server withholds its answer for 3 s, so the open cannot complete at once and must report
    // PYR_WOULD_BLOCK.
    EXPECT_EQ(proto::SendOpen(uri, u"", u"", false), PYR_WOULD_BLOCK);
    // While it opens the job is not listed, and asking about it neither waits for the open nor
    // fails.
    for (int round = 0; round < 5; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        // Pre-filled so the list call must clear it to leave the vector empty.
        std::vector<std::u16string> uris{u"x"};
        ASSERT_EQ(proto::SendFileList(uris), PYR_OK);
        EXPECT_TRUE(uris.empty());
        DescriptorStore info;
        EXPECT_EQ(proto::SendFileInfo(uri, info), PYR_WOULD_BLOCK);
        EXPECT_EQ(proto::SendPause(uri, true), PYR_WOULD_BLOCK);
        // Each round must answer in under 1500 ms, half the server's 3 s lead. That shows the
        // commands did not wait for the open.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
        std::this_thread::sleep_for(100ms);
    }
    // Once open, it is listed.
    std::vector<std::u16string> uris;
    // Polled, because the job is listed only once the delayed server has answered.
    EXPECT_TRUE(WaitUntil([&] {
        return proto::SendFileList(uris) == PYR_OK && uris == std::vector<std::u16string>{uri};
    }, 10s));
    EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
}

} // namespace
