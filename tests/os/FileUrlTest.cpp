// File-URL helpers: URL-to-path conversion, open flags, positioned reads and writes, seek origins,
// stat, delete, move, and the pool contract.
#include "os/FileUrl.h"

#include "common/TestSupport.h"
#include "os/TextConvert.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace kvpm;
using korvo::test::MakeTempDir;
using korvo::test::ReadFile;
using korvo::test::WriteFile;

namespace {

// Converts a UTF-8 literal to UTF-16 for the API under test. A refused conversion is recorded as a
// non-fatal test failure, and whatever `out` holds is still returned.
std::u16string Wide(const std::string& s) {
    std::u16string out;
    EXPECT_TRUE(Utf8ToUtf16(s, out));
    return out;
}

// Builds the file URL for a native path by way of UTF-16, so every test reaches its files through
// the same URL form that FileUrlOpen takes.
std::u16string UrlOf(const std::string& path) {
    return PathToFileUrl(Wide(path));
}

// Counts live blocks, so tests can see that close gives everything back.
class CountingPool : public IMemoryPool {
public:
    // Hands out heap blocks while the budget in `failAfter_` lasts. Once the budget reaches 0,
    // every later request returns nullptr, so a test can make a chosen allocation fail. Example:
    // `failAfter_` = 1 lets the first allocation through and fails the second.
    void* Allocate(size_t bytes) override {
        if (failAfter_ == 0) {
            return nullptr;
        }
        --failAfter_;
        ++live_;
        return HeapMemoryPool::Instance().Allocate(bytes);
    }
    // Only a non-null block lowers `live_`, so freeing nullptr keeps the count balanced. The call
    // is passed to the heap pool either way.
    void Free(void* block) override {
        if (block != nullptr) {
            --live_;
        }
        HeapMemoryPool::Instance().Free(block);
    }
    // Blocks handed out and not yet freed. Tests expect 0 after every close and after every
    // refused open.
    int live_ = 0;
    // Allocation budget. The default is large enough that these tests never use it up.
    int failAfter_ = 1 << 30;
};

} // namespace

// Table of URL forms. An empty host, "localhost" in any case and the single-slash form are
// accepted, and percent escapes are decoded. Other hosts, relative forms, other schemes, an
// escaped NUL, escapes that decode to invalid UTF-8 and lone surrogates are refused.
TEST(FileUrlTest, UrlToPathConversions) {
    struct Case {
        std::u16string url;
        bool ok;
        std::u16string path;
    };
    const Case cases[] = {
        {u"file:///home/a", true, u"/home/a"},
        {u"file:////home/a", true, u"/home/a"}, // "file:///" + absolute path
        {u"file://localhost/home/a", true, u"/home/a"},
        {u"FILE://LocalHost/x", true, u"/x"},
        {u"file:/home/a", true, u"/home/a"},
        {u"file:///a%20b/%41%c3%a9", true, u"/a b/A\u00e9"},
        {u"file:///100%/x%2", true, u"/100%/x%2"}, // incomplete escapes stay
        {u"file:///a%zzb", true, u"/a%zzb"},
        {u"file:///dir/a\\b", true, u"/dir/a\\b"},
        {u"file:///", true, u"/"},
        {u"file://otherhost/a", false, u""},
        {u"file:relative/a", false, u""},
        {u"file://", false, u""},
        {u"file:", false, u""},
        {u"http://host/a", false, u""},
        {u"/home/a", false, u""},
        {u"fil:///a", false, u""},
        {u"", false, u""},
        {u"file:///a%00b", false, u""},                                // NUL in a path
        {u"file:///a%ffb", false, u""},                                // decodes to invalid UTF-8
        {std::u16string(u"file:///a") + char16_t(0xDC00), false, u""}, // lone surrogate
    };
    for (const auto& c : cases) {
        std::string trace;
        // The URL is converted back only to label the trace. Its result is ignored, so the
        // lone-surrogate case still runs.
        Utf16ToUtf8(c.url, trace);
        SCOPED_TRACE(trace);
        // Seeded with junk so that the next check also proves a refused URL leaves the output
        // empty rather than untouched.
        std::u16string path = u"junk";
        EXPECT_EQ(c.ok, FileUrlToPath(c.url, path));
        EXPECT_EQ(c.path, path);
    }
    // The length limit of the converted path.
    std::u16string longest = u"/" + std::u16string(kFileUrlMaxPathUnits - 1, u'a');
    std::u16string path;
    // The slash plus kFileUrlMaxPathUnits − 1 letters make a path of exactly the limit, which is
    // accepted. One more unit is refused.
    EXPECT_TRUE(FileUrlToPath(u"file://" + longest, path));
    EXPECT_FALSE(FileUrlToPath(u"file://" + longest + u"a", path));
    std::string native;
    // The native form is the decoded path as UTF-8 bytes, ready for system calls.
    EXPECT_TRUE(FileUrlToNativePath(u"file:///caf%C3%A9", native));
    EXPECT_EQ("/caf\xC3\xA9", native);
}

