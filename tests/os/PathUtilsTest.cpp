// Path splitting with both separators, full-path resolution, existence, directories, temporary
// files and strict UTF-16 <-> UTF-8 conversion.
#include "os/PathUtils.h"

#include "common/TestSupport.h"
#include "os/TextConvert.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string>
#include <unistd.h>

using namespace kvpm;
using korvo::test::MakeTempDir;
using korvo::test::WriteFile;

namespace {

// Converts UTF-8 to UTF-16 for the calls under test. A refused conversion is recorded as a
// non-fatal failure.
std::u16string Wide(const std::string& s) {
    std::u16string out;
    EXPECT_TRUE(Utf8ToUtf16(s, out));
    return out;
}

// Converts back to UTF-8. In this file it is used only to label traces.
std::string Narrow(const std::u16string& s) {
    std::string out;
    EXPECT_TRUE(Utf16ToUtf8(s, out));
    return out;
}

} // namespace

// Both '/' and '\' end a component, and only the last component's final dot starts the extension.
// A name that begins with a dot is all extension, and a trailing separator leaves name and
// extension empty. In "/a\mixed/x.y\name.ext", the final '\' ends the directory, so "x.y" gives no
// extension.
TEST(PathUtilsTest, SplittingWithBothSeparators) {
    struct Case {
        std::u16string path;
        std::u16string nameAndExt, name, ext, dir;
    };
    const Case cases[] = {
        {u"/a/b/file.txt", u"file.txt", u"file", u".txt", u"/a/b/"},
        {u"C:\\dl\\movie.part.mkv", u"movie.part.mkv", u"movie.part", u".mkv", u"C:\\dl\\"},
        {u"/a\\mixed/x.y\\name.ext", u"name.ext", u"name", u".ext", u"/a\\mixed/x.y\\"},
        {u"/dir.d/noext", u"noext", u"noext", u"", u"/dir.d/"},
        {u"/a/.hidden", u".hidden", u"", u".hidden", u"/a/"},
        {u"/a/trailing.", u"trailing.", u"trailing", u".", u"/a/"},
        {u"/a/dir/", u"", u"", u"", u"/a/dir/"},
        {u"plain.bin", u"plain.bin", u"plain", u".bin", u""},
        {u"", u"", u"", u"", u""},
        {u"/", u"", u"", u"", u"/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.path));
        EXPECT_EQ(c.nameAndExt, FileNameAndExtension(c.path));
        EXPECT_EQ(c.name, FileNameWithoutExtension(c.path));
        EXPECT_EQ(c.ext, Extension(c.path));
        EXPECT_EQ(c.dir, DriveAndDirectory(c.path));
    }
}

// FullPath removes "." and "..", collapses repeated slashes, keeps a trailing slash, and prefixes
// relative input with the working directory. Only '/' separates here, so "b\..\c" stays one name.
TEST(PathUtilsTest, FullPath) {
    // The working directory is read first so that the relative cases can be compared with it.
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    std::string here = cwd;
    struct Case {
        std::u16string in;
        std::u16string out;
    };
    // The relative case expects "/rel/x" when the working directory is the root, so the joined
    // result never starts with two slashes.
    const Case cases[] = {
        {u"/a/b/../c/./d", u"/a/c/d"},
        {u"//a///b", u"/a/b"},
        {u"/..", u"/"},
        {u"/../../x", u"/x"},
        {u"/a/b/", u"/a/b/"},
        {u"/a/b\\..\\c", u"/a/b\\..\\c"}, // '\' is part of a name here
        {u"rel/x", Wide(here == "/" ? "/rel/x" : here + "/rel/x")},
        {u".", Wide(here)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.in));
        EXPECT_EQ(c.out, FullPath(c.in));
    }
    // Failed resolutions give the input back unchanged.
    EXPECT_EQ(u"", FullPath(u""));
    // A lone high surrogate cannot be converted, so FullPath returns the input unchanged. The
    // empty path and a path over PATH_MAX behave the same way.
    const char16_t lone[] = {u'a', 0xD800, 0};
    EXPECT_EQ(std::u16string(lone), FullPath(lone));
    // PATH_MAX + 11 units, past what the system resolves.
    std::u16string tooLong = u"/" + std::u16string(PATH_MAX + 10, u'a');
    EXPECT_EQ(tooLong, FullPath(tooLong));
}

