// The file functions against a real korvo-service host in another process, downloading from a
// real nginx or from the scripted fixture server, driven by a plain C program that loads the
// library with dlopen.
#include "KorvoDownloadManager.h"
#include "common/TestSupport.h"
#include "fixtures/HttpFixtureServer.h"
#include "fixtures/NginxFixture.h"
#include "os/ClientToken.h"
#include "service/CommandChannel.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using korvo::test::ChildProcess;
using korvo::test::MakeTempDir;
using korvo::test::WaitUntil;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kMiB = 1u << 18; // quarter-size files under the sanitizers
#else
constexpr uint64_t kMiB = 1u << 20;
#endif

class ServiceHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(
            host_.Start(KORVO_SERVICE, {"start", "--work", MakeTempDir("work"), "--downloads",
                                        MakeTempDir("dl"), "--plugins", MakeTempDir("plugins")}));
        ASSERT_TRUE(WaitUntil([] { return PYRServiceIsRunning() == 1; }, 5s));
    }
    void TearDown() override {
        EXPECT_EQ(PYRServiceStop(), PYR_OK);
        EXPECT_EQ(host_.Wait(10s), 0);
    }
    // Runs the C program; its exit status.
    int RunCheck(const std::vector<std::string>& args) {
        std::vector<std::string> all{args.front(), KORVO_LIBRARY};
        all.insert(all.end(), args.begin() + 1, args.end());
        ChildProcess check;
        if (!check.Start(FILE_CHECK, all)) {
            return -1;
        }
        return check.Wait(60s);
    }
    ChildProcess host_;
};