// Checks which flag sets open an existing file, a missing file or a directory. It also checks that
// no attempt changes the existing file's contents or creates the missing one.
TEST(FileUrlTest, OpenFlags) {
    std::string dir = MakeTempDir();
    std::string existing = dir + "/existing";
    WriteFile(existing, "data");
    std::string missing = dir + "/missing";
    struct Case {
        // Points at the strings above, so each case uses exactly the paths that the checks after
        // the open inspect.
        const std::string* path;
        uint32_t flags;
        bool opens;
    };
    const Case cases[] = {
        {&existing, kFileUrlRead, true},
        {&existing, kFileUrlRead | kFileUrlWrite, true},
        {&existing, kFileUrlCreate, true},
        {&existing, kFileUrlCreate | kFileUrlRead, true},
        {&existing, kFileUrlCreate | kFileUrlExclusive | kFileUrlWrite, false},
        {&existing, kFileUrlExclusive | kFileUrlRead, true}, // 0x04 alone means nothing
        {&missing, kFileUrlRead, false},
        {&missing, kFileUrlExclusive | kFileUrlRead, false},
        {&dir, kFileUrlRead, false}, // a directory
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.path + " flags " + std::to_string(c.flags));
        // A fresh pool for each case, so `live_` reflects only that one open and close.
        CountingPool pool;
        FileUrlHandle* h = FileUrlOpen(UrlOf(*c.path).c_str(), c.flags, &pool);
        EXPECT_EQ(c.opens, h != nullptr);
        // Called whether or not the open succeeded. The null-argument test shows that FileUrlClose
        // accepts nullptr.
        FileUrlClose(h);
        EXPECT_EQ(0, pool.live_);
        // Even Create and Read|Write on the existing file must leave its four bytes as they were.
        EXPECT_EQ("data", ReadFile(existing));
        EXPECT_NE(0, access(missing.c_str(), F_OK));
    }
    // Create-new on a missing file, sparse: made, empty, and the second create-new fails.
    CountingPool pool;
    uint32_t createNew =
        kFileUrlCreate | kFileUrlExclusive | kFileUrlWrite | kFileUrlRead | kFileUrlSparse;
    // Create with Exclusive on a missing file, with Sparse added, must make the file.
    FileUrlHandle* h = FileUrlOpen(UrlOf(missing).c_str(), createNew, &pool);
    ASSERT_NE(nullptr, h);
    // The name now exists, so a second create-new fails while the first handle is still open. Its
    // blocks must come back too, as the `live_` check after close shows.
    EXPECT_EQ(nullptr, FileUrlOpen(UrlOf(missing).c_str(), createNew, &pool));
    FileUrlClose(h);
    EXPECT_EQ(0, pool.live_);
    // Nothing was written, so the new file is empty.
    EXPECT_EQ("", ReadFile(missing));
}

// Checks that null arguments are refused, and that a pool running dry makes an open fail without
// leaking.
TEST(FileUrlTest, MissingArgumentsAndPoolExhaustion) {
    std::string path = MakeTempDir() + "/f";
    WriteFile(path, "abc");
    std::u16string url = UrlOf(path);
    CountingPool pool;
    EXPECT_EQ(nullptr, FileUrlOpen(nullptr, kFileUrlRead, &pool));
    EXPECT_EQ(nullptr, FileUrlOpen(url.c_str(), kFileUrlRead, nullptr));
    // Budgets 0 and 1 fail the first and the second allocation of an open. Both opens must return
    // nullptr with `live_` back at 0.
    for (int budget = 0; budget < 2; ++budget) {
        pool.failAfter_ = budget;
        EXPECT_EQ(nullptr, FileUrlOpen(url.c_str(), kFileUrlRead, &pool));
        EXPECT_EQ(0, pool.live_);
    }
    FileUrlClose(nullptr);
    char buffer[4];
    size_t length = 4;
    uint64_t position = 0;
    // Read, Write and Seek report 2 for a null handle, while Tell, Flush and StartWriteback report
    // 1. The error code therefore depends on the function.
    EXPECT_EQ(2, FileUrlRead(nullptr, buffer, &length));
    EXPECT_EQ(2, FileUrlWrite(nullptr, buffer, &length));
    EXPECT_EQ(2, FileUrlSeek(nullptr, 0, kFileUrlSeekFromStart));
    EXPECT_EQ(1, FileUrlTell(nullptr, &position));
    EXPECT_EQ(1, FileUrlFlush(nullptr));
    EXPECT_EQ(1, FileUrlStartWriteback(nullptr, 0, 1));
    // Restores an effectively unlimited budget before the real open.
    pool.failAfter_ = 1 << 30;
    FileUrlHandle* h = FileUrlOpen(url.c_str(), kFileUrlRead, &pool);
    ASSERT_NE(nullptr, h);
    // A null buffer or a null length pointer on a valid handle also gives 2. A null position
    // pointer to Tell gives 1.
    EXPECT_EQ(2, FileUrlRead(h, nullptr, &length));
    EXPECT_EQ(2, FileUrlRead(h, buffer, nullptr));
    EXPECT_EQ(1, FileUrlTell(h, nullptr));
    FileUrlClose(h);
    EXPECT_EQ(0, pool.live_);
}

