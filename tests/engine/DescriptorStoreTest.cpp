/*
 * Tests DescriptorStore. It parses a JSON object whose members are sections of string keys and
 * merges them into the store. It also covers the getters and their defaults, serializing to a
 * string or into a caller's buffer, the size limit on loading, and saving that creates directories
 * and replaces the old file.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/TestSupport.h"
#include "engine/DescriptorStore.h"

using korvo::test::MakeTempDir;
using korvo::test::ReadFile;
using korvo::test::WriteFile;

// Each case parses into a fresh store. Only an object of objects with string leaves passes, though
// top-level members that are not objects are skipped. Brackets and escaped quotes inside strings
// do not count toward nesting.
TEST(DescriptorStore, ParseTable) {
    struct Case {
        const char* text;
        PYRResult expected;
    } cases[] = {
        {R"({})", PYR_OK},
        {R"({"a": {"k": "v"}})", PYR_OK},
        {R"({"a": {"k": "v"}, "s": "skipped", "n": 5, "l": [1, 2]})", PYR_OK},
        {R"({"a": {"size": 5}})", PYR_INVALID_DDI},           // a number is not a string
        {R"({"a": {"k": null}})", PYR_INVALID_DDI},
        {R"({"a": {"k": {"x": "y"}}})", PYR_INVALID_DDI},     // third level
        {R"({"a": {"k": ["x"]}})", PYR_INVALID_DDI},
        {R"({"a": {"k": "{[{[ in a string do not nest"}})", PYR_OK},
        {R"({"a": {"k": "escaped \" quote {{{"}})", PYR_OK},
        {R"(["a"])", PYR_INVALID_DDI},                         // not an object
        {R"("text")", PYR_INVALID_DDI},
        {R"({"a": {"k": "v"})", PYR_INVALID_DDI},              // unbalanced
        {R"({"a": {"k": "v"}} trailing)", PYR_INVALID_DDI},
        {"", PYR_INVALID_DDI},
        {"{\"a\": {\"k\": \"\xff\xfe\"}}", PYR_INVALID_DDI},   // not UTF-8
    };
    for (const Case& c : cases) {
        DescriptorStore store;
        EXPECT_EQ(store.Parse(c.text), c.expected) << c.text;
    }
}

// Parsing merges: "keep" survives from before, "name" is overwritten, and the top-level string
// "version" creates no section.
TEST(DescriptorStore, ParseMergesAndSkipsNonObjects) {
    DescriptorStore store;
    store.Set("file", "name", "old");
    store.Set("file", "keep", "yes");
    ASSERT_EQ(store.Parse(R"({"version": "2", "file": {"name": "new", "size": "42"}})"), PYR_OK);
    EXPECT_EQ(store.GetText("file", "name"), "new");
    EXPECT_EQ(store.GetText("file", "keep"), "yes");
    EXPECT_EQ(store.GetU64("file", "size"), 42u);
    EXPECT_FALSE(store.HasSection("version"));
}

// The numeric getters saturate: "over" exceeds 2^64-1 and reads as UINT64_MAX, and "u32over"
// (2^32) clamps to UINT32_MAX. "mixed" reads only its leading digits, giving 12.
TEST(DescriptorStore, Getters) {
    DescriptorStore store;
    ASSERT_EQ(store.Parse(R"({"header": {"version": "1.5"},
        "n": {"big": "18446744073709551615", "over": "99999999999999999999", "mixed": "12ab3",
              "u32over": "4294967296", "empty": ""}})"),
              PYR_OK);
    // Version comes from the "header" section's "version" key, and an empty store reports 0.
    EXPECT_DOUBLE_EQ(store.Version(), 1.5);
    EXPECT_EQ(store.GetU64("n", "big"), UINT64_MAX);
    EXPECT_EQ(store.GetU64("n", "over"), UINT64_MAX);
    EXPECT_EQ(store.GetU64("n", "mixed"), 12u);
    EXPECT_EQ(store.GetU64("n", "empty", "7"), 0u) << "a present key wins over the default";
    EXPECT_EQ(store.GetU64("n", "missing", "7"), 7u);
    EXPECT_EQ(store.GetU32("n", "u32over"), UINT32_MAX);
    EXPECT_EQ(store.GetText("none", "k", "dflt"), "dflt");
    EXPECT_FALSE(store.HasSection("none")) << "lookups create nothing";
    DescriptorStore empty;
    EXPECT_EQ(empty.Version(), 0.0);
}

TEST(DescriptorStore, SerializeRoundTripAndIndent) {
    DescriptorStore store;
    store.Set("b", "key", "line\nbreak \"quoted\" \xc3\xa9");
    store.Set("a", "x", "1");
    std::string text;
    ASSERT_EQ(store.Serialize(text), PYR_OK);
    // Each nesting level is indented by four spaces, so a section's keys sit eight spaces in.
    EXPECT_NE(text.find("\n    \"a\": {\n        \"x\": \"1\""), std::string::npos) << text;
    DescriptorStore back;
    ASSERT_EQ(back.Parse(text), PYR_OK);
    EXPECT_EQ(back.All(), store.All());

    // Into a caller's buffer: cut at capacity, zero-terminated when shorter.
    char small[8];
    size_t length = 0;
    // The 8-byte buffer gets the text's first 8 bytes with no terminator, while length still
    // reports the whole text's size.
    ASSERT_EQ(store.Serialize(small, sizeof small, &length), PYR_OK);
    EXPECT_EQ(length, text.size());
    EXPECT_EQ(std::string(small, sizeof small), text.substr(0, sizeof small));
    std::string big(text.size() + 4, '#');
    // Four spare bytes leave room, so a zero is written right after the text.
    ASSERT_EQ(store.Serialize(big.data(), big.size()), PYR_OK);
    EXPECT_EQ(big[text.size()], '\0');

    DescriptorStore none;
    ASSERT_EQ(none.Serialize(text), PYR_OK);
    EXPECT_EQ(text, "{}");
}

TEST(DescriptorStore, FileSizeLimit) {
    std::string dir = MakeTempDir();
    // A valid document padded with spaces to an exact size.
    auto documentOfSize = [](size_t size) {
        std::string doc = R"({"a": {"k": "v"}})";
        // The size must be at least the base document's length, or the subtraction wraps.
        doc.append(size - doc.size(), ' ');
        return doc;
    };
    // A file of exactly kMaxTextSize bytes loads, and one byte more is refused with
    // PYR_INVALID_DDI, leaving the store empty.
    WriteFile(dir + "/exact.ddi", documentOfSize(DescriptorStore::kMaxTextSize));
    WriteFile(dir + "/over.ddi", documentOfSize(DescriptorStore::kMaxTextSize + 1));
    DescriptorStore store;
    EXPECT_EQ(store.Load(dir + "/exact.ddi"), PYR_OK);
    EXPECT_EQ(store.GetText("a", "k"), "v");
    DescriptorStore other;
    EXPECT_EQ(other.Load(dir + "/over.ddi"), PYR_INVALID_DDI);
    EXPECT_TRUE(other.Empty());
    EXPECT_EQ(other.Load(dir + "/missing.ddi"), PYR_FAIL);
}

TEST(DescriptorStore, SaveCreatesDirectoriesAndReplaces) {
    std::string dir = MakeTempDir();
    std::string path = dir + "/x/y/z.ddi";
    DescriptorStore store;
    store.Set("file", "name", "first");
    ASSERT_EQ(store.Save(path), PYR_OK);
    store.Set("file", "name", "second");
    ASSERT_EQ(store.Save(path), PYR_OK);
    DescriptorStore back;
    ASSERT_EQ(back.Load(path), PYR_OK);
    EXPECT_EQ(back.GetText("file", "name"), "second");
    EXPECT_EQ(ReadFile(path).back(), '}') << "no terminator is written";

    // A text that would not fit the descriptor limit is refused and the old file stays.
    store.Set("file", "name", std::string(DescriptorStore::kMaxTextSize, 'x'));
    EXPECT_EQ(store.Save(path), PYR_FAIL);
    DescriptorStore kept;
    ASSERT_EQ(kept.Load(path), PYR_OK);
    EXPECT_EQ(kept.GetText("file", "name"), "second");

    // "z.ddi" is a file, so no directory can be created under it.
    EXPECT_EQ(store.Save(dir + "/x/y/z.ddi/under-a-file.ddi"), PYR_FAIL);
}