// Two C callers in two processes read one download at once while the job writes it.
TEST_F(ServiceHost, CCallersReadADownloadInOrderAndFindTheOutputFile) {
    if (!korvo::test::NginxFixture::Available()) {
        GTEST_SKIP() << "nginx is not installed";
    }
    korvo::test::NginxFixture nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    ASSERT_TRUE(nginx.WritePatternFile("movie.bin", 64 * kMiB + 12345));
    const std::string dir = MakeTempDir("out");
    ChildProcess readers[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(readers[i].Start(
            FILE_CHECK,
            {"stream", KORVO_LIBRARY, nginx.Url("/movie.bin"), nginx.Root() + "/movie.bin"},
            dir + "/stdout" + std::to_string(i)));
    }
    std::string outputs[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(readers[i].Wait(60s), 0) << i;
        outputs[i] = korvo::test::ReadFile(dir + "/stdout" + std::to_string(i));
        ASSERT_FALSE(outputs[i].empty());
        outputs[i].pop_back(); // the line's end
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    // Both readers asked for removal with the output file: the service deletes it once both
    // released the download.
    EXPECT_TRUE(WaitUntil([&] { return ::access(outputs[0].c_str(), F_OK) != 0; }, 10s))
        << outputs[0];
}

// A local file that is not a download descriptor: the service answers so, and the handle reads
// the file directly.
TEST_F(ServiceHost, LocalMediaFileIsReadDirectly) {
    CommandChannel::Instance();
    KorvoOS::ClientToken::ForThisProcess();
    const std::string path = MakeTempDir("media") + "/clip.bin";
    const std::string content = korvo::test::PatternBytes(100000);
    korvo::test::WriteFile(path, content);
    const std::u16string path16(path.begin(), path.end());
    PYRFileHandle h = nullptr;
    ASSERT_EQ(PYRFileOpen(path16.c_str(), &h, PYR_OPEN_BLOCKING), PYR_OK);
    PYRFileInfo info{};
    ASSERT_EQ(PYRFileGetInfo(h, &info), PYR_OK);
    EXPECT_EQ(info.totalSize, content.size());
    EXPECT_EQ(info.chunkSize, 0u);
    EXPECT_EQ(info.validBytes, content.size());
    EXPECT_EQ(info.rate, 0u);
    EXPECT_EQ(info.chunkBitmap, nullptr);
    std::string got(content.size(), '\0');
    uint32_t n = 0;
    ASSERT_EQ(PYRFileRead(h, got.data(), static_cast<uint32_t>(got.size()), &n, PYR_READ_BLOCKING),
              PYR_OK);
    EXPECT_EQ(n, content.size());
    EXPECT_TRUE(got == content);
    EXPECT_EQ(PYRFileClose(h), PYR_OK);
}

// The source sends its first range slowly; ranges that start far ahead come at once. A blocking
// read far ahead is answered long before the chunks in between arrive.
TEST_F(ServiceHost, CCallerReadsFarAheadOfARunningDownload) {
    using korvo::test::FixtureAction;
    using korvo::test::HttpFixtureServer;
    const uint64_t size = 16 * kMiB;
    const uint64_t far = 12 * kMiB + 5000;
    const std::string body = korvo::test::PatternBytes(size);
    const std::string source = MakeTempDir("src") + "/source.bin";
    korvo::test::WriteFile(source, body);
    HttpFixtureServer server([&](const korvo::test::FixtureRequest& request) {
        korvo::test::FixtureReply reply = HttpFixtureServer::ServeResource(request, body);
        if (request.hasRange && request.rangeFirst >= far / 2) {
            return reply;
        }
        korvo::test::FixtureReply slow;
        for (const FixtureAction& a : reply) {
            if (a.kind != FixtureAction::Send) {
                slow.push_back(a);
                continue;
            }
            for (size_t at = 0; at < a.data.size(); at += 16384) {
                slow.push_back(FixtureAction::Bytes(a.data.substr(at, 16384)));
                slow.push_back(FixtureAction::Pause(50));
            }
        }
        return slow;
    });
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(RunCheck({"ahead", server.Url("/slow.bin"), source, std::to_string(far)}), 0);
    server.Stop();
}

// The source is replaced by another version of the same size while a reader in this process
// reads it. Every read the old reader completes holds old bytes only; once the job starts over for
// the new version the reader fails with PYR_INVALID_FILE_HANDLE, and a reader opened then reads
// the new version whole.
TEST_F(ServiceHost, AReaderOfASourceReplacedMidDownloadNeverMixesVersions) {
    const uint64_t size = 32 * kMiB;
    const std::string a = korvo::test::PatternBytes(size, 7);
    const std::string b = korvo::test::PatternBytes(size, 8);
    korvo::test::VersionedServer server({a, "\"a\"", "", 20}); // slow: the change comes early
    ASSERT_TRUE(server.Start());
    const std::string url = server.Url("/replaced.bin");
    const std::u16string uri(url.begin(), url.end());
    PYRFileHandle old = nullptr;
    ASSERT_EQ(PYRFileOpenURI(uri.c_str(), &old, PYR_OPEN_BLOCKING), PYR_OK);
    constexpr uint32_t kRead = 256 * 1024;
    std::string buffer(kRead, '\0');
    uint64_t position = 0;
    uint32_t n = 0;
    ASSERT_EQ(PYRFileRead(old, buffer.data(), kRead, &n, PYR_READ_BLOCKING), PYR_OK);
    ASSERT_EQ(n, kRead);
    ASSERT_TRUE(buffer.compare(0, n, a, 0, n) == 0);
    position += n;

    server.Set({b, "\"b\"", ""});
    PYRResult r = PYR_OK;
    while (position < size) {
        r = PYRFileRead(old, buffer.data(), kRead, &n, PYR_READ_BLOCKING);
        if (r != PYR_OK) {
            break;
        }
        ASSERT_EQ(n, kRead);
        ASSERT_TRUE(buffer.compare(0, n, a, position, n) == 0) << "new bytes at " << position;
        position += n;
    }
    EXPECT_EQ(r, PYR_INVALID_FILE_HANDLE) << "read " << position << " bytes of the old version";
    PYRFileInfo info{};
    EXPECT_EQ(PYRFileGetInfo(old, &info), PYR_INVALID_FILE_HANDLE);

    PYRFileHandle fresh = nullptr;
    ASSERT_EQ(PYRFileOpenURI(uri.c_str(), &fresh, PYR_OPEN_BLOCKING), PYR_OK);
    std::string got;
    got.reserve(size);
    for (uint64_t at = 0; at < size; at += n) {
        ASSERT_EQ(PYRFileRead(fresh, buffer.data(), kRead, &n, PYR_READ_BLOCKING), PYR_OK) << at;
        ASSERT_GT(n, 0u);
        got.append(buffer, 0, n);
    }
    EXPECT_TRUE(got == b) << "the new reader's bytes are not the new version";
    EXPECT_EQ(PYRFileClose(fresh), PYR_OK);
    EXPECT_EQ(PYRFileClose(old), PYR_OK);
    server.Server().Stop();
}

// A service killed with kill -9 never marks its downloads closed. A reader waiting on one must not
// wait for ever: once the service is gone, reads fail with PYR_SERVICE_IPC_ERROR.
TEST(ServiceKilled, AWaitingReaderFailsInsteadOfWaitingForEver) {
    using korvo::test::FixtureAction;
    using korvo::test::HttpFixtureServer;
    const uint64_t size = 16 * kMiB;
    const std::string body = korvo::test::PatternBytes(size);
    HttpFixtureServer server([&](const korvo::test::FixtureRequest& request) {
        korvo::test::FixtureReply slow;
        for (const FixtureAction& a : HttpFixtureServer::ServeResource(request, body)) {
            if (a.kind != FixtureAction::Send) {
                slow.push_back(a);
                continue;
            }
            for (size_t at = 0; at < a.data.size(); at += 16384) {
                slow.push_back(FixtureAction::Bytes(a.data.substr(at, 16384)));
                slow.push_back(FixtureAction::Pause(100));
            }
        }
        return slow;
    });
    ASSERT_TRUE(server.Start());
    ChildProcess host;
    ASSERT_TRUE(
        host.Start(KORVO_SERVICE, {"start", "--work", MakeTempDir("work"), "--downloads",
                                   MakeTempDir("dl"), "--plugins", MakeTempDir("plugins")}));
    ASSERT_TRUE(WaitUntil([] { return PYRServiceIsRunning() == 1; }, 5s));

    const std::string url = server.Url("/slow.bin");
    const std::u16string uri(url.begin(), url.end());
    PYRFileHandle file = nullptr;
    ASSERT_EQ(PYRFileOpenURI(uri.c_str(), &file, PYR_OPEN_BLOCKING), PYR_OK);
    char buffer[4096];
    uint32_t n = 0;
    ASSERT_EQ(
        PYRFileSeekAndRead(file, buffer, size - 4 * kMiB, sizeof buffer, &n, PYR_READ_NONBLOCKING),
        PYR_WOULD_BLOCK);

    host.Kill(9);
    ASSERT_EQ(host.Wait(korvo::test::kKilledExitBound), 128 + 9);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_EQ(PYRFileRead(file, buffer, sizeof buffer, &n, PYR_READ_BLOCKING),
              PYR_SERVICE_IPC_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s);
    EXPECT_EQ(PYRFileRead(file, buffer, sizeof buffer, &n, PYR_READ_NONBLOCKING),
              PYR_SERVICE_IPC_ERROR); // it stays failed
    PYRFileClose(file);
    server.Stop();
}

} // namespace
