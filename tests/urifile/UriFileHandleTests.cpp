// UriFileHandle over a real local file: own positions, seek bounds, abort of one handle.
#include "UriFileTestSupport.h"
#include "common/TestSupport.h"
#include "urifile/UriFileHandle.h"
#include "urifile/UriFileLocal.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace korvo::test;

namespace {

// Each test writes a fresh 65536-byte file and opens it once into shared_. Every handle made in
// the test wraps that one UriFileLocal and reads it through its own position.
class HandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        content_ = TestBytes(65536, 7);
        std::string path = MakeTempDir("handle") + "/shared.bin";
        WriteFile(path, content_);
        // A fatal failure here makes gtest skip the test body, so no test runs against an unopened
        // file.
        ASSERT_EQ(UF_OK, shared_.Open(FileUrlOf(path).c_str()));
    }

    std::string content_;
    UriFileLocal shared_;
};

// The handle rejects any seek that would land outside [0, size] and keeps its position, where the
// local file clamps at 0. For example, from 100, SEEK_FORWARD by size - 99 would reach 65537, one
// past the 65536-byte end, so it fails and Tell still reports 100.
TEST_F(HandleTest, SeekStaysWithinZeroAndTheSize) {
    UriFileHandle handle(&shared_);
    const uint64_t size = content_.size();
    // Each row gives the seek arguments, the result the seek must return and the position Tell
    // must report after it.
    struct Case {
        uint64_t distance;
        int32_t origin;
        UFResult result;
        uint64_t position; // from a start position of 100
    } cases[] = {
        {size, SEEK_FROM_START, UF_OK, size},
        {size + 1, SEEK_FROM_START, UF_FAIL, 100},
        {size - 100, SEEK_FORWARD, UF_OK, size},
        {size - 99, SEEK_FORWARD, UF_FAIL, 100},
        {UINT64_MAX, SEEK_FORWARD, UF_FAIL, 100}, // must not wrap
        {100, SEEK_BACKWARD, UF_OK, 0},
        {101, SEEK_BACKWARD, UF_FAIL, 100},
        {0, SEEK_BACK_FROM_END, UF_OK, size},
        {size, SEEK_BACK_FROM_END, UF_OK, 0},
        {size + 1, SEEK_BACK_FROM_END, UF_FAIL, 100},
        {0, 7, UF_FAIL, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.distance << " origin " << c.origin);
        // Each case restarts at 100, so a failed seek shows as the position staying at 100 rather
        // than where the previous case left it.
        ASSERT_EQ(UF_OK, handle.Seek(100, SEEK_FROM_START));
        EXPECT_EQ(c.result, handle.Seek(c.distance, c.origin));
        uint64_t position = 0;
        ASSERT_EQ(UF_OK, handle.Tell(&position));
        EXPECT_EQ(c.position, position);
    }
}

// Two handles on the same UriFileLocal read alternately. Each must see the bytes at its own
// position even though the other handle has just read elsewhere in the shared file.
TEST_F(HandleTest, HandlesKeepTheirOwnPositions) {
    UriFileHandle a(&shared_), b(&shared_);
    ASSERT_EQ(UF_OK, b.Seek(30000, SEEK_FROM_START));
    char bufA[1000], bufB[1000];
    // There are five rounds of 1000 bytes each, so a ends at 5000 and b at 30000 + 5000 = 35000.
    for (int i = 0; i < 5; ++i) {
        uint32_t la = sizeof(bufA), lb = sizeof(bufB);
        ASSERT_EQ(UF_OK, a.Read(bufA, &la, true));
        ASSERT_EQ(UF_OK, b.Read(bufB, &lb, true));
        EXPECT_EQ(content_.substr(i * 1000, 1000), std::string(bufA, la));
        EXPECT_EQ(content_.substr(30000 + i * 1000, 1000), std::string(bufB, lb));
    }
    uint64_t pa = 0, pb = 0;
    a.Tell(&pa);
    b.Tell(&pb);
    EXPECT_EQ(5000u, pa);
    EXPECT_EQ(35000u, pb);
    // At the end: the shared file's end-of-file result passes through, the position stays.
    ASSERT_EQ(UF_OK, a.Seek(0, SEEK_BACK_FROM_END));
    uint32_t la = sizeof(bufA);
    // The read at the end returns UF_END_OF_FILE, and Tell below shows the position stays at the
    // size.
    EXPECT_EQ(UF_END_OF_FILE, a.Read(bufA, &la, true));
    a.Tell(&pa);
    EXPECT_EQ(content_.size(), pa);
}

