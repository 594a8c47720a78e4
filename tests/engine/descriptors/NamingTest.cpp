// Descriptors: the naming rules (sanitized names, the unique-name rule) and the chunk arithmetic.
#include "engine/EngineTestSupport.h"
#include "engine/descriptors/ChunkLayout.h"
#include "engine/descriptors/FileNaming.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace korvo::test;

// Sanitizing maps each of the characters in ?*:|"<> to an underscore, keeps both slash kinds, and
// turns an empty name, "." or ".." into "undefined", while "..." passes unchanged. The numbered
// names put "(n)" before the last extension only: "movie.avi.ddp" becomes "movie.avi(1).ddp", and
// a dot in a directory step ("/d.x/") is not taken as an extension.
TEST(FileNaming, SanitizeAndNumberedNames) {
    struct {
        std::u16string in, out;
    } sanitize[] = {
        {u"a:b?", u"a_b_"},
        {u"?*:|\"<>", u"_______"},
        {u"dir/sub\\name.avi", u"dir/sub\\name.avi"}, // slashes stay
        {u"", u"undefined"},
        {u".", u"undefined"},
        {u"..", u"undefined"},
        {u"...", u"..."},
        {u"My File.avi", u"My File.avi"},
    };
    for (const auto& c : sanitize) {
        EXPECT_EQ(SanitizeFileName(c.in), c.out) << U8(c.in);
    }
    struct {
        std::u16string path;
        uint32_t n;
        std::u16string out;
    } numbered[] = {
        {u"/d/movie.avi.ddp", 1, u"/d/movie.avi(1).ddp"},
        {u"/d/movie.avi.ddp", 2, u"/d/movie.avi(2).ddp"},
        {u"/d/movie.avi", 1, u"/d/movie(1).avi"},
        {u"/d/noext", 12, u"/d/noext(12)"},
        {u"/d.x/noext", 3, u"/d.x/noext(3)"},
        {u"/d/movie.avi", kMaxUniqueNameNumber, u"/d/movie(9999999).avi"},
    };
    for (const auto& c : numbered) {
        EXPECT_EQ(NumberedFileName(c.path, c.n), c.out) << U8(c.path);
    }
}

// The callback's answer drives the rule: kTaken moves on to the next number, kDone accepts the
// candidate and writes it to the path, kFailed stops at once. An optional limit caps the numbers
// tried.
TEST(FileNaming, UniqueNameRuleStopsOnFailureAndAtTheLimit) {
    std::vector<std::u16string> tried;
    std::u16string path = u"/d/a.b";
    EXPECT_TRUE(ApplyUniqueNameRule(&path, [&](const std::u16string& c) {
        tried.push_back(c);
        return tried.size() < 3 ? NameAttempt::kTaken : NameAttempt::kDone;
    }));
    EXPECT_EQ(path, u"/d/a(2).b");
    EXPECT_EQ(tried, (std::vector<std::u16string>{u"/d/a.b", u"/d/a(1).b", u"/d/a(2).b"}));

    path = u"/d/a.b";
    tried.clear();
    EXPECT_FALSE(ApplyUniqueNameRule(&path, [&](const std::u16string& c) {
        tried.push_back(c);
        return NameAttempt::kFailed;
    }));
    EXPECT_EQ(tried.size(), 1u);
    EXPECT_EQ(path, u"/d/a.b");

    size_t attempts = 0;
    std::u16string last;
    EXPECT_FALSE(ApplyUniqueNameRule(
        &path,
        [&](const std::u16string& c) {
            ++attempts;
            last = c;
            return NameAttempt::kTaken;
        },
        40));
    // With a limit of 40, the bare name plus (1) to (40) gives 41 attempts; every one was taken,
    // so the result is false and the path keeps its first value.
    EXPECT_EQ(attempts, 41u); // the name itself and 1 to 40
    EXPECT_EQ(last, u"/d/a(40).b");
    EXPECT_EQ(path, u"/d/a.b");
    EXPECT_EQ(kMaxUniqueNameNumber, 9999999u);
}

// The cases show BitmapBytes is LastChunkIndex / 8 + 1, where LastChunkIndex is total / chunk. An
// exact multiple such as 8 * 32768 gives index 8 and 2 bytes, though only 8 chunks exist. A total
// of 0 still gets 1 byte.
TEST(ChunkLayout, Arithmetic) {
    struct {
        uint64_t total, chunk;
        uint64_t lastIndex, count, bitmapBytes;
    } cases[] = {
        {100, 32768, 0, 1, 1},   {32768 * 8, 32768, 8, 8, 2}, {32768 * 8 - 1, 32768, 7, 8, 1},
        {40000, 16384, 2, 3, 1}, {0, 16384, 0, 0, 1},
    };
    for (const auto& c : cases) {
        ChunkLayout l{c.total, c.chunk};
        EXPECT_TRUE(l.Valid());
        EXPECT_EQ(l.LastChunkIndex(), c.lastIndex) << c.total;
        EXPECT_EQ(l.ChunkCount(), c.count) << c.total;
        EXPECT_EQ(l.BitmapBytes(), c.bitmapBytes) << c.total;
    }
    ChunkLayout l{40000, 16384};
    EXPECT_EQ(l.ChunkBegin(2), 32768u);
    // The last chunk is short: 40000 - 32768 = 7232. An index past the end has length 0.
    EXPECT_EQ(l.ChunkLength(2), 7232u);
    EXPECT_EQ(l.ChunkLength(3), 0u);
    ChunkLayout huge{~uint64_t{0}, uint64_t{1} << 63};
    // 2 * 2^63 would wrap to 0, so the end is clamped to the total instead.
    EXPECT_EQ(huge.ChunkEnd(1), ~uint64_t{0}); // no overflow at the top of the range
    EXPECT_FALSE((ChunkLayout{100, 0}.Valid()));
    EXPECT_FALSE((ChunkLayout{~uint64_t{0}, 1}.Valid())); // the bitmap would be far too large

    uint8_t bitmap[2] = {0, 0};
    ChunkLayout::SetBit(bitmap, 0);
    ChunkLayout::SetBit(bitmap, 9);
    // Bits fill each byte from its low end: bit 9 is byte 1, bit 1, giving 0x02.
    EXPECT_EQ(bitmap[0], 0x01);
    EXPECT_EQ(bitmap[1], 0x02);
    EXPECT_TRUE(ChunkLayout::BitSet(bitmap, 9));
    ChunkLayout::ClearBit(bitmap, 9);
    EXPECT_FALSE(ChunkLayout::BitSet(bitmap, 9));
}
