// korvo-uricat with --cache and --fetch-all as a user runs it: a second run over a complete cache
// stays off the network, and a run killed with SIGKILL at random moments, again and again, never
// leaves a mask that claims bytes the data file does not hold, and the reruns finish the file.
#include "HttpFixtureServer.h"
#include "UriFileTestSupport.h"
#include "common/TestSupport.h"
#include "fixtures/BytePattern.h"
#include "fixtures/NginxFixture.h"
#include "urifile/PartialFileFormat.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace korvo::test;

namespace {

// Runs korvo-uricat with `args`, output to a file; returns the exit status (or -1 on time-out).
int Uricat(const std::vector<std::string>& args, std::chrono::seconds timeout = std::chrono::seconds(240)) {
    ChildProcess child;
    if (!child.Start(URICAT_PATH, args, MakeTempDir("stdout") + "/out")) {
        ADD_FAILURE() << "cannot start korvo-uricat";
        return -1;
    }
    int status = child.Wait(timeout);
    if (status == -1)
        child.Kill();
    return status;
}

TEST(UricatCache, ASecondRunOverACompleteCacheStaysOffTheNetwork) {
    const std::string body = TestBytes(2 * 1048576 + 3, 21);
    HttpFixtureServer server([&body](const FixtureRequest& r) {
        return HttpFixtureServer::ServeResource(r, body);
    });
    ASSERT_TRUE(server.Start());
    const std::string dir = MakeTempDir("cat");
    const std::string prefix = dir + "/media";
    ASSERT_EQ(0, Uricat({server.Url("/m"), "--cache", prefix, "--fetch-all", "-o", dir + "/1"}));
    EXPECT_EQ(body, ReadFile(dir + "/1"));
    EXPECT_EQ(body, ReadFile(prefix + ".ddat"));
    const size_t requests = server.RequestCount();
    ASSERT_EQ(0, Uricat({server.Url("/m"), "--cache", prefix, "-o", dir + "/2"}));
    EXPECT_EQ(body, ReadFile(dir + "/2"));
    ASSERT_EQ(0, Uricat({server.Url("/m"), "--cache", prefix, "--offset", "1000000", "--length",
                         "5000", "-o", dir + "/3"}));
    EXPECT_EQ(body.substr(1000000, 5000), ReadFile(dir + "/3"));
    EXPECT_EQ(requests, server.RequestCount());

    // Without --cache, --fetch-all is a command-line error.
    EXPECT_EQ(2, Uricat({server.Url("/m"), "--fetch-all"}));
}

// Bytes the mask file claims (0 while it is not written yet).
uint64_t ClaimedBytes(const std::string& prefix) {
    if (access((prefix + ".dmsk").c_str(), F_OK) != 0)
        return 0;
    const std::string mask = ReadFile(prefix + ".dmsk");
    kvstore::MaskHeader h;
    if (!kvstore::ParseMaskHeader(reinterpret_cast<const uint8_t*>(mask.data()), mask.size(),
                                  mask.size(), &h))
        return 0;
    return kvstore::CountPresentBytes(
        reinterpret_cast<const uint8_t*>(mask.data()) + kvstore::kMaskHeaderBytes, h);
}

// The server's file is replaced by another of the same size between two runs over one cache (the
// first stopped after a part, or killed while it fetched everything). The rerun's output is the
// new file whole: the cache knows the version its bytes are of, names it in If-Range, and starts
// over when the server has another. An unchanged file is resumed, not fetched again.
TEST(UricatCache, ASourceReplacedBetweenRunsIsFetchedAgainWhole) {
    constexpr size_t kSize = 8 * 1048576 + 5;
    constexpr size_t kPart = 1048576;
    const std::string a = TestBytes(kSize, 31), b = TestBytes(kSize, 32);
    const std::string dateA = "Fri, 11 Dec 2026 10:00:00 GMT";
    const std::string dateB = "Sat, 12 Dec 2026 10:00:00 GMT";
    struct Case {
        const char* name;
        FixtureVersion first, second;
        bool killed; // else the first run reads the first kPart bytes and ends
    };
    const Case cases[] = {
        {"new ETag", {a, "\"a\"", dateA}, {b, "\"b\"", dateA}, false},
        {"new ETag, first run killed", {a, "\"a\"", "", 50}, {b, "\"b\"", ""}, true},
        {"new Last-Modified, no ETag", {a, "", dateA}, {b, "", dateB}, false},
        {"new ETag, If-Range ignored", {a, "\"a\"", ""}, {b, "\"b\"", "", 0, false}, false},
        {"unchanged", {a, "\"a\"", dateA}, {a, "\"a\"", dateA}, false},
        // A cache whose first run kept no version (an older store, or a server that named none)
        // is resumed as before.
        {"first run without a version", {a, "", ""}, {a, "\"a\"", ""}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionedServer server(c.first);
        ASSERT_TRUE(server.Start());
        const std::string url = server.Url("/v");
        const std::string dir = MakeTempDir("versions");
        const std::string prefix = dir + "/v";
        if (c.killed) {
            ChildProcess child;
            ASSERT_TRUE(child.Start(URICAT_PATH, {url, "--cache", prefix,
                                                  "--fetch-all", "-o", "/dev/null"}));
            const bool claimed = WaitUntil([&] { return ClaimedBytes(prefix) >= kPart; },
                                           std::chrono::seconds(60));
            child.Kill(SIGKILL);
            ASSERT_EQ(128 + SIGKILL, child.Wait(std::chrono::seconds(30)));
            ASSERT_TRUE(claimed);
            ASSERT_LT(ClaimedBytes(prefix), kSize);
        } else {
            ASSERT_EQ(0, Uricat({url, "--cache", prefix, "--length", std::to_string(kPart), "-o",
                                 dir + "/part"}));
            ASSERT_TRUE(ReadFile(dir + "/part") == a.substr(0, kPart));
        }
        const std::string firstVersion =
            !c.first.etag.empty() ? c.first.etag : c.first.lastModified;

        server.Set(c.second);
        const size_t requestsBefore = server.Server().RequestCount();
        const uint64_t sentBefore = server.Server().BytesSent();
        ASSERT_EQ(0, Uricat({url, "--cache", prefix, "-o", dir + "/out"}));
        const std::string out = ReadFile(dir + "/out");
        ASSERT_EQ(kSize, out.size());
        EXPECT_TRUE(out == c.second.body) << "not the new version whole";
        const std::vector<FixtureRequest> requests = server.Server().Requests();
        ASSERT_GT(requests.size(), requestsBefore);
        EXPECT_EQ(firstVersion, requests[requestsBefore].Header("If-Range"));
        if (c.first.body == c.second.body) {
            EXPECT_LT(server.Server().BytesSent() - sentBefore, kSize) << "fetched again";
        }
    }
}

// The blocks the mask file claims, each checked against the source's bytes. Returns the bytes
// claimed; a mismatch is a test failure.
uint64_t CheckClaimedBlocks(const std::string& prefix, uint64_t size) {
    std::string mask;
    if (access((prefix + ".dmsk").c_str(), F_OK) == 0)
        mask = ReadFile(prefix + ".dmsk"); // a run killed early may not have made it yet
    kvstore::MaskHeader h;
    if (!kvstore::ParseMaskHeader(reinterpret_cast<const uint8_t*>(mask.data()), mask.size(),
                                  mask.size(), &h))
        return 0; // not written yet: claims nothing
    EXPECT_TRUE(h.totalSize == 0 || h.totalSize == size) << h.totalSize;
    const uint8_t* bitmap = reinterpret_cast<const uint8_t*>(mask.data()) + kvstore::kMaskHeaderBytes;
    const uint64_t blocks = kvstore::MaskBlockCount(h.totalSize, h.blockSize);
    int fd = open((prefix + ".ddat").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::vector<uint8_t> buffer;
    uint64_t claimed = 0;
    for (uint64_t b = 0; b < blocks;) {
        b = kvstore::FindBlock(bitmap, b, blocks, true);
        if (b == blocks)
            break;
        const uint64_t end = kvstore::FindBlock(bitmap, b, blocks, false);
        const uint64_t from = b * h.blockSize;
        const uint64_t to = std::min(end * h.blockSize, h.totalSize);
        for (uint64_t at = from; at < to;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(to - at, 4 << 20));
            buffer.resize(n);
            const ssize_t got = pread(fd, buffer.data(), n, static_cast<off_t>(at));
            EXPECT_EQ(static_cast<ssize_t>(n), got) << "claimed bytes missing at " << at;
            if (got != static_cast<ssize_t>(n))
                break;
            const size_t bad = FirstPatternMismatch(buffer.data(), at, n);
            EXPECT_EQ(n, bad) << "claimed byte " << at + bad << " differs from the source";
            if (bad != n)
                break;
            at += n;
        }
        claimed += to - from;
        b = end;
    }
    if (fd >= 0)
        close(fd);
    return claimed;
}

TEST(UricatCache, KilledAtRandomMomentsNeverClaimsUnwrittenBytesAndFinishes) {
    NginxFixture nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    constexpr uint64_t kSize = 256ull << 20;
    ASSERT_TRUE(nginx.WritePatternFile("big.bin", kSize));
    const std::string prefix = MakeTempDir("kill") + "/big";
    const std::vector<std::string> args = {nginx.Url("/big.bin"), "--cache", prefix,
                                           "--fetch-all", "-o", "/dev/null"};
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayMs(20, 700);
    const auto start = std::chrono::steady_clock::now();
    uint64_t claimed = 0;
    int kills = 0;
    // A few seconds of kills (at least three), each followed by a check of what the mask claims.
    // KORVO_KILL_SECONDS lengthens the run for a soak by hand.
    const char* soak = std::getenv("KORVO_KILL_SECONDS");
    const auto killTime = std::chrono::seconds(soak ? std::atoi(soak) : 5);
    const int maxKills = soak ? 1000000 : 20;
    while (kills < 3 ||
           (std::chrono::steady_clock::now() - start < killTime && kills < maxKills)) {
        ChildProcess child;
        ASSERT_TRUE(child.Start(URICAT_PATH, args));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        child.Kill(SIGKILL);
        const int status = child.Wait(std::chrono::seconds(30));
        ++kills;
        const uint64_t now = CheckClaimedBlocks(prefix, kSize);
        EXPECT_GE(now, claimed) << "claimed bytes went down after kill " << kills;
        claimed = now;
        if (status == 0) {
            // Finished before the kill. A soak starts over with a fresh cache; the suite's run
            // goes on to the final check.
            if (!soak)
                break;
            EXPECT_EQ(kSize, now);
            for (const char* ext : {".ddat", ".dmsk", ".dnfo"})
                std::remove((prefix + ext).c_str());
            claimed = 0;
        }
        if (HasFailure())
            return;
    }
    ASSERT_EQ(0, Uricat(args));
    EXPECT_EQ(kSize, CheckClaimedBlocks(prefix, kSize));
    // The data file, byte for byte.
    const std::string data = ReadFile(prefix + ".ddat");
    ASSERT_EQ(kSize, data.size());
    EXPECT_EQ(kSize, FirstPatternMismatch(reinterpret_cast<const uint8_t*>(data.data()), 0, kSize));
    RecordProperty("kills", kills);
}

} // namespace