// Handle a is aborted and cleared 20 times while b reads on another thread. Abort must act on a
// alone, so b never sees a failure or wrong bytes.
TEST_F(HandleTest, AbortingOneHandleLeavesTheOthersReading) {
    UriFileHandle a(&shared_), b(&shared_);
    // Both handles get a count of 2. In the CancelRequests test, a count above 1 keeps a call from
    // reaching the underlying file.
    a.SetShareCount(2);
    b.SetShareCount(2);
    std::atomic<bool> stop{false};
    std::atomic<int> bReads{0};
    std::atomic<int> bFailures{0};
    // b reads the whole file over and over while a is aborted and cleared repeatedly; every read
    // of b must succeed with the right bytes (it waits out a's aborts of the shared file).
    std::thread reader([&] {
        std::vector<char> buffer(4096);
        while (!stop) {
            uint64_t position = 0;
            b.Tell(&position);
            // Once b reaches the end it goes back to 0, so it keeps reading full 4096-byte blocks
            // (65536 is 16 of them) and never hits end-of-file.
            if (position >= content_.size())
                b.Seek(0, SEEK_FROM_START), position = 0;
            uint32_t length = static_cast<uint32_t>(buffer.size());
            UFResult r = b.Read(buffer.data(), &length, true);
            // The bytes are checked against content_ at the position Tell reported before the
            // read.
            if (r != UF_OK || content_.compare(position, length, buffer.data(), length) != 0)
                ++bFailures;
            ++bReads;
        }
    });
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(UF_OK, a.Abort());
        char byte;
        uint32_t length = 1;
        // While aborted, a refuses even a one-byte read at once and reports 0 bytes read.
        EXPECT_EQ(UF_WOULD_BLOCK, a.Read(&byte, &length, true));
        EXPECT_EQ(0u, length);
        ASSERT_EQ(UF_OK, a.ClearAbort());
    }
    int before = bReads;
    // After the abort loop, b must make more than ten further reads within 60 seconds. This shows
    // it was not left blocked.
    EXPECT_TRUE(WaitUntil([&] { return bReads > before + 10; }, std::chrono::seconds(60)));
    stop = true;
    reader.join();
    EXPECT_EQ(0, bFailures);

    // After its own ClearAbort, a reads again.
    char byte;
    uint32_t length = 1;
    // ReadAt gives the byte at offset 5 whatever a's position was.
    EXPECT_EQ(UF_OK, a.ReadAt(5, &byte, &length, true));
    EXPECT_EQ(content_[5], byte);
}

// A file subclass counts CancelRequests calls. This shows whether the handle forwards the call,
// given that it returns UF_OK either way.
TEST_F(HandleTest, CancelRequestsPassesOnOnlyWhenNotShared) {
    // A file that records what reaches it.
    struct Counting : UriFileLocal {
        int cancels = 0;
        UFResult CancelRequests() override {
            ++cancels;
            return UF_OK;
        }
    } counting;
    UriFileHandle handle(&counting);
    // A new handle starts with a share count of 1, and at that count the call is forwarded.
    EXPECT_EQ(1u, handle.GetShareCount());
    EXPECT_EQ(UF_OK, handle.CancelRequests());
    EXPECT_EQ(1, counting.cancels);
    // At 3 the handle returns UF_OK without calling the file, so the count stays at 1.
    handle.SetShareCount(3);
    EXPECT_EQ(UF_OK, handle.CancelRequests());
    EXPECT_EQ(1, counting.cancels);
    // A count of 0 forwards again: only counts above 1 hold the call back.
    handle.SetShareCount(0);
    EXPECT_EQ(UF_OK, handle.CancelRequests());
    EXPECT_EQ(2, counting.cancels);
}

// A handle with a null file fails every operation with UF_FAIL, but GetServerName returns
// UF_NOT_IMPLEMENTED.
TEST(HandleWithoutFile, EveryOperationFails) {
    UriFileHandle handle(nullptr);
    char byte;
    uint32_t length = 1;
    uint64_t value = 0;
    int32_t state = 0;
    EXPECT_EQ(UF_FAIL, handle.Read(&byte, &length, true));
    EXPECT_EQ(UF_FAIL, handle.Seek(0, SEEK_FROM_START));
    EXPECT_EQ(UF_FAIL, handle.GetInfo(UF_INFO_TOTAL_SIZE, &value));
    EXPECT_EQ(UF_FAIL, handle.GetState(&state));
    EXPECT_EQ(UF_FAIL, handle.Abort());
    EXPECT_EQ(UF_FAIL, handle.CancelRequests());
    std::u16string text;
    EXPECT_EQ(UF_NOT_IMPLEMENTED, handle.GetServerName(&text));
}

} // namespace