// Drives one handle's position through writes, end of file, every seek origin, writeback ranges,
// and a write on a read-only handle.
TEST(FileUrlTest, ReadWriteSeekAndEndOfFile) {
    std::string path = MakeTempDir() + "/rw";
    std::u16string url = UrlOf(path);
    FileUrlHandle* h = FileUrlOpen(url.c_str(), kFileUrlCreate | kFileUrlRead | kFileUrlWrite,
                                   &HeapMemoryPool::Instance());
    ASSERT_NE(nullptr, h);
    size_t length = 10;
    // `length` is in and out: the count to transfer on entry and the count transferred on return.
    ASSERT_EQ(0, FileUrlWrite(h, "0123456789", &length));
    EXPECT_EQ(10u, length);
    uint64_t position = 0;
    ASSERT_EQ(0, FileUrlTell(h, &position));
    EXPECT_EQ(10u, position);

    // At the end: 3 and a length of 0, position unchanged.
    char buffer[32] = {};
    length = sizeof buffer;
    EXPECT_EQ(3, FileUrlRead(h, buffer, &length));
    EXPECT_EQ(0u, length);

    struct SeekCase {
        uint64_t distance;
        int32_t origin;
        uint64_t expected; // position afterwards
    };
    // The cases run in order on one handle, each starting where the last left off. FromStart 2
    // gives 2. Forward 3 gives 5. Backward 1 gives 4. Backward 100 clamps to 0. BackFromEnd 4 on
    // the 10-byte file gives 6. FromStart 7 gives 7. Origin 9 still returns 0 but keeps 7. Forward
    // 20 gives 27, past the end.
    const SeekCase seeks[] = {
        {2, kFileUrlSeekFromStart, 2},   {3, kFileUrlSeekForward, 5},
        {1, kFileUrlSeekBackward, 4},    {100, kFileUrlSeekBackward, 0},    // clamps at 0
        {4, kFileUrlSeekBackFromEnd, 6}, {100, kFileUrlSeekBackFromEnd, 0}, // clamps at 0
        {7, kFileUrlSeekFromStart, 7},   {1, 9, 7}, // unknown origin: nothing changes
        {20, kFileUrlSeekForward, 27},              // beyond the end is allowed
    };
    for (const auto& s : seeks) {
        SCOPED_TRACE(std::to_string(s.distance) + " from " + std::to_string(s.origin));
        EXPECT_EQ(0, FileUrlSeek(h, s.distance, s.origin));
        ASSERT_EQ(0, FileUrlTell(h, &position));
        EXPECT_EQ(s.expected, position);
    }
    // A forward seek past the largest offset is a system failure and keeps the position.
    EXPECT_EQ(1, FileUrlSeek(h, ~uint64_t{0}, kFileUrlSeekForward));
    // The refused seek left the position at 27, where the table ended.
    ASSERT_EQ(0, FileUrlTell(h, &position));
    EXPECT_EQ(27u, position);

    // Two bytes remain after offset 8, so a 32-byte read returns 2 and leaves the position at 10.
    ASSERT_EQ(0, FileUrlSeek(h, 8, kFileUrlSeekFromStart));
    length = sizeof buffer;
    ASSERT_EQ(0, FileUrlRead(h, buffer, &length));
    EXPECT_EQ("89", std::string(buffer, length));
    ASSERT_EQ(0, FileUrlTell(h, &position));
    EXPECT_EQ(10u, position);

    // Zero-length transfers report 3.
    length = 0;
    // A zero length returns 3 even on a writable handle with data to give.
    EXPECT_EQ(3, FileUrlWrite(h, "x", &length));
    // Writeback of written bytes is started; a range that does not fit a file offset is refused.
    EXPECT_EQ(0, FileUrlStartWriteback(h, 0, 10));
    // An offset of 2^63 does not fit a signed 64-bit file offset. In the next case, offset 1 plus
    // INT64_MAX runs past the largest offset. Both return 1.
    EXPECT_EQ(1, FileUrlStartWriteback(h, uint64_t{1} << 63, 1));
    EXPECT_EQ(1, FileUrlStartWriteback(h, 1, INT64_MAX));
    EXPECT_EQ(0, FileUrlFlush(h));
    FileUrlClose(h);
    // Nothing was written at 27, so the earlier seek past the end left the file at its ten written
    // bytes.
    EXPECT_EQ("0123456789", ReadFile(path));

    // Read-only handle: writing is a system failure.
    h = FileUrlOpen(url.c_str(), kFileUrlRead, &HeapMemoryPool::Instance());
    ASSERT_NE(nullptr, h);
    length = 1;
    // The refused write returns 1 and reports 0 bytes written.
    EXPECT_EQ(1, FileUrlWrite(h, "x", &length));
    EXPECT_EQ(0u, length);
    FileUrlClose(h);
}

