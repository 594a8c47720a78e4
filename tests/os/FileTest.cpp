// kvpm::File: the open-mode table on existing and missing files, positions, seek and size.
#include "os/File.h"

#include "common/TestSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using korvo::test::MakeTempDir;
using korvo::test::ReadFile;
using korvo::test::WriteFile;
using kvpm::File;

namespace {

struct ModeCase {
    uint32_t mode;
    bool canRead;
    bool canWrite;
    // On an existing 5-byte file:
    int existingResult;
    uint64_t existingPosition;
    uint64_t existingSize; // 0 when truncated
    // On a missing file:
    int missingResult;
};

const ModeCase kModes[] = {
    {0, true, false, File::kOk, 0, 5, File::kSystemRefused},
    {1, false, true, File::kOk, 0, 0, File::kOk},
    {2, false, true, File::kSystemRefused, 0, 5, File::kOk},
    {3, true, true, File::kOk, 0, 0, File::kOk},
    {4, true, true, File::kOk, 0, 5, File::kOk},
    {5, true, true, File::kSystemRefused, 0, 5, File::kOk},
    {6, false, true, File::kOk, 5, 5, File::kOk},
    {7, true, true, File::kOk, 5, 5, File::kOk},
};

} // namespace

// Each mode gets its own temporary directory and a fresh five-byte "hello" file, so no case sees
// another's writes.
TEST(FileTest, OpenModesOnExistingFile) {
    for (const auto& c : kModes) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        std::string path = MakeTempDir() + "/existing.bin";
        WriteFile(path, "hello");
        File file;
        ASSERT_EQ(c.existingResult, file.Open(std::string_view(path), c.mode));
        if (c.existingResult != File::kOk) {
            EXPECT_FALSE(file.IsOpen());
            EXPECT_EQ("hello", ReadFile(path)); // a refused open leaves the file alone
            continue;
        }
        EXPECT_EQ(c.existingPosition, file.Tell());
        EXPECT_EQ(c.existingSize, file.Size());
        EXPECT_EQ(c.existingPosition, file.Tell()); // Size keeps the position
        // With a truncated file there is nothing to read back. Otherwise write-only modes still
        // open, but their Read delivers 0 bytes.
        if (c.existingSize > 0) {
            ASSERT_EQ(0u, file.Seek(0, File::kFromStart));
            char buffer[8] = {};
            EXPECT_EQ(c.canRead ? 5u : 0u, file.Read(buffer, sizeof buffer));
            if (c.canRead) {
                EXPECT_EQ("hello", std::string(buffer, 5));
            }
        }
        // Seeking to the end returns the new position, which must equal the size the table
        // promises, so the write below lands after any kept bytes.
        ASSERT_EQ(c.existingSize, file.Seek(0, File::kFromEnd));
        EXPECT_EQ(c.canWrite ? 3u : 0u, file.Write("abc", 3));
        file.Close();
        // The expected content is the kept prefix plus any write. For example, mode 3 keeps size 0
        // and gives "abc", mode 4 gives "helloabc", and mode 0 cannot write and leaves "hello".
        std::string expected = std::string("hello").substr(0, c.existingSize);
        if (c.canWrite) {
            expected += "abc";
        }
        EXPECT_EQ(expected, ReadFile(path));
    }
}

TEST(FileTest, OpenModesOnMissingFile) {
    for (const auto& c : kModes) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        std::string path = MakeTempDir() + "/missing.bin";
        File file;
        ASSERT_EQ(c.missingResult, file.Open(std::string_view(path), c.mode));
        if (c.missingResult != File::kOk) {
            EXPECT_FALSE(file.IsOpen());
            // A non-zero access() result means the path does not exist, so a refused open must not
            // leave an empty file behind.
            EXPECT_NE(0, access(path.c_str(), F_OK)); // not created
            continue;
        }
        EXPECT_EQ(0u, file.Tell());
        EXPECT_EQ(0u, file.Size());
        EXPECT_EQ(c.canWrite ? 2u : 0u, file.Write("xy", 2));
        // Every open that succeeds on a missing path leaves the file existing afterwards.
        EXPECT_EQ(0, access(path.c_str(), F_OK));
    }
}

