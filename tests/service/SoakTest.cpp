// The service killed with kill -9 at random while downloads run, limits evict them, and saves are
// written; then every download must finish byte-identical, and what the service lists and counts
// must agree with the disk, with no file left that nothing names. A few seconds in the suite;
// KORVO_SERVICE_SOAK_SECONDS lengthens it.
#include "ServiceTestSupport.h"
#include "os/ClientToken.h"
#include "service/CommandChannel.h"
#include "service/PYRServiceProtocol.h"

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

} // namespace
