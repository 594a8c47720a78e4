// UriFileLocal over real files in the test's private directory.
#include "UriFileTestSupport.h"
#include "common/TestSupport.h"
#include "urifile/UriFileLocal.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace korvo::test;

namespace {

// Each test opens a fresh 100000-byte file whose name contains a space.
class LocalFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        content_ = TestBytes(100000);
        path_ = MakeTempDir("local") + "/data file.bin"; // a space: the URL must still convert
        WriteFile(path_, content_);
        ASSERT_EQ(UF_OK, file_.Open(FileUrlOf(path_).c_str()));
    }

    std::string content_;
    std::string path_;
    UriFileLocal file_;
};

// Each ReadAt returns the bytes at its offset and leaves the position just after them.
TEST_F(LocalFileTest, ReadsAtOffsetsAndAdvancesThePosition) {
    std::vector<char> buffer(4096);
    struct Case {
        uint64_t offset;
        uint32_t length;
        uint32_t expected;
    } cases[] = {{0, 4096, 4096}, {99000, 4096, 1000}, {12345, 1, 1}, {50000, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        uint32_t length = c.length;
        ASSERT_EQ(UF_OK, file_.ReadAt(c.offset, buffer.data(), &length, true));
        ASSERT_EQ(c.expected, length);
        EXPECT_EQ(content_.substr(c.offset, length), std::string(buffer.data(), length));
        uint64_t position = 0;
        ASSERT_EQ(UF_OK, file_.Tell(&position));
        EXPECT_EQ(c.offset + length, position);
    }
    // Read continues where the last ReadAt ended.
    uint32_t length = 10;
    // With the last argument false, this ReadAt leaves the position at 210, and the Read below
    // takes bytes 210 to 219.
    ASSERT_EQ(UF_OK, file_.ReadAt(200, buffer.data(), &length, false));
    length = 10;
    ASSERT_EQ(UF_OK, file_.Read(buffer.data(), &length, false));
    EXPECT_EQ(content_.substr(210, 10), std::string(buffer.data(), 10));
}

// Offsets from the exact size (100000) up to 2^40 all give UF_END_OF_FILE, with length set to 0
// rather than left at 64.
TEST_F(LocalFileTest, ReadAtOrPastTheEndIsEndOfFileWithLengthZero) {
    char buffer[64];
    for (uint64_t offset : {uint64_t(100000), uint64_t(100001), uint64_t(1) << 40}) {
        uint32_t length = sizeof(buffer);
        EXPECT_EQ(UF_END_OF_FILE, file_.ReadAt(offset, buffer, &length, true)) << offset;
        EXPECT_EQ(0u, length);
    }
    ASSERT_EQ(UF_OK, file_.Seek(0, SEEK_BACK_FROM_END));
    uint32_t length = sizeof(buffer);
    EXPECT_EQ(UF_END_OF_FILE, file_.Read(buffer, &length, true));
    EXPECT_EQ(0u, length);
}

// The local file clamps seeks that go below 0 rather than failing. Only an unknown origin (4, or
// -1) fails and keeps the position.
TEST_F(LocalFileTest, SeekOriginsMoveThePosition) {
    struct Case {
        uint64_t distance;
        int32_t origin;
        UFResult result;
        uint64_t position; // after the seek; the start position is 1000
    } cases[] = {
        {500, SEEK_FORWARD, UF_OK, 1500},
        {400, SEEK_BACKWARD, UF_OK, 600},
        {5000, SEEK_BACKWARD, UF_OK, 0}, // clamped at 0
        {77, SEEK_FROM_START, UF_OK, 77},
        {10, SEEK_BACK_FROM_END, UF_OK, 99990},
        {200000, SEEK_BACK_FROM_END, UF_OK, 0}, // clamped at 0
        {0, 4, UF_FAIL, 1000},
        {0, -1, UF_FAIL, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.distance << " origin " << c.origin);
        // Every case restarts at 1000, so a failed seek shows as the position staying 1000.
        ASSERT_EQ(UF_OK, file_.Seek(1000, SEEK_FROM_START));
        EXPECT_EQ(c.result, file_.Seek(c.distance, c.origin));
        uint64_t position = 0;
        ASSERT_EQ(UF_OK, file_.Tell(&position));
        EXPECT_EQ(c.position, position);
        char byte = 0;
        uint32_t length = 1;
        // Reading one byte confirms that the next Read starts where Tell says. Every position in
        // the table is below the size, so each case reads.
        if (position < content_.size()) {
            ASSERT_EQ(UF_OK, file_.Read(&byte, &length, true));
            EXPECT_EQ(content_[position], byte);
        }
    }
}

// GetInfo answers with the file size for every key, including 0 and 255.
TEST_F(LocalFileTest, SizeServesAsEveryNumberAndNothingIsMissing) {
    for (int32_t key : {int32_t(UF_INFO_TOTAL_SIZE), int32_t(UF_INFO_SEEKABLE),
                        int32_t(UF_INFO_COMPLETE), 0, 255}) {
        uint64_t value = 0;
        ASSERT_EQ(UF_OK, file_.GetInfo(key, &value)) << key;
        EXPECT_EQ(content_.size(), value) << key;
    }
    // The size on disk is read each time: a file that grows reports its new size.
    WriteFile(path_, content_ + "more");
    uint64_t size = 0;
    ASSERT_EQ(UF_OK, file_.GetInfo(UF_INFO_TOTAL_SIZE, &size));
    EXPECT_EQ(content_.size() + 4, size);

    // A local file has nothing missing. FindMissingRange moves the offset past the whole range
    // (1000 + 5000 = 6000) and sets the length to 0.
    uint64_t offset = 1000, length = 5000;
    ASSERT_EQ(UF_OK, file_.FindMissingRange(&offset, &length));
    EXPECT_EQ(6000u, offset);
    EXPECT_EQ(0u, length);
    // Here UINT64_MAX - 5 + 100 would overflow, and the offset is expected to stop at UINT64_MAX
    // instead of wrapping.
    offset = UINT64_MAX - 5;
    length = 100;
    ASSERT_EQ(UF_OK, file_.FindMissingRange(&offset, &length));
    EXPECT_EQ(UINT64_MAX, offset);
    EXPECT_EQ(0u, length);

    // Range requests and cancels are accepted as no-ops, and the state is complete from the open
    // on.
    EXPECT_EQ(UF_OK, file_.RequestRange(0, 100, 0));
    EXPECT_EQ(UF_OK, file_.CancelRequests());
    int32_t state = -1;
    ASSERT_EQ(UF_OK, file_.GetState(&state));
    EXPECT_EQ(UF_STATE_COMPLETE, state);
}

// Info setters, string and blob info, and fetch modes give UF_NOT_SUPPORTED. The server name and
// forwarded URI give UF_NOT_IMPLEMENTED.
TEST_F(LocalFileTest, UnsupportedOperationsSaySo) {
    std::u16string text;
    std::vector<uint8_t> blob;
    int32_t mode = 0;
    EXPECT_EQ(UF_NOT_SUPPORTED, file_.SetInfo(UF_INFO_TOTAL_SIZE, 1));
    EXPECT_EQ(UF_NOT_SUPPORTED, file_.SetInfoString(UF_INFO_URI, u"x"));
    EXPECT_EQ(UF_NOT_SUPPORTED, file_.GetInfoString(UF_INFO_URI, &text));
    EXPECT_EQ(UF_NOT_SUPPORTED, file_.SetInfoBlob(1, {1, 2}));
    EXPECT_EQ(UF_NOT_SUPPORTED, file_.GetInfoBlob(1, &blob));
    EXPECT_EQ(UF_NOT_SUPPORTED, file_.SetFetchMode(1, 0));
    EXPECT_EQ(UF_NOT_SUPPORTED, file_.GetFetchMode(&mode));
    EXPECT_EQ(UF_NOT_IMPLEMENTED, file_.GetServerName(&text));
    EXPECT_EQ(UF_NOT_IMPLEMENTED, file_.GetForwardedUri(&text));
}

// After Abort, both ReadAt and Read return UF_WOULD_BLOCK at once, whatever the blocking flag.
// Reads work again only after ClearAbort.
TEST_F(LocalFileTest, AbortMarkRefusesReadsUntilCleared) {
    char buffer[16];
    ASSERT_EQ(UF_OK, file_.Abort());
    uint32_t length = sizeof(buffer);
    EXPECT_EQ(UF_WOULD_BLOCK, file_.ReadAt(0, buffer, &length, true));
    EXPECT_EQ(0u, length);
    length = sizeof(buffer);
    EXPECT_EQ(UF_WOULD_BLOCK, file_.Read(buffer, &length, false));
    ASSERT_EQ(UF_OK, file_.ClearAbort());
    length = sizeof(buffer);
    // The refused reads did not move the position, so this Read gets a full 16 bytes.
    EXPECT_EQ(UF_OK, file_.Read(buffer, &length, false));
    EXPECT_EQ(sizeof(buffer), length);
}

// A null URL gives UF_INVALID_PARAM. A missing file, a relative file URL, a directory, an
// over-long name and a lone surrogate each give UF_FAIL.
TEST(LocalFileOpen, MissingOrUnconvertibleFilesFail) {
    std::string dir = MakeTempDir("open");
    UriFileLocal file;
    EXPECT_EQ(UF_INVALID_PARAM, file.Open(nullptr));
    EXPECT_EQ(UF_FAIL, file.Open(FileUrlOf(dir + "/absent").c_str()));
    EXPECT_EQ(UF_FAIL, file.Open(u"file:relative/path"));
    EXPECT_EQ(UF_FAIL, file.Open(FileUrlOf(dir).c_str())); // a directory
    std::u16string longUrl = FileUrlOf(dir + "/" + std::string(5000, 'a'));
    EXPECT_EQ(UF_FAIL, file.Open(longUrl.c_str()));
    // 0xD800 is followed by 'x' instead of a low surrogate, so the URL cannot be converted.
    const char16_t loneSurrogate[] = {u'f', u'i', u'l', u'e', u':', u'/', 0xD800, u'x', 0};
    EXPECT_EQ(UF_FAIL, file.Open(loneSurrogate));
    // Operations on a closed local file fail cleanly.
    char byte;
    uint32_t length = 1;
    uint64_t value = 0;
    // After failing opens the file counts as closed, so reads, seeks and size queries fail.
    EXPECT_EQ(UF_FAIL, file.ReadAt(0, &byte, &length, true));
    EXPECT_EQ(UF_FAIL, file.Seek(0, SEEK_FROM_START));
    EXPECT_EQ(UF_FAIL, file.GetInfo(UF_INFO_TOTAL_SIZE, &value));
}

// An empty file opens, but its first Read gives UF_END_OF_FILE. size starts at 1 so that a
// reported 0 is shown to be written.
TEST(LocalFileOpen, EmptyFileIsAtItsEnd) {
    std::string path = MakeTempDir("empty") + "/empty";
    WriteFile(path, "");
    UriFileLocal file;
    ASSERT_EQ(UF_OK, file.Open(FileUrlOf(path).c_str()));
    char byte;
    uint32_t length = 1;
    EXPECT_EQ(UF_END_OF_FILE, file.Read(&byte, &length, true));
    uint64_t size = 1;
    ASSERT_EQ(UF_OK, file.GetInfo(UF_INFO_TOTAL_SIZE, &size));
    EXPECT_EQ(0u, size);
}

} // namespace
