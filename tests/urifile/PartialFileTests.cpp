// The partial-file store: its three files as they land on disk, the store's rules, blocking reads
// with a concurrent writer and abort, and its two file readers fed cut and damaged images.
#include "UriFileTestSupport.h"
#include "common/TestSupport.h"
#include "urifile/PartialFile.h"
#include "urifile/PartialFileFormat.h"
#include "urifile/UriFileInfo.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace korvo::test;
using namespace kvstore;

namespace {

std::vector<uint8_t> Bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class PartialFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempDir("store");
        dataPath_ = dir_ + "/f.ddat";
        maskPath_ = dir_ + "/f.dmsk";
        infoPath_ = dir_ + "/f.dnfo";
        data_ = FileUrlOf(dataPath_);
        mask_ = FileUrlOf(maskPath_);
        info_ = FileUrlOf(infoPath_);
    }
    UFResult Open(PartialFile& f) { return f.Open(data_.c_str(), mask_.c_str(), info_.c_str()); }

    std::string dir_, dataPath_, maskPath_, infoPath_;
    std::u16string data_, mask_, info_;
};

TEST_F(PartialFileTest, NewStoreHasAnEighteenByteMaskAndAnEmptyInfoFile) {
    PartialFile f;
    ASSERT_EQ(UF_OK, Open(f));
    f.Close();
    EXPECT_EQ("4b534d4400000001" "0080" "0000000000000000", Hex(ReadFile(maskPath_)));
    EXPECT_EQ("4f464e4400000001" "00000000", Hex(ReadFile(infoPath_)));
    EXPECT_EQ("", ReadFile(dataPath_));
}

TEST_F(PartialFileTest, WriteWithTheSizeUnknownGrowsItAndMarksThePartialLastBlock) {
    const std::string bytes = TestBytes(300);
    {
        PartialFile f;
        ASSERT_EQ(UF_OK, Open(f));
        ASSERT_EQ(UF_OK, f.Write(0, bytes.data(), bytes.size()));
        uint64_t present = 0, total = 0;
        ASSERT_EQ(UF_OK, f.Sizes(&present, &total));
        EXPECT_EQ(300u, total);
        EXPECT_EQ(0u, present); // counted at open only
    }
    // Blocks 0, 1 and the partial block 2: bits 1110 0000.
    EXPECT_EQ("4b534d4400000001" "0080" "000000000000012c" "e0", Hex(ReadFile(maskPath_)));
    EXPECT_EQ(bytes, ReadFile(dataPath_));
    PartialFile again;
    ASSERT_EQ(UF_OK, Open(again));
    uint64_t present = 0, total = 0;
    ASSERT_EQ(UF_OK, again.Sizes(&present, &total));
    EXPECT_EQ(300u, present);
    std::string read(300, '\0');
    EXPECT_EQ(UF_OK, again.Read(0, read.data(), 300, false));
    EXPECT_EQ(bytes, read);
}

TEST_F(PartialFileTest, WriteRules) {
    struct Case {
        const char* name;
        uint64_t sizeBefore; // setSize first (0: leave unknown)
        bool final;
        uint64_t offset;
        uint64_t length;
        UFResult expected;
    } cases[] = {
        {"offset off a block boundary", 0, false, 100, 28, UF_FAIL},
        {"end off a boundary before the size", 1024, false, 0, 100, UF_FAIL},
        {"end off a boundary at the size", 1000, false, 896, 104, UF_OK},
        {"beyond a final size", 1024, true, 1024, 128, UF_FAIL},
        {"growing past a size that is not a block multiple", 1000, false, 1024, 128, UF_FAIL},
        {"whole blocks", 0, false, 256, 256, UF_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dataPath_.c_str());
        std::remove(maskPath_.c_str());
        PartialFile f;
        ASSERT_EQ(UF_OK, Open(f));
        if (c.sizeBefore) {
            ASSERT_EQ(UF_OK, c.final ? f.MarkSizeFinal(c.sizeBefore) : f.SetSize(c.sizeBefore));
        }
        const std::string bytes = TestBytes(c.length);
        EXPECT_EQ(c.expected, f.Write(c.offset, bytes.data(), c.length));
        if (c.expected != UF_OK) {
            uint64_t o = 0, l = UINT64_MAX;
            f.FindMissing(&o, &l);
            EXPECT_EQ(0u, o); // nothing was marked
        }
    }
    std::remove(dataPath_.c_str());
    std::remove(maskPath_.c_str());
    PartialFile f;
    ASSERT_EQ(UF_OK, Open(f));
    EXPECT_EQ(UF_FAIL, f.Write(100, "x", 1));
    f.Close();
    EXPECT_EQ("", ReadFile(dataPath_));
}

