// Counting downloaded bytes of a range from a state record's chunk bitmap.
#include "KorvoDownloadManager.h"
#include "common/TestSupport.h"
#include "os/ClientToken.h"
#include "os/TextConvert.h"
#include "service/CommandChannel.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A bitmap from a chunk string: '1' present, '.' missing, chunk 0 first.
std::vector<uint8_t> Bitmap(const std::string& chunks) {
    std::vector<uint8_t> bits(chunks.size() / 8 + 1, 0);
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i] == '1') {
            bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        }
    }
    return bits;
}

TEST(ValidBytes, TableOfRanges) {
    struct Case {
        const char* chunks; // chunk size 100
        uint64_t total;
        uint64_t offset;
        uint64_t length;
        uint64_t contiguous; // mode 0
        uint64_t all;        // mode 1
    } cases[] = {
        {"1.1", 300, 50, 200, 50, 100}, // chunk 1 missing stops mode 0
        {"1.1", 300, 50, 60, 50, 50},   // chunk 1 not counted
        {"1.1", 300, 0, 300, 100, 200},
        {"1.1", 300, 200, 50, 50, 50},          // inside the last chunk
        {"111", 250, 0, 1000, 250, 250},        // cut at the total size
        {"111", 250, 250, 10, 0, 0},            // at the end
        {"111", 250, 900, 10, 0, 0},            // beyond the end
        {"111", 250, 10, UINT64_MAX, 240, 240}, // a length that would wrap
        {"111", 250, UINT64_MAX, 2, 0, 0},
        {".11", 300, 0, 300, 0, 200},
        {"1..........1", 1150, 1050, 500, 0, 50}, // last chunk shorter than the others
        {"11111111.1", 1000, 0, 1000, 800, 900},  // second bitmap byte
        {"1.1", 300, 100, 0, 0, 0},               // empty range
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bits = Bitmap(c.chunks);
        const PYRFileInfo info{c.total, 100, 0, 0, 0, bits.data()};
        uint64_t count = 12345;
        ASSERT_EQ(
            PYRGetFileValidBytes(&info, c.offset, c.length, &count, PYR_VALID_BYTES_CONTIGUOUS),
            PYR_OK);
        EXPECT_EQ(count, c.contiguous) << c.chunks << " @" << c.offset << "+" << c.length;
        count = 12345;
        ASSERT_EQ(PYRGetFileValidBytes(&info, c.offset, c.length, &count, PYR_VALID_BYTES_ALL),
                  PYR_OK);
        EXPECT_EQ(count, c.all) << c.chunks << " @" << c.offset << "+" << c.length;
        // Any mode other than 1 counts the run from the offset.
        count = 12345;
        ASSERT_EQ(PYRGetFileValidBytes(&info, c.offset, c.length, &count, 7), PYR_OK);
        EXPECT_EQ(count, c.contiguous);
    }
}

TEST(ValidBytes, RecordsWithoutABitmapAndNoCountPointer) {
    std::vector<uint8_t> bits = Bitmap("1");
    // A file read directly has no chunk bitmap.
    const PYRFileInfo raw{300, 0, 300, 0, 1, nullptr};
    uint64_t count = 7;
    EXPECT_EQ(PYRGetFileValidBytes(&raw, 0, 10, &count, 0), PYR_INVALID_PARAM);
    EXPECT_EQ(PYRGetFileValidBytes(nullptr, 0, 10, &count, 0), PYR_INVALID_PARAM);
    const PYRFileInfo noChunkSize{300, 0, 0, 0, 0, bits.data()};
    EXPECT_EQ(PYRGetFileValidBytes(&noChunkSize, 0, 10, &count, 0), PYR_INVALID_PARAM);
    EXPECT_EQ(count, 7u);
    const PYRFileInfo info{100, 100, 100, 0, 1, bits.data()};
    EXPECT_EQ(PYRGetFileValidBytes(&info, 0, 10, nullptr, 1), PYR_OK);
}

TEST(ValidBytes, InfoOfAFileReadDirectlyHasNoBitmap) {
    CommandChannel::Instance();
    KorvoOS::ClientToken::ForThisProcess();
    const std::string path = korvo::test::MakeTempDir("raw") + "/file.bin";
    korvo::test::WriteFile(path, std::string(1000, 'x'));
    std::u16string wide;
    ASSERT_TRUE(kvpm::Utf8ToUtf16(path, wide));
    // No service: read the file directly.
    PYRFileHandle file = nullptr;
    ASSERT_EQ(PYRFileOpen(wide.c_str(), &file,
                          PYR_OPEN_NONBLOCKING | PYR_OPEN_NO_SERVICE_START | PYR_OPEN_RAW_FALLBACK),
              PYR_OK);
    PYRFileInfo info{};
    ASSERT_EQ(PYRFileGetInfo(file, &info), PYR_OK);
    EXPECT_EQ(info.totalSize, 1000u);
    uint64_t count = 7;
    EXPECT_EQ(PYRGetFileValidBytes(&info, 0, 10, &count, PYR_VALID_BYTES_ALL), PYR_INVALID_PARAM);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(PYRFileClose(file), PYR_OK);
}

} // namespace
