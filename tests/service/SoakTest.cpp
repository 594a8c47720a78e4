// The service killed with kill -9 at random while downloads run, limits evict them, and saves are
// written; then every download must finish byte-identical, and what the service lists and counts
// must agree with the disk, with no file left that nothing names. A few seconds in the suite;
// KORVO_SERVICE_SOAK_SECONDS lengthens it.
#include "ServiceTestSupport.h"
#include "os/ClientToken.h"
#include "service/CommandChannel.h"
#include "service/PYRServiceProtocol.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace korvo::test;
using namespace std::chrono_literals;
namespace proto = PYRServiceProtocol;
namespace fs = std::filesystem;

bool Started(PYRResult r) {
    return r == PYR_OK || r == PYR_WOULD_BLOCK;
}

struct Soak : ::testing::Test {
    void SetUp() override {
        CommandChannel::Instance();
        KorvoOS::ClientToken::ForThisProcess();
    }
    void TearDown() override {
        if (host.Running()) {
            PYRServiceStop();
            host.Wait(10s);
        }
    }
    bool StartHost() {
        return host.Start(SERVICE_HOST, HostArgs(work, downloads, timings)) &&
               WaitUntil([] { return PYRServiceIsRunning() == 1; }, 10s);
    }
    // The descriptors the settings on disk name.
    std::vector<DescriptorStore> SavedDescriptors() {
        std::vector<DescriptorStore> out;
        DescriptorStore settings;
        if (settings.Load(work + "/settings.ddi") != PYR_OK || !settings.HasSection("fileMap")) {
            return out;
        }
        for (const auto& [key, value] : settings.All().at("fileMap")) {
            DescriptorStore d;
            EXPECT_EQ(d.Load(key.substr(std::string("file://").size())), PYR_OK) << key;
            out.push_back(d);
        }
        return out;
    }

    std::string work = MakeTempDir("work");
    std::string downloads = MakeTempDir("dl");
    HostTimings timings{.saveMs = 300, .sweepMs = 150, .idleMs = 60000};
    ChildProcess host;
};

TEST_F(Soak, KilledAtRandomWhileDownloadingEvictingAndSavingLosesNothing) {
    double seconds = 4;
    if (const char* env = std::getenv("KORVO_SERVICE_SOAK_SECONDS")) {
        seconds = std::atof(env);
    }
    const uint64_t size = 1u << 20;
    PacedSource source(size, 32 * 1024, 2);
    ASSERT_TRUE(source.Start());
    std::vector<std::u16string> uris;
    for (int i = 0; i < 5; ++i) {
        uris.push_back(U(source.Url() + "?" + std::to_string(i)));
    }
    // A new seed each run (KORVO_SERVICE_SOAK_SEED repeats one), printed with the figures.
    unsigned seed = std::random_device{}();
    if (const char* env = std::getenv("KORVO_SERVICE_SOAK_SEED")) {
        seed = static_cast<unsigned>(std::strtoul(env, nullptr, 10));
    }
    std::mt19937 random(seed);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    int kills = 0, limits = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(StartHost());
        for (const std::u16string& uri : uris) {
            if (random() % 2 == 0) {
                EXPECT_TRUE(Started(proto::SendOpen(uri, u"", u"", false)));
                if (random() % 3 == 0) {
                    proto::SendRelease(uri); // idle: the first that eviction takes
                }
            }
        }
        if (random() % 3 == 0) {
            // A limit that fits one or two downloads: evictions run beside the downloads.
            ++limits;
            ASSERT_EQ(proto::SendSetCacheConfig(U(downloads), size + random() % (2 * size)),
                      PYR_OK);
        } else {
            ASSERT_EQ(proto::SendSetCacheConfig(U(downloads), 0), PYR_OK);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 600));
        host.Kill(9);
        ASSERT_EQ(host.Wait(kKilledExitBound), 128 + 9);
        ++kills;
    }

    // Every download finishes, byte-identical, wherever it resumed from.
    ASSERT_TRUE(StartHost());
    ASSERT_EQ(proto::SendSetCacheConfig(U(downloads), 0), PYR_OK);
    std::set<std::string> outputs;
    for (const std::u16string& uri : uris) {
        ASSERT_TRUE(Started(proto::SendOpen(uri, u"", u"", false)));
    }
    for (const std::u16string& uri : uris) {
        DescriptorStore info;
        ASSERT_TRUE(WaitUntil(
            [&] {
                info = {};
                return proto::SendFileInfo(uri, info) == PYR_OK &&
                       info.GetU64("file", "validBytes") == size;
            },
            60s));
        const std::string out = info.GetText("file", "out_filename");
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(out); }, 10s));
        EXPECT_TRUE(ReadFile(out) == source.Body()) << out;
        EXPECT_TRUE(outputs.insert(out).second) << "two downloads share " << out;
        EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
    }
    ASSERT_EQ(PYRServiceStop(), PYR_OK);
    ASSERT_EQ(host.Wait(10s), 0);

    // The disk and the saved state agree: each saved download's files exist; every ".ddp",
    // ".ddr" and ".ddi" in the directory is named; the outputs are exactly the downloads'.
    std::set<std::string> named;
    const std::vector<DescriptorStore> saved = SavedDescriptors();
    EXPECT_EQ(saved.size(), uris.size());
    uint64_t counted = 0;
    for (const DescriptorStore& d : saved) {
        const uint64_t total = d.GetU64("ddi-1.0", "totalSize");
        EXPECT_EQ(d.GetU64("ddi-1.0", "validBytes"), total);
        const std::string out = d.GetText("ddi-1.0", "out_filename");
        EXPECT_EQ(fs::exists(out) ? fs::file_size(out) : 0, total) << out;
        named.insert(out);
        named.insert(d.GetText("ddi-1.0", "ddr_filename"));
        counted += total;
    }
    size_t descriptors = 0;
    for (const auto& e : fs::directory_iterator(downloads)) {
        const std::string ext = e.path().extension().string();
        if (ext == ".ddi") {
            ++descriptors;
        } else {
            EXPECT_TRUE(named.count(e.path().string()) != 0)
                << e.path().filename().string() << " is left over";
        }
    }
    EXPECT_EQ(descriptors, saved.size());
    if (HasFailure()) {
        // What the saved state says, to read beside the failures above.
        for (const DescriptorStore& d : saved) {
            std::printf("saved: %s valid %s/%s out %s ddp %s ddr %s\n",
                        d.GetText("ddi-1.0", "src_uri").c_str(),
                        d.GetText("ddi-1.0", "validBytes").c_str(),
                        d.GetText("ddi-1.0", "totalSize").c_str(),
                        d.GetText("ddi-1.0", "out_filename").c_str(),
                        d.GetText("ddi-1.0", "ddp_filename").c_str(),
                        d.GetText("ddi-1.0", "ddr_filename").c_str());
        }
    }

    // What a new service lists and counts is what is on disk.
    ASSERT_TRUE(StartHost());
    std::vector<std::u16string> listed;
    ASSERT_EQ(proto::SendFileList(listed), PYR_OK);
    EXPECT_EQ(std::set<std::u16string>(listed.begin(), listed.end()),
              std::set<std::u16string>(uris.begin(), uris.end()));
    uint64_t maximum = 0, current = 0;
    ASSERT_EQ(proto::SendGetCacheConfig(U(downloads), &maximum, &current), PYR_OK);
    EXPECT_EQ(current, counted);
    std::printf("soak (seed %u): %d kills in %.0f s (%d with a tight limit), %zu downloads "
                "complete\n",
                seed, kills, seconds, limits, saved.size());
}