// Checks Stat's split size and age, Move's refusal to replace an existing destination, and
// Delete's refusal of missing files, directories and null.
TEST(FileUrlTest, StatDeleteMove) {
    std::string dir = MakeTempDir();
    std::string a = dir + "/a";
    std::string b = dir + "/b";
    WriteFile(a, std::string(5000, 'x'));
    FileUrlStatus status{};
    ASSERT_EQ(0, FileUrlStat(UrlOf(a).c_str(), &status));
    EXPECT_EQ(0u, status.sizeHigh);
    // The size is split into 32-bit halves. 5000 fits entirely in the low half.
    EXPECT_EQ(5000u, status.sizeLow);
    // The file was written moments ago, so its age must be non-negative and well under an hour.
    EXPECT_GE(status.ageSeconds, 0);
    EXPECT_LT(status.ageSeconds, 3600);
    // Stat reports 1 for a missing file, a null status pointer and a non-file URL alike.
    EXPECT_EQ(1, FileUrlStat(UrlOf(b).c_str(), &status));
    EXPECT_EQ(1, FileUrlStat(UrlOf(a).c_str(), nullptr));
    EXPECT_EQ(1, FileUrlStat(u"http://x/a", &status));

    // A sparse 5 GiB file reports the high half of its size.
    std::string big = dir + "/big";
    WriteFile(big, "");
    // truncate makes a sparse file of 5·2^30 + 7 bytes. 5·2^30 is 2^32 + 2^30, so the high half is
    // 1 and the low half is 2^30 + 7.
    ASSERT_EQ(0, truncate(big.c_str(), (off_t{5} << 30) + 7));
    ASSERT_EQ(0, FileUrlStat(UrlOf(big).c_str(), &status));
    EXPECT_EQ(1u, status.sizeHigh);
    EXPECT_EQ((1u << 30) + 7u, status.sizeLow);

    EXPECT_EQ(0, FileUrlMove(UrlOf(a).c_str(), UrlOf(b).c_str()));
    EXPECT_NE(0, access(a.c_str(), F_OK));
    EXPECT_EQ(std::string(5000, 'x'), ReadFile(b));
    // An existing destination is not replaced.
    WriteFile(a, "new");
    // `b` exists, so the move returns 1 and both files keep their contents.
    EXPECT_EQ(1, FileUrlMove(UrlOf(a).c_str(), UrlOf(b).c_str()));
    EXPECT_EQ("new", ReadFile(a));
    EXPECT_EQ(std::string(5000, 'x'), ReadFile(b));
    EXPECT_EQ(1, FileUrlMove(nullptr, UrlOf(b).c_str()));

    EXPECT_EQ(0, FileUrlDelete(UrlOf(a).c_str()));
    // The first delete removed `a`, so the second finds nothing and returns 1.
    EXPECT_EQ(1, FileUrlDelete(UrlOf(a).c_str()));
    EXPECT_EQ(1, FileUrlDelete(UrlOf(dir).c_str())); // not a directory
    EXPECT_EQ(1, FileUrlDelete(nullptr));
}

// Each flag set must be refused on a FIFO, without the open waiting for the other end.
TEST(FileUrlTest, FifosAreRefusedWithoutBlocking) {
    std::string dir = MakeTempDir();
    std::string fifo = dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // SIGALRM's default action ends the process, so a blocking open fails the run after 20 seconds
    // instead of hanging.
    alarm(20); // an open that blocked on the FIFO would otherwise hang the test for good
    CountingPool pool;
    std::u16string url = UrlOf(fifo);
    for (uint32_t flags : {uint32_t{kFileUrlRead}, uint32_t{kFileUrlWrite},
                           kFileUrlRead | kFileUrlWrite, kFileUrlRead | kFileUrlCreate}) {
        EXPECT_EQ(FileUrlOpen(url.c_str(), flags, &pool), nullptr) << flags;
    }
    // Cancels the pending alarm once every open has returned.
    alarm(0);
    EXPECT_EQ(pool.live_, 0) << "a refused open gives its blocks back";
}