TEST_F(PartialFileTest, SetSizeRules) {
    PartialFile f;
    ASSERT_EQ(UF_OK, Open(f));
    EXPECT_EQ(UF_OK, f.SetSize(1024));
    EXPECT_EQ(UF_OK, f.SetSize(1024));   // unchanged
    EXPECT_EQ(UF_FAIL, f.SetSize(512));  // never shrinks
    EXPECT_EQ(UF_OK, f.SetSize(1000000));
    EXPECT_EQ(UF_FAIL, f.SetSize(512));
    f.Close();
    // The bitmap covers the size: 7813 blocks, 977 bytes.
    EXPECT_EQ(18u + 977u, ReadFile(maskPath_).size());
}

TEST_F(PartialFileTest, FindMissingNarrowsToTheFirstMissingRun) {
    PartialFile f;
    ASSERT_EQ(UF_OK, Open(f));
    ASSERT_EQ(UF_OK, f.SetSize(1000));
    const std::string bytes = TestBytes(1000);
    ASSERT_EQ(UF_OK, f.Write(128, bytes.data(), 256));  // blocks 1, 2
    ASSERT_EQ(UF_OK, f.Write(896, bytes.data(), 104));  // block 7 (partial, to the size)
    struct Case {
        uint64_t offset, length, wantOffset, wantLength;
    } cases[] = {
        {0, 1000, 0, 128},      // block 0
        {128, 872, 384, 512},   // blocks 3..6
        {200, 100, 300, 0},     // all present: offset moves to the end
        {130, 400, 384, 146},   // clipped to the range's end
        {900, 500, 1000, 0},    // clipped to the size, present
        {1000, 10, 1000, 10},   // at the size: unchanged
        {50, 30, 50, 30},       // inside a missing block
    };
    for (const Case& c : cases) {
        uint64_t o = c.offset, l = c.length;
        ASSERT_EQ(UF_OK, f.FindMissing(&o, &l));
        EXPECT_EQ(c.wantOffset, o) << c.offset << "+" << c.length;
        EXPECT_EQ(c.wantLength, l) << c.offset << "+" << c.length;
    }
}

TEST_F(PartialFileTest, ReadsAgainstPresenceAndTheFinalSize) {
    PartialFile f;
    ASSERT_EQ(UF_OK, Open(f));
    ASSERT_EQ(UF_OK, f.SetSize(1024));
    const std::string bytes = TestBytes(1024);
    ASSERT_EQ(UF_OK, f.Write(0, bytes.data(), 512));
    char buf[1024];
    EXPECT_EQ(UF_OK, f.Read(0, buf, 512, false));
    EXPECT_EQ(0, std::memcmp(buf, bytes.data(), 512));
    EXPECT_EQ(UF_PENDING, f.Read(256, buf, 512, false)); // crosses into a hole
    EXPECT_EQ(UF_PENDING, f.Read(0, buf, 1025, false));  // size not final: may still come
    EXPECT_EQ(UF_OK, f.Read(0, buf, 0, false));
    ASSERT_EQ(UF_OK, f.MarkSizeFinal(1024));
    // Ends after the final size: end of file even though its start is present.
    EXPECT_EQ(UF_END_OF_FILE, f.Read(0, buf, 1025, false));
    EXPECT_EQ(UF_END_OF_FILE, f.Read(0, buf, 1025, true));
}