TEST(FileTest, RefusalsAndClosedState) {
    std::string dir = MakeTempDir();
    std::string path = dir + "/f.txt";
    File file;
    // The modes run from 0 to 7, so 8 is the first value outside the table and is refused before
    // anything is opened.
    EXPECT_EQ(File::kBadMode, file.Open(std::string_view(path), 8));
    EXPECT_FALSE(file.IsOpen());
    // Closed: no bytes, all-ones positions.
    char buffer[4];
    EXPECT_EQ(0u, file.Read(buffer, 4));
    EXPECT_EQ(0u, file.Write("a", 1));
    EXPECT_EQ(File::kInvalid, file.Tell());
    EXPECT_EQ(File::kInvalid, file.Seek(0, File::kFromStart));
    EXPECT_EQ(File::kInvalid, file.Size());
    // Closing a file that was never opened still reports 0.
    EXPECT_EQ(0, file.Close());

    // The UTF-16 overload gets the same path, with each byte widened to one unit.
    ASSERT_EQ(File::kOk, file.Open(std::u16string(u"") + std::u16string(path.begin(), path.end()),
                                   File::kReadWrite));
    // A second Open on an open object is refused, and the first file stays open.
    EXPECT_EQ(File::kAlreadyOpen, file.Open(std::string_view(path), File::kRead));
    EXPECT_TRUE(file.IsOpen());
    file.Close();

    // A directory is not a file in any mode.
    for (uint32_t mode = 0; mode < 8; ++mode) {
        File d;
        EXPECT_EQ(File::kSystemRefused, d.Open(std::string_view(dir), mode)) << mode;
    }
    // A path that is not valid UTF-16 never reaches the file system.
    const char16_t lone[] = {u'/', 0xD800, 0};
    // The unpaired surrogate is reported with the same code as a system refusal, not as a bad
    // mode.
    EXPECT_EQ(File::kSystemRefused, file.Open(std::u16string_view(lone), File::kWriteTruncate));
}

TEST(FileTest, SeekOriginsAndReadAtEnd) {
    std::string path = MakeTempDir() + "/s.bin";
    WriteFile(path, "0123456789");
    File file;
    ASSERT_EQ(File::kOk, file.Open(std::string_view(path), File::kRead));
    // On the 10-byte file each Seek returns the new position. Start+4 gives 4, current+2 gives 6,
    // current-3 gives 3, and end-3 gives 7.
    EXPECT_EQ(4u, file.Seek(4, File::kFromStart));
    EXPECT_EQ(6u, file.Seek(2, File::kFromCurrent));
    EXPECT_EQ(3u, file.Seek(-3, File::kFromCurrent));
    EXPECT_EQ(7u, file.Seek(-3, File::kFromEnd));
    EXPECT_EQ(File::kInvalid, file.Seek(0, 3)); // unknown origin
    EXPECT_EQ(File::kInvalid, file.Seek(-1, File::kFromStart));
    EXPECT_EQ(7u, file.Tell()); // failed seeks leave the position alone
    char buffer[16];
    // From position 7 only three bytes remain, so a 16-byte request returns 3 and the next read
    // returns 0 at position 10.
    EXPECT_EQ(3u, file.Read(buffer, sizeof buffer));
    EXPECT_EQ("789", std::string(buffer, 3));
    EXPECT_EQ(0u, file.Read(buffer, sizeof buffer));
    EXPECT_EQ(10u, file.Tell());
    // Reads at an offset leave the position where it was; past the end they deliver nothing.
    ASSERT_EQ(2u, file.Seek(2, File::kFromStart));
    EXPECT_EQ(4u, file.ReadAt(buffer, 4, 5));
    EXPECT_EQ("5678", std::string(buffer, 4));
    // A read at offset 8 is clipped to the two bytes left in the file.
    EXPECT_EQ(2u, file.ReadAt(buffer, sizeof buffer, 8));
    EXPECT_EQ("89", std::string(buffer, 2));
    EXPECT_EQ(0u, file.ReadAt(buffer, 4, 10));
    // Even the largest offset delivers nothing rather than failing differently.
    EXPECT_EQ(0u, file.ReadAt(buffer, 4, ~uint64_t{0}));
    // None of the ReadAt calls moved the position, so the plain Read continues from offset 2 with
    // "234".
    EXPECT_EQ(2u, file.Tell());
    EXPECT_EQ(3u, file.Read(buffer, 3));
    EXPECT_EQ("234", std::string(buffer, 3));
    file.Close();
    // ReadAt on a closed file delivers 0 bytes.
    EXPECT_EQ(0u, file.ReadAt(buffer, 4, 0));
}

// A FIFO, a character device and a directory are each refused in all eight modes.
TEST(FileTest, OnlyRegularFilesOpenAndNothingBlocks) {
    std::string dir = MakeTempDir();
    std::string fifo = dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    alarm(20); // an open that blocked on the FIFO would otherwise hang the test for good
    for (uint32_t mode = 0; mode <= 7; ++mode) {
        File file;
        // The FIFO path is passed as a std::string here, unlike the string_view used for the other
        // two paths.
        EXPECT_EQ(file.Open(fifo, mode), File::kSystemRefused) << mode;
        EXPECT_EQ(file.Open(std::string_view("/dev/null"), mode), File::kSystemRefused) << mode;
        EXPECT_EQ(file.Open(dir, mode), File::kSystemRefused) << mode;
    }
    std::string text;
    // A FIFO is also refused by the whole-file reader, with a size limit of 100.
    EXPECT_EQ(kvpm::ReadWholeFile(fifo, 100, text), kvpm::ReadWholeResult::kCannotRead);
    // Cancels the pending alarm once every open has returned.
    alarm(0);
}