// Exists and IsDirectory return false for empty or missing paths. CreateDirectory makes one level
// only.
TEST(PathUtilsTest, ExistsDirectoriesAndTemporaryFiles) {
    std::string dir = MakeTempDir();
    std::string file = dir + "/f.txt";
    WriteFile(file, "x");
    EXPECT_FALSE(Exists(u""));
    EXPECT_TRUE(Exists(Wide(file)));
    EXPECT_TRUE(Exists(Wide(dir)));
    EXPECT_FALSE(Exists(Wide(dir + "/nope")));
    EXPECT_TRUE(IsDirectory(Wide(dir)));
    EXPECT_FALSE(IsDirectory(Wide(file)));
    EXPECT_FALSE(IsDirectory(Wide(dir + "/nope")));

    std::u16string sub = Wide(dir + "/sub");
    // CreateDirectory also succeeds when the directory already exists. It fails when a file holds
    // the name, when the parent is missing, or on empty input.
    EXPECT_TRUE(CreateDirectory(sub));
    EXPECT_TRUE(IsDirectory(sub));
    EXPECT_TRUE(CreateDirectory(sub));                 // already there
    EXPECT_FALSE(CreateDirectory(Wide(file)));         // a file holds the name
    EXPECT_FALSE(CreateDirectory(Wide(dir + "/x/y"))); // one level only
    EXPECT_FALSE(CreateDirectory(u""));

    // With or without a trailing slash, each call gives a name in that directory starting with
    // "mod". The name is taken by an empty file. `t1` still exists when `t2` is made, and the two
    // names differ.
    std::u16string t1 = TemporaryFileName(Wide(dir));
    std::u16string t2 = TemporaryFileName(Wide(dir + "/"));
    ASSERT_FALSE(t1.empty());
    ASSERT_FALSE(t2.empty());
    EXPECT_NE(t1, t2);
    EXPECT_EQ(Wide(dir + "/"), DriveAndDirectory(t1));
    EXPECT_EQ(Wide(dir + "/"), DriveAndDirectory(t2));
    EXPECT_EQ(0u, FileNameAndExtension(t1).find(u"mod"));
    EXPECT_TRUE(Exists(t1)); // the name is taken by an empty file
    // A directory that does not exist yields an empty name.
    EXPECT_TRUE(TemporaryFileName(Wide(dir + "/missing")).empty());
}

// Valid text, including surrogate pairs and an embedded NUL, must round-trip unchanged. Invalid
// input in either direction must fail and leave the output empty.
TEST(TextConvertTest, RoundTripsAndStrictFailures) {
    const std::u16string good[] = {
        u"",
        u"plain ascii",
        u"caf\u00e9 \u20ac \u4e2d",
        u"emoji \U0001F600 and \U0010FFFF",
        std::u16string(u"nul\0inside", 10),
    };
    // The NUL case was built with an explicit length of 10, so the conversion must carry the NUL
    // through, not stop at it.
    for (const auto& s : good) {
        std::string utf8;
        ASSERT_TRUE(Utf16ToUtf8(s, utf8));
        std::u16string back;
        ASSERT_TRUE(Utf8ToUtf16(utf8, back));
        EXPECT_EQ(s, back);
    }
    std::string utf8;
    // Checks the exact UTF-8 bytes for one two-byte and one four-byte character, not just a round
    // trip.
    ASSERT_TRUE(Utf16ToUtf8(u"\u00e9\U0001F600", utf8));
    EXPECT_EQ("\xC3\xA9\xF0\x9F\x98\x80", utf8);

    const std::u16string badUtf16[] = {
        std::u16string(1, char16_t(0xD800)),                  // lone high surrogate at the end
        std::u16string({char16_t(0xD800), u'a'}),             // high surrogate then not a low one
        std::u16string({u'a', char16_t(0xDC00)}),             // lone low surrogate
        std::u16string({char16_t(0xDC00), char16_t(0xD800)}), // reversed pair
    };
    for (const auto& s : badUtf16) {
        // Seeded with junk so that a failure must clear the output, not merely leave it alone.
        std::string out = "junk";
        EXPECT_FALSE(Utf16ToUtf8(s, out));
        EXPECT_TRUE(out.empty());
    }
    const std::string badUtf8[] = {
        "\x80",             // stray continuation byte
        "\xC3",             // truncated
        "\xE2\x82",         // truncated
        "\xC0\xAF",         // overlong '/'
        "\xE0\x80\xAF",     // overlong
        "\xED\xA0\x80",     // encoded surrogate
        "\xF4\x90\x80\x80", // above U+10FFFF
        "\xFF",
        "ok\xC3(", // bad continuation
    };
    for (const auto& s : badUtf8) {
        std::u16string out = u"junk";
        EXPECT_FALSE(Utf8ToUtf16(s, out));
        EXPECT_TRUE(out.empty());
    }
    // Buffer forms.
    EXPECT_EQ(nullptr, Utf16ToUtf8Buffer(nullptr));
    EXPECT_EQ(nullptr, Utf8ToUtf16Buffer(nullptr));
    const char16_t lone[] = {u'x', 0xDFFF, 0};
    EXPECT_EQ(nullptr, Utf16ToUtf8Buffer(lone));
    EXPECT_EQ(nullptr, Utf8ToUtf16Buffer("\xC3"));
    auto narrow = Utf16ToUtf8Buffer(u"caf\u00e9");
    ASSERT_NE(nullptr, narrow);
    EXPECT_STREQ("caf\xC3\xA9", narrow.get());
    auto wide = Utf8ToUtf16Buffer("caf\xC3\xA9");
    ASSERT_NE(nullptr, wide);
    EXPECT_EQ(std::u16string(u"caf\u00e9"), std::u16string(wide.get()));
}