TEST_F(PartialFileTest, BlockingReadsWaitForConcurrentWritersAndEndOnAbort) {
    PartialFile f;
    ASSERT_EQ(UF_OK, Open(f));
    ASSERT_EQ(UF_OK, f.SetSize(1 << 20));
    const std::string bytes = TestBytes(1 << 20);
    // Four readers wait for different pieces while a writer fills them in reverse order.
    std::vector<std::thread> readers;
    std::atomic<int> matched{0};
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&, i] {
            std::string got(65536, '\0');
            if (f.Read(uint64_t(i) * 262144, got.data(), got.size(), true) == UF_OK &&
                got == bytes.substr(size_t(i) * 262144, 65536))
                ++matched;
        });
    }
    for (int i = 15; i >= 0; --i) {
        ASSERT_EQ(UF_OK, f.Write(uint64_t(i) * 65536, bytes.data() + size_t(i) * 65536, 65536));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(4, matched.load());

    // A read of a hole waits until another thread aborts; it then ends with UF_WOULD_BLOCK.
    ASSERT_EQ(UF_OK, f.SetSize(2 << 20));
    std::atomic<UFResult> result{-1};
    std::thread waiter([&] {
        char buf[128];
        result = f.Read(1 << 20, buf, sizeof(buf), true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(-1, result.load()); // still waiting
    f.AbortData();
    waiter.join();
    EXPECT_EQ(UF_WOULD_BLOCK, result.load());
    char buf[16];
    EXPECT_EQ(UF_WOULD_BLOCK, f.Read(0, buf, sizeof(buf), true)); // until cleared
    f.ClearAbortData();
    EXPECT_EQ(UF_OK, f.Read(0, buf, sizeof(buf), true));
}

TEST_F(PartialFileTest, InfoRecordsAreReplacedNotRepeated) {
    {
        PartialFile f;
        ASSERT_EQ(UF_OK, Open(f));
        ASSERT_EQ(UF_OK, f.SetNumber(6, 1));
        ASSERT_EQ(UF_OK, f.SetString(100, u"http://example/\u00e9"));
        ASSERT_EQ(UF_OK, f.SetNumber(6, 0x0102030405060708ull));
        ASSERT_EQ(UF_OK, f.SetBlob(40, Bytes("abc")));
    }
    const std::string image = ReadFile(infoPath_);
    std::vector<InfoRecord> records;
    ASSERT_EQ(InfoParse::Ok, ParseInfo(reinterpret_cast<const uint8_t*>(image.data()),
                                       image.size(), &records));
    ASSERT_EQ(3u, records.size()); // the count holds one record per key
    EXPECT_EQ(100, records[0].key);
    EXPECT_EQ(6, records[1].key);  // the replaced record went last
    EXPECT_EQ("00000003", Hex(image.substr(8, 4)));
    EXPECT_EQ("06" "00000008" "0102030405060708", Hex(image.substr(12 + 5 + 18, 13)));

    PartialFile f;
    ASSERT_EQ(UF_OK, Open(f));
    uint64_t n = 0;
    EXPECT_EQ(UF_OK, f.GetNumber(6, &n));
    EXPECT_EQ(0x0102030405060708ull, n);
    std::u16string s;
    EXPECT_EQ(UF_OK, f.GetString(100, &s));
    EXPECT_EQ(u"http://example/\u00e9", s);
    std::vector<uint8_t> blob;
    EXPECT_EQ(UF_OK, f.GetBlob(40, &blob));
    EXPECT_EQ(Bytes("abc"), blob);
    EXPECT_EQ(UF_NOT_FOUND, f.GetNumber(7, &n));
    // Wrong-sized values are not read as numbers or strings.
    EXPECT_EQ(UF_FAIL, f.GetNumber(40, &n)); // 3 bytes: refused, not read past its end
    ASSERT_EQ(UF_OK, f.SetBlob(41, std::vector<uint8_t>(9, 1)));
    EXPECT_EQ(UF_FAIL, f.GetNumber(41, &n));
    EXPECT_EQ(UF_FAIL, f.GetString(40, &s)); // no terminating zero
    EXPECT_EQ(UF_INVALID_PARAM, f.SetString(1, std::u16string(2049, u'a')));
    EXPECT_EQ(UF_INVALID_PARAM, f.SetBlob(1, std::vector<uint8_t>(100001)));
}

TEST_F(PartialFileTest, DamagedFilesAreStartedAfresh) {
    // A mask with a wrong magic is reinitialised; its bitmap is lost.
    {
        PartialFile f;
        ASSERT_EQ(UF_OK, Open(f));
        ASSERT_EQ(UF_OK, f.Write(0, TestBytes(256).data(), 256));
    }
    std::string mask = ReadFile(maskPath_);
    mask[0] = 'X';
    WriteFile(maskPath_, mask);
    // An info file claiming 257 records is rejected.
    std::string info = "OFND" + std::string("\0\0\0\1", 4) + std::string("\0\0\1\1", 4);
    for (int i = 0; i < 257; ++i)
        info += std::string(1, char(i & 0xff)) + std::string("\0\0\0\0", 4);
    WriteFile(infoPath_, info);
    {
        PartialFile f;
        ASSERT_EQ(UF_OK, Open(f));
        uint64_t present = 1, total = 1, n = 0;
        ASSERT_EQ(UF_OK, f.Sizes(&present, &total));
        EXPECT_EQ(0u, present);
        EXPECT_EQ(0u, total);
        EXPECT_EQ(UF_NOT_FOUND, f.GetNumber(0, &n));
    }
    EXPECT_EQ("4b534d4400000001" "0080" "0000000000000000",
              Hex(ReadFile(maskPath_).substr(0, 18)));
    EXPECT_EQ("4f464e4400000001" "00000000", Hex(ReadFile(infoPath_)));
}

TEST_F(PartialFileTest, StaleBitsOfAnOlderMaskAreNotTakenForPresentBlocks) {
    // An old, longer mask reinitialised at its start keeps stale bytes after the header; growing
    // the size must not read them as present blocks.
    std::string stale = "XSMD" + std::string(14, '\0') + std::string(64, '\xff');
    WriteFile(maskPath_, stale);
    PartialFile f;
    ASSERT_EQ(UF_OK, Open(f));
    ASSERT_EQ(UF_OK, f.SetSize(128 * 100));
    uint64_t o = 0, l = 128 * 100;
    ASSERT_EQ(UF_OK, f.FindMissing(&o, &l));
    EXPECT_EQ(0u, o);
    EXPECT_EQ(128u * 100, l);
    // The same for bits beyond the last block inside the last byte of a valid mask.
    f.Close();
    std::string mask = "KSMD" + std::string("\0\0\0\1\0\x80", 6) + std::string("\0\0\0\0\0\0\1\0", 8) +
                       std::string("\xff\xff", 2); // 256 bytes: blocks 0, 1 and 14 stale bits
    WriteFile(maskPath_, mask);
    PartialFile g;
    ASSERT_EQ(UF_OK, Open(g));
    uint64_t present = 0;
    ASSERT_EQ(UF_OK, g.Sizes(&present, nullptr));
    EXPECT_EQ(256u, present);
    ASSERT_EQ(UF_OK, g.SetSize(128 * 16));
    o = 256;
    l = 128 * 14;
    ASSERT_EQ(UF_OK, g.FindMissing(&o, &l));
    EXPECT_EQ(256u, o);
    EXPECT_EQ(128u * 14, l);
    // Nor in the file: the grown mask, opened again, still claims blocks 0 and 1 only.
    g.Close();
    PartialFile h;
    ASSERT_EQ(UF_OK, Open(h));
    ASSERT_EQ(UF_OK, h.Sizes(&present, nullptr));
    EXPECT_EQ(256u, present);
}

// Bits reach the mask file in batches made off the writer's thread. While a writer goes on, every
// block the mask file claims must hold its bytes in the data file; the bits arrive without a close.
TEST_F(PartialFileTest, MaskBatchesClaimOnlyWrittenBytesWhileAWriterGoesOn) {
    constexpr uint64_t kSize = UriFileData::kMaskSyncBytes + (8 << 20); // one batch by size
    constexpr uint64_t kPiece = 256 << 10;
    const std::string bytes = TestBytes(kSize, 7);
    PartialFile f;
    ASSERT_EQ(UF_OK, Open(f));
    ASSERT_EQ(UF_OK, f.SetSize(kSize));
    // Claimed bytes in the files on disk; a claimed block that does not match fails the test.
    auto claimedOnDisk = [&]() -> uint64_t {
        const std::string mask = ReadFile(maskPath_);
        const std::string data = ReadFile(dataPath_);
        MaskHeader h;
        if (!ParseMaskHeader(reinterpret_cast<const uint8_t*>(mask.data()), mask.size(),
                             mask.size(), &h))
            return 0;
        const auto* bitmap = reinterpret_cast<const uint8_t*>(mask.data()) + kMaskHeaderBytes;
        const uint64_t blocks = MaskBlockCount(h.totalSize, h.blockSize);
        uint64_t claimed = 0;
        for (uint64_t b = FindBlock(bitmap, 0, blocks, true); b < blocks;
             b = FindBlock(bitmap, b, blocks, true)) {
            const uint64_t end = FindBlock(bitmap, b, blocks, false);
            const uint64_t from = b * h.blockSize, to = std::min(end * h.blockSize, kSize);
            EXPECT_GE(data.size(), to) << "claimed bytes beyond the data file at " << from;
            EXPECT_TRUE(data.size() >= to && data.compare(from, to - from, bytes, from, to - from) == 0)
                << "claimed bytes [" << from << ", " << to << ") were not written";
            claimed += to - from;
            b = end;
        }
        return claimed;
    };
    // The writer goes backwards in pieces, so that each batch covers a new stretch of the bitmap.
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (uint64_t at = kSize; at > 0; at -= kPiece)
            EXPECT_EQ(UF_OK, f.Write(at - kPiece, bytes.data() + (at - kPiece), kPiece));
        written = true;
    });
    while (!written && !HasFailure())
        claimedOnDisk();
    writer.join();
    // Everything reaches the mask within the batch interval, without a close.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint64_t claimed = 0;
    while ((claimed = claimedOnDisk()) < kSize && !HasFailure() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(kSize, claimed);
}

// A store whose resource changed forgets every block: on disk before Discard returns, and for
// good (neither the batch pending then nor the close claims them again). A reader waiting for a
// block meanwhile gets the bytes written after.
TEST_F(PartialFileTest, DiscardForgetsEveryBlockForGood) {
    constexpr uint64_t kSize = 4 << 20, kPiece = 256 << 10;
    const std::string a = TestBytes(kSize, 3), b = TestBytes(kSize, 4);
    auto claimedOnDisk = [&]() -> uint64_t {
        const std::string mask = ReadFile(maskPath_);
        MaskHeader h;
        if (!ParseMaskHeader(reinterpret_cast<const uint8_t*>(mask.data()), mask.size(),
                             mask.size(), &h))
            return ~uint64_t{0};
        return CountPresentBytes(reinterpret_cast<const uint8_t*>(mask.data()) + kMaskHeaderBytes,
                                 h);
    };
    {
        PartialFile f;
        ASSERT_EQ(UF_OK, Open(f));
        ASSERT_EQ(UF_OK, f.SetSize(kSize));
        for (uint64_t at = 0; at < kSize / 2; at += kPiece)
            ASSERT_EQ(UF_OK, f.Write(at, a.data() + at, kPiece));
        ASSERT_EQ(UF_OK, f.MarkSizeFinal(kSize)); // a batch: the first half is claimed on disk
        ASSERT_EQ(kSize / 2, claimedOnDisk());
        for (uint64_t at = kSize / 2; at + kPiece < kSize; at += kPiece)
            ASSERT_EQ(UF_OK, f.Write(at, a.data() + at, kPiece)); // bits not on disk yet
        ASSERT_EQ(UF_OK, f.Discard());
        EXPECT_EQ(0u, claimedOnDisk());
        uint64_t present = 1, total = 1;
        ASSERT_EQ(UF_OK, f.Sizes(&present, &total));
        EXPECT_EQ(0u, total);
        EXPECT_FALSE(f.SizeFinal());
        uint64_t at = 0, length = kSize;
        ASSERT_EQ(UF_OK, f.FindMissing(&at, &length));
        char byte;
        EXPECT_EQ(UF_PENDING, f.Read(0, &byte, 1, false));
    }
    EXPECT_EQ(0u, claimedOnDisk()) << "the close claimed discarded blocks";

    PartialFile f;
    ASSERT_EQ(UF_OK, Open(f));
    uint64_t present = 1, total = 1;
    ASSERT_EQ(UF_OK, f.Sizes(&present, &total));
    EXPECT_EQ(0u, present);
    for (uint64_t at = 0; at < kSize / 2; at += kPiece)
        ASSERT_EQ(UF_OK, f.Write(at, a.data() + at, kPiece));
    // A reader waits for the last piece while the store is discarded and the new bytes come.
    std::string got(kPiece, '\0');
    std::atomic<UFResult> read{-1};
    std::thread reader([&] { read = f.Read(kSize - kPiece, got.data(), kPiece, true); });
    ASSERT_EQ(UF_OK, f.Discard());
    for (uint64_t at = 0; at < kSize; at += kPiece)
        ASSERT_EQ(UF_OK, f.Write(at, b.data() + at, kPiece));
    reader.join();
    EXPECT_EQ(UF_OK, read.load());
    EXPECT_TRUE(got == b.substr(kSize - kPiece)) << "the waiting reader got old bytes";
    f.Close();
    EXPECT_EQ(kSize, claimedOnDisk());
    EXPECT_TRUE(ReadFile(dataPath_) == b);
}

// ---- the two readers fed cut and damaged images ----

std::vector<uint8_t> SampleInfo() {
    std::vector<InfoRecord> records(3);
    records[0].key = 100;
    records[0].value = Bytes(std::string("http://h/x") + '\0');
    records[1].key = 6;
    records[1].value = std::vector<uint8_t>(8, 7);
    records[2].key = 200;
    records[2].value = {};
    return BuildInfo(records);
}

std::vector<uint8_t> SampleMask() {
    MaskHeader h{128, 128 * 20 + 5}; // 21 blocks, 3 bitmap bytes
    std::vector<uint8_t> image(kMaskHeaderBytes);
    BuildMaskHeader(h, image.data());
    image.insert(image.end(), {0xff, 0x0f, 0x08});
    return image;
}

TEST(PartialFileFormat, InfoReaderOnEveryCutAndEveryFlippedByte) {
    const std::vector<uint8_t> image = SampleInfo();
    std::vector<InfoRecord> records;
    ASSERT_EQ(InfoParse::Ok, ParseInfo(image.data(), image.size(), &records));
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(image, BuildInfo(records));
    for (size_t cut = 0; cut < image.size(); ++cut) {
        // Exactly `cut` bytes on the heap: a read past them is caught by the sanitizer build.
        std::vector<uint8_t> part(image.begin(), image.begin() + cut);
        EXPECT_NE(InfoParse::Ok, ParseInfo(part.data(), part.size(), &records)) << cut;
        EXPECT_TRUE(records.empty());
    }
    for (size_t i = 0; i < image.size(); ++i) {
        std::vector<uint8_t> flipped = image;
        flipped[i] ^= 0xff;
        InfoParse r = ParseInfo(flipped.data(), flipped.size(), &records);
        if (i < 12) {
            EXPECT_NE(InfoParse::Ok, r) << i; // magic, version and the count are all checked
        }
        if (r == InfoParse::Ok) {
            for (const InfoRecord& rec : records)
                EXPECT_LE(rec.value.size(), kInfoMaxValueBytes);
        }
    }
}

TEST(PartialFileFormat, MaskReaderOnEveryCutAndEveryFlippedByte) {
    const std::vector<uint8_t> image = SampleMask();
    MaskHeader h;
    ASSERT_TRUE(ParseMaskHeader(image.data(), image.size(), image.size(), &h));
    EXPECT_EQ(8u * 128 + 4 * 128 + 5, CountPresentBytes(image.data() + kMaskHeaderBytes, h));
    for (size_t cut = 0; cut < image.size(); ++cut) {
        std::vector<uint8_t> part(image.begin(), image.begin() + cut);
        EXPECT_FALSE(ParseMaskHeader(part.data(), part.size(), part.size(), &h)) << cut;
    }
    for (size_t i = 0; i < image.size(); ++i) {
        std::vector<uint8_t> flipped = image;
        flipped[i] ^= 0xff;
        if (ParseMaskHeader(flipped.data(), flipped.size(), flipped.size(), &h)) {
            EXPECT_GE(i, 8u) << "magic and version are checked";
            const uint64_t present = CountPresentBytes(flipped.data() + kMaskHeaderBytes, h);
            EXPECT_LE(present, h.totalSize);
        }
    }
}

// The store's own mask loading over the same cut and flipped files: it never fails to open,
// never claims more than the size, and a damaged header starts the mask afresh.
TEST_F(PartialFileTest, OpeningCutAndFlippedMaskFiles) {
    const std::vector<uint8_t> image = SampleMask();
    auto openWith = [&](const std::vector<uint8_t>& bytes) {
        WriteFile(maskPath_, std::string(bytes.begin(), bytes.end()));
        PartialFile f;
        EXPECT_EQ(UF_OK, Open(f));
        uint64_t present = 0, total = 0;
        EXPECT_EQ(UF_OK, f.Sizes(&present, &total));
        EXPECT_LE(present, total);
        return present;
    };
    EXPECT_EQ(8u * 128 + 4 * 128 + 5, openWith(image));
    for (size_t cut = 0; cut < image.size(); ++cut)
        EXPECT_EQ(0u, openWith(std::vector<uint8_t>(image.begin(), image.begin() + cut))) << cut;
    for (size_t i = 0; i < image.size(); ++i) {
        std::vector<uint8_t> flipped = image;
        flipped[i] ^= 0xff;
        openWith(flipped);
    }
}

} // namespace