// One reader in another process reads a download in order with blocking reads, through a link
// that all connections share, while the service is killed with kill -9 at random moments and
// started again; the reader opens the download again after each kill and goes on where it was.
// No blocking call of the reader may wait long without bytes or an error, and every byte it reads
// must be the source's. KORVO_SOAK_READER_MIB, KORVO_SOAK_READER_RATE (bytes a second) and
// KORVO_SOAK_READER_KILLS change the size, the link and the kills (16 MiB, 1 MiB/s, 20).
TEST_F(Soak, AnInOrderReaderNeverStallsSilentlyWhileKillsRestartTheService) {
    auto setting = [](const char* name, uint64_t fallback) {
        const char* env = std::getenv(name);
        return env != nullptr && std::strtoull(env, nullptr, 10) > 0
                   ? std::strtoull(env, nullptr, 10)
                   : fallback;
    };
    const uint64_t size = setting("KORVO_SOAK_READER_MIB", 16) << 20;
    const uint64_t rate = setting("KORVO_SOAK_READER_RATE", 1 << 20);
    const int kills = static_cast<int>(setting("KORVO_SOAK_READER_KILLS", 20));
    unsigned seed = std::random_device{}();
    if (const char* env = std::getenv("KORVO_SERVICE_SOAK_SEED")) {
        seed = static_cast<unsigned>(std::strtoul(env, nullptr, 10));
    }
    std::mt19937 random(seed);
    PacedSource source(size, 16384, 0);
    source.CapTotal(rate);
    ASSERT_TRUE(source.Start());
    // The service's own intervals: saves every 30 s, so a kill loses what came since the last.
    timings = HostTimings{.saveMs = 30000, .sweepMs = 1000, .idleMs = 60000};
    ASSERT_TRUE(StartHost());
    // A stall bound far above what a restart costs a reader (a second to see the service gone,
    // the download's open, the first chunks over a shared link) on a loaded machine.
    const uint64_t boundMs = setting("KORVO_SOAK_READER_BOUND_MS", 10000);
    const std::string log = MakeTempDir("reader") + "/out";
    ChildProcess reader;
    // Reads of 64 KiB, like a player, or sized as `korvo cat` sizes them.
    const std::string reads = random() % 2 == 0 ? "64k" : "cat";
    ASSERT_TRUE(reader.Start(
        SOAK_READER, {source.Url(), std::to_string(size), std::to_string(boundMs), "240", reads},
        log));
    // The kills fall over the time the download would take without them.
    const uint64_t spanMs = size * 1000 / rate;
    const uint64_t gapMs = std::max<uint64_t>(200, spanMs / static_cast<uint64_t>(kills));
    int done = 0;
    int status = -1;
    for (; done < kills; ++done) {
        // One kill in three comes soon after the restart, while the reader opens the download
        // again and the job opens it; the others anywhere in the download.
        const uint64_t pause =
            random() % 3 == 0 ? 10 + random() % 90 : gapMs / 4 + random() % (gapMs * 3 / 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        if ((status = reader.Wait(0ms)) != -1) {
            break; // the reader ended (done, or failed): nothing left to disturb
        }
        host.Kill(9);
        ASSERT_EQ(host.Wait(kKilledExitBound), 128 + 9);
        ASSERT_TRUE(StartHost());
    }
    if (status == -1) {
        status = reader.Wait(240s);
    }
    std::printf("%s", ReadFile(log).c_str());
    EXPECT_EQ(status, 0) << "the reader's output is above";
    std::printf("soak reader (seed %u, %s reads): %d kills, %.2f x the file sent\n", seed,
                reads.c_str(), done,
                static_cast<double>(source.BytesSent()) / static_cast<double>(size));
}

} // namespace
