// The download job's choice of the next range and its rate window, as tables: random access from
// the readers' wants, the reader's request or the cursor; the readers' wants alone; sequential
// from the cursor.
#include "engine/job/JobScheduler.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// "1" marks a set bit, anything else a clear one.
std::vector<uint8_t> Bits(const std::string& marks, uint64_t bytes) {
    // The bitmap is zero-filled to the layout's byte count, so every chunk past the end of the
    // marks stays clear, and mark i sets chunk i's bit.
    std::vector<uint8_t> out(bytes, 0);
    for (size_t i = 0; i < marks.size(); ++i) {
        if (marks[i] == '1') {
            ChunkLayout::SetBit(out.data(), i);
        }
    }
    return out;
}

} // namespace

TEST(Scheduler, RandomAccessTable) {
    const ChunkLayout layout{100 * 1000, 1000}; // 100 chunks
    // Each row runs on fresh bitmaps and on a cursor built from its own cursor and lastRequest
    // fields, so no row depends on another.
    struct Case {
        const char* name;
        std::string valid, requested;
        uint64_t clientRequest, cursor, lastRequest;
        // The rows use the four values as lowest chunk, highest chunk, most chunks per run (0 for
        // no limit) and alignment: {10, 20, 0, 1} yields chunks 10 to 20, a run of 11, and {0,
        // ~0ull, 4, 4} after requested chunks 0 to 2 yields chunks 4 to 7.
        RangeRequest request;
        PYRPluginResult result;
        // In every row cursorAfter equals first, so the cursor ends on the run's first chunk; in
        // the wrap row, request 500 lies past chunk 99, and the run starts at 0 with 2 chunks.
        uint64_t first, count, cursorAfter;
        // With wants {70, 30} and a new request 50, the run is chunk 70; once 70 is requested, 30
        // wins; a want of 100 or more lies past chunk 99, so cursor 10 is used; in range 20 to 40,
        // 70 is skipped for 30; want 6 with alignment 4 starts the run at 4.
        std::vector<uint64_t> wants = {}; // readers' wants, longest waiting first
    } cases[] = {
        {"a new request starts the scan there", "", "", 50, 10, 0, {0, ~0ull, 1, 1}, 0, 50, 1, 50},
        {"the same request continues at the cursor",
         "",
         "",
         50,
         10,
         50,
         {0, ~0ull, 1, 1},
         0,
         10,
         1,
         10},
        {"alignment skips to the next multiple", "", "111", 0, 0, 0, {0, ~0ull, 4, 4}, 0, 4, 4, 4},
        {"valid and requested chunks are skipped",
         "11",
         "0011",
         0,
         0,
         0,
         {0, ~0ull, 0, 1},
         0,
         4,
         96,
         4},
        {"the range limits bound the run", "", "", 0, 0, 0, {10, 20, 0, 1}, 0, 10, 11, 10},
        {"past the end wraps to 0", "", "", 500, 0, 0, {0, ~0ull, 2, 1}, 0, 0, 2, 0},
        {"nothing left", std::string(100, '1'), "", 0, 0, 0, {0, ~0ull, 1, 1}, 1, 0, 0, 0},
        {"the longest waiting want goes before a new shared request",
         "",
         "",
         50,
         10,
         0,
         {0, ~0ull, 1, 1},
         0,
         70,
         1,
         70,
         {70, 30}},
        {"a want already handed out gives way to the next one",
         "",
         std::string(70, '0') + "1",
         50,
         10,
         50,
         {0, ~0ull, 1, 1},
         0,
         30,
         1,
         30,
         {70, 30}},
        {"a want already valid gives way to the shared request",
         std::string(70, '0') + "1",
         "",
         50,
         10,
         0,
         {0, ~0ull, 1, 1},
         0,
         50,
         1,
         50,
         {70}},
        {"a want past the end is ignored",
         "",
         "",
         50,
         10,
         50,
         {0, ~0ull, 1, 1},
         0,
         10,
         1,
         10,
         {100, ~0ull}},
        {"a want outside the plug-in's range is left to others",
         "",
         "",
         50,
         10,
         50,
         {20, 40, 1, 1},
         0,
         30,
         1,
         30,
         {70, 30}},
        {"a want starts its run at the alignment below it",
         "",
         "",
         0,
         0,
         0,
         {0, ~0ull, 4, 4},
         0,
         4,
         4,
         4,
         {6}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> valid = Bits(c.valid, layout.BitmapBytes());
        std::vector<uint8_t> requested = Bits(c.requested, layout.BitmapBytes());
        // The cursor takes the scan position and then the last request seen: a clientRequest equal
        // to lastRequest continues at the cursor (10), while a different one restarts the scan at
        // the request (50).
        SchedulerCursor cursor{c.cursor, c.lastRequest};
        uint64_t first = 0, count = 0;
        EXPECT_EQ(NextRangeRandom(layout, valid.data(), requested.data(), c.clientRequest, c.wants,
                                  &cursor, c.request, &first, &count),
                  c.result)
            << c.name;
        // A failing row checks only the result code; first, count and the cursor are left
        // unchecked.
        if (c.result == PYR_PLUGIN_OK) {
            EXPECT_EQ(first, c.first) << c.name;
            EXPECT_EQ(count, c.count) << c.name;
            EXPECT_EQ(cursor.next, c.cursorAfter) << c.name;
            // The call must mark every chunk it hands out as requested, which is what makes the
            // next call skip them.
            for (uint64_t i = first; i < first + count; ++i) {
                EXPECT_TRUE(ChunkLayout::BitSet(requested.data(), i)) << c.name;
            }
        }
    }
}

TEST(Scheduler, WantedOnlyTable) {
    // The readers' connection takes runs from readers' wants only, never from the cursor.
    const ChunkLayout layout{100 * 1000, 1000}; // 100 chunks
    struct Case {
        const char* name;
        std::string valid, requested;
        // Want 40 gives a run of 8 from 40; wants 0 and 9, already valid or requested, fall to 60;
        // requested chunk 13 cuts the run from 10 to 3 chunks; want 98 reaches only 99; want 41
        // with alignment 4 still starts at 41; in range 10 to 60, want 5 is skipped and 50 runs to
        // 60, 11 chunks.
        std::vector<uint64_t> wants;
        RangeRequest request;
        PYRPluginResult result;
        uint64_t first, count;
    } cases[] = {
        {"no wants: nothing, whatever is missing", "", "", {}, {0, ~0ull, 8, 1}, 1, 0, 0},
        {"the run opens at the want and stops at the wanted count",
         "",
         "",
         {40},
         {0, ~0ull, 8, 1},
         0,
         40,
         8},
        {"a want already fetched or held is passed over",
         "1",
         "0000000001",
         {0, 9, 60},
         {0, ~0ull, 8, 1},
         0,
         60,
         8},
        {"the run stops at a requested chunk",
         "",
         "00000000000001",
         {10},
         {0, ~0ull, 8, 1},
         0,
         10,
         3},
        {"the run stops at the last chunk", "", "", {98}, {0, ~0ull, 8, 1}, 0, 98, 2},
        {"alignment is ignored: the reader waits at the want",
         "",
         "",
         {41},
         {0, ~0ull, 8, 4},
         0,
         41,
         8},
        {"a want outside the plug-in's range is not its",
         "",
         "",
         {5, 50},
         {10, 60, 0, 1},
         0,
         50,
         11},
        {"every want taken: nothing", "", "0000011111", {5, 9}, {0, ~0ull, 8, 1}, 1, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> valid = Bits(c.valid, layout.BitmapBytes());
        std::vector<uint8_t> requested = Bits(c.requested, layout.BitmapBytes());
        // No row expects 77, so a failing call is seen to leave the cursor alone, and a successful
        // one is seen to move it to the want's chunk.
        SchedulerCursor cursor{77, 0};
        uint64_t first = 0, count = 0;
        EXPECT_EQ(NextRangeWanted(layout, valid.data(), requested.data(), c.wants, &cursor,
                                  c.request, &first, &count),
                  c.result)
            << c.name;
        if (c.result != PYR_PLUGIN_OK) {
            EXPECT_EQ(cursor.next, 77u) << c.name;
            continue;
        }
        EXPECT_EQ(first, c.first) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
        EXPECT_EQ(cursor.next, c.first) << c.name << ": the others go on after the want";
        for (uint64_t i = first; i < first + count; ++i) {
            EXPECT_TRUE(ChunkLayout::BitSet(requested.data(), i)) << c.name;
        }
    }
}

TEST(Scheduler, SequentialIgnoresRangesAndSkipsValidChunks) {
    // 10001 bytes in 1000-byte chunks gives chunks 0 to 9 of 1000 bytes each and chunk 10 of 1
    // byte.
    const ChunkLayout layout{10 * 1000 + 1, 1000}; // 11 chunks, the last of 1 byte
    std::vector<uint8_t> valid = Bits("111", layout.BitmapBytes());
    SchedulerCursor cursor{0, 0};
    uint64_t first = 0, count = 0;
    // Chunks 0 to 2 are valid, so a run of at most 4 from cursor 0 covers chunks 3 to 6.
    ASSERT_EQ(NextRangeSequential(layout, valid.data(), &cursor, 4, &first, &count), 0);
    EXPECT_EQ(first, 3u);
    EXPECT_EQ(count, 4u);
    cursor.next = 9;
    // From chunk 9, only chunks 9 and 10 remain before the end.
    ASSERT_EQ(NextRangeSequential(layout, valid.data(), &cursor, 4, &first, &count), 0);
    EXPECT_EQ(count, 2u); // never past the end
    // A run ends before a chunk that is there (a resumed download): never fetched twice.
    valid = Bits("11100110000", layout.BitmapBytes());
    cursor.next = 0;
    ASSERT_EQ(NextRangeSequential(layout, valid.data(), &cursor, 4, &first, &count), 0);
    EXPECT_EQ(first, 3u);
    EXPECT_EQ(count, 2u);
    valid = Bits(std::string(11, '1'), layout.BitmapBytes());
    // With every chunk valid there is no run, and the call returns 1 instead of 0.
    EXPECT_EQ(NextRangeSequential(layout, valid.data(), &cursor, 4, &first, &count), 1);
}

TEST(RateWindowTest, ZeroInTheFirstSecondAndAfterClearing) {
    RateWindow w;
    // Times here are in milliseconds (61001 is just past a minute), and a base above 2 to the 32nd
    // makes the window work on times that a 32-bit count would wrap.
    const uint64_t base = (uint64_t{1} << 32) + 5; // past a 32-bit wrap
    w.Add(base, 1000);
    // A single sample, read one second later, still reports 0.
    EXPECT_EQ(w.Rate(base + 1000), 0u);
    w.Add(base + 1500, 1000);
    EXPECT_EQ(w.Rate(base + 2000), 8000u); // 16000 bits over 2 s
    EXPECT_EQ(w.Rate(base - 1), 0u);       // a clock that went back expires everything
    w.Add(base, 1000);
    // Clear drops the sample just added, so a read 5 seconds later, well inside the minute, gives
    // 0.
    w.Clear();
    EXPECT_EQ(w.Rate(base + 5000), 0u);
    w.Add(base, 1000);
    EXPECT_EQ(w.Rate(base + 61001), 0u); // older than a minute
}
