// A plug-in giving up held chunks whose bytes it found bad (dropChunks): they leave the bitmap and
// the ".ddr" on disk before the call returns, and the next delivery of them is stored.
#include "engine/JobTestSupport.h"
#include "fixtures/BytePattern.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace korvo::test;

namespace {

constexpr uint64_t kChunk = 1000;
constexpr uint64_t kTotal = 20 * kChunk; // chunks 0..19, three bitmap bytes

bool Claimed(const std::string& ddr, uint64_t i) {
    return i / 8 < ddr.size() && ((static_cast<uint8_t>(ddr[i / 8]) >> (i % 8)) & 1) != 0;
}

TEST(JobDropChunks, DroppedChunksLeaveTheDiskBitmapAndAreStoredAgain) {
    JobFixture f;
    const std::string ddi = WriteDescriptor(
        f.downloads, R"("out_filename": "d.bin", "ddp_filename": "d.bin.ddp",
        "ddr_filename": "d.bin.ddr", "totalSize": "20000", "chunkSize": "1000")",
        R"("ddi-plugin-list-1.0": {"gen1": "Pattern"}, "ddi-plugin-gen1": {"size": "20000"})");
    // The plug-in may fetch chunks 0 to 9 only: the download holds half and waits.
    JobStartParams params = f.Params(FileUrl(ddi));
    params.perPluginOptions.Set("gen1", "chunkRangeMax", "9");
    ASSERT_EQ(f.job.Start(params), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen());
    ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == 10 * kChunk; }));
    ASSERT_EQ(f.job.Pause(true), PYR_OK);
    ASSERT_EQ(f.job.SaveDescriptor(U16(ddi)), PYR_OK);
    const std::string ddrPath = f.downloads + "/d.bin.ddr";
    ASSERT_TRUE(Claimed(ReadFile(ddrPath), 3) && Claimed(ReadFile(ddrPath), 4));

    // Ranges past the end are refused and change nothing; an empty or unheld range is no work.
    struct Case {
        uint64_t first, count;
        PYRPluginResult result;
    };
    const Case cases[] = {
        {19, 2, PYR_PLUGIN_INVALID_PARAM},
        {21, 0, PYR_PLUGIN_INVALID_PARAM},
        {~uint64_t{0}, 2, PYR_PLUGIN_INVALID_PARAM},
        {5, ~uint64_t{0}, PYR_PLUGIN_INVALID_PARAM},
        {20, 0, PYR_PLUGIN_OK},
        {12, 3, PYR_PLUGIN_OK}, // not held
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f.job.OnDropChunks(nullptr, c.first, c.count), c.result)
            << c.first << "+" << c.count;
    }
    EXPECT_EQ(f.job.ValidBytes(), 10 * kChunk);

    // Dropped: gone from the ".ddr" when the call returns, not readable, not counted.
    ASSERT_EQ(f.job.OnDropChunks(nullptr, 3, 2), PYR_PLUGIN_OK);
    const std::string ddr = ReadFile(ddrPath);
    EXPECT_FALSE(Claimed(ddr, 3));
    EXPECT_FALSE(Claimed(ddr, 4));
    EXPECT_TRUE(Claimed(ddr, 2) && Claimed(ddr, 5));
    EXPECT_EQ(f.job.ValidBytes(), 8 * kChunk);
    std::vector<uint8_t> buffer(kChunk);
    EXPECT_EQ(f.job.OnReadChunks(nullptr, 3, 1, buffer.data()), PYR_PLUGIN_CHUNK_NOT_VALID);

    // A chunk delivered now is stored again (a held chunk's delivery is skipped).
    std::vector<uint8_t> bytes(kChunk);
    FillPattern(bytes.data(), 3 * kChunk, bytes.size());
    ASSERT_EQ(f.job.OnWriteChunks(nullptr, 3, 1, bytes.data()), PYR_PLUGIN_OK);
    EXPECT_EQ(f.job.ValidBytes(), 9 * kChunk);
    ASSERT_EQ(f.job.OnReadChunks(nullptr, 3, 1, buffer.data()), PYR_PLUGIN_OK);
    EXPECT_EQ(buffer, bytes);

    // The plug-in is handed the other one again when it resumes.
    ASSERT_EQ(f.job.Pause(false), PYR_OK);
    ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == 10 * kChunk; }));
    ASSERT_EQ(f.job.OnReadChunks(nullptr, 4, 1, buffer.data()), PYR_PLUGIN_OK);
    EXPECT_EQ(FirstPatternMismatch(buffer.data(), 4 * kChunk, kChunk), kChunk);
    ASSERT_EQ(f.job.SaveDescriptor(U16(ddi)), PYR_OK);
    EXPECT_TRUE(Claimed(ReadFile(ddrPath), 3) && Claimed(ReadFile(ddrPath), 4));
    f.job.Close(false, false);
}

} // namespace
