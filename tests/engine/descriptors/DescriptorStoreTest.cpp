/*
 * Tests a store of section, key and string-value entries that reads and writes a JSON text of
 * exactly two object levels. The tests drive Parse, Set and the typed getters in memory, Serialize
 * into a string or into a fixed caller buffer, and Load and Save against real files in a fresh
 * temporary directory. Parse merges into what a store already holds, and lookups never add
 * sections. The file tests cover the kMaxTextSize limit, whole-file replacement under concurrent
 * saves and loads, and which result code each kind of failure returns.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/TestSupport.h"
#include "engine/descriptors/DescriptorStore.h"

using korvo::test::MakeTempDir;
using korvo::test::ReadFile;
using korvo::test::WriteFile;

// Each case parses into a fresh store, so an accepted case cannot leave sections behind for the
// next one. Top-level members that are not objects are skipped rather than refused, while any
// non-string value inside a section is refused.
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

TEST(DescriptorStore, ParseMergesAndSkipsNonObjects) {
    DescriptorStore store;
    store.Set("file", "name", "old");
    store.Set("file", "keep", "yes");
    // The top-level "version" is a plain string, so it is skipped rather than made a section. The
    // "file" object merges into the existing section: "name" is overwritten, "keep" survives, and
    // "size" is added.
    ASSERT_EQ(store.Parse(R"({"version": "2", "file": {"name": "new", "size": "42"}})"), PYR_OK);
    EXPECT_EQ(store.GetText("file", "name"), "new");
    EXPECT_EQ(store.GetText("file", "keep"), "yes");
    EXPECT_EQ(store.GetU64("file", "size"), 42u);
    EXPECT_FALSE(store.HasSection("version"));
}

TEST(DescriptorStore, Getters) {
    DescriptorStore store;
    ASSERT_EQ(store.Parse(R"({"header": {"version": "1.5"},
        "n": {"big": "18446744073709551615", "over": "99999999999999999999", "mixed": "12ab3",
              "u32over": "4294967296", "empty": ""}})"),
              PYR_OK);
    EXPECT_DOUBLE_EQ(store.Version(), 1.5);
    EXPECT_EQ(store.GetU64("n", "big"), UINT64_MAX);
    // A value above 2^64-1 saturates to UINT64_MAX instead of wrapping.
    EXPECT_EQ(store.GetU64("n", "over"), UINT64_MAX);
    // The digits are read only up to the first non-digit, so "12ab3" gives 12.
    EXPECT_EQ(store.GetU64("n", "mixed"), 12u);
    EXPECT_EQ(store.GetU64("n", "empty", "7"), 0u) << "a present key wins over the default";
    EXPECT_EQ(store.GetU64("n", "missing", "7"), 7u);
    // 4294967296 is one past UINT32_MAX, so GetU32 clamps it rather than truncating it to 0.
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
    // Each nesting level is indented by four spaces.
    EXPECT_NE(text.find("\n    \"a\": {\n        \"x\": \"1\""), std::string::npos) << text;
    DescriptorStore back;
    ASSERT_EQ(back.Parse(text), PYR_OK);
    // A newline, embedded quotes and a multi-byte UTF-8 character all survive the escape and
    // unescape.
    EXPECT_EQ(back.All(), store.All());

    // Into a caller's buffer: cut at capacity, zero-terminated when shorter.
    char small[8];
    size_t length = 0;
    // The reported length is the full text size even though only 8 bytes fit. No terminator is
    // written when the text is cut, so all 8 bytes hold text.
    ASSERT_EQ(store.Serialize(small, sizeof small, &length), PYR_OK);
    EXPECT_EQ(length, text.size());
    EXPECT_EQ(std::string(small, sizeof small), text.substr(0, sizeof small));
    std::string big(text.size() + 4, '#');
    ASSERT_EQ(store.Serialize(big.data(), big.size()), PYR_OK);
    // When the buffer has room, a '\0' follows the text directly, and the bytes after it are left
    // untouched.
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
        // Trailing spaces keep the document valid, whereas trailing non-space text is refused (see
        // ParseTable).
        doc.append(size - doc.size(), ' ');
        return doc;
    };
    WriteFile(dir + "/exact.ddi", documentOfSize(DescriptorStore::kMaxTextSize));
    WriteFile(dir + "/over.ddi", documentOfSize(DescriptorStore::kMaxTextSize + 1));
    DescriptorStore store;
    EXPECT_EQ(store.Load(dir + "/exact.ddi"), PYR_OK);
    EXPECT_EQ(store.GetText("a", "k"), "v");
    DescriptorStore other;
    // A file over the limit is refused as malformed before anything is parsed, so the store stays
    // empty.
    EXPECT_EQ(other.Load(dir + "/over.ddi"), PYR_INVALID_DDI);
    EXPECT_TRUE(other.Empty());
    // A missing file is PYR_FAIL, not PYR_INVALID_DDI, which keeps "cannot read" apart from "read
    // but malformed".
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
    // The value alone is kMaxTextSize bytes, so the serialized text exceeds the limit. The save
    // fails before the existing file is touched.
    EXPECT_EQ(store.Save(path), PYR_FAIL);
    DescriptorStore kept;
    ASSERT_EQ(kept.Load(path), PYR_OK);
    EXPECT_EQ(kept.GetText("file", "name"), "second");

    // A path whose parent is a regular file cannot be created, so Save reports the failure.
    EXPECT_EQ(store.Save(dir + "/x/y/z.ddi/under-a-file.ddi"), PYR_FAIL);
}

TEST(DescriptorStore, ConcurrentSavesAndLoadsNeverSeeATornFile) {
    std::string dir = MakeTempDir();
    std::string path = dir + "/settings.ddi";
    // Two stores of different sizes, so a torn mix of both cannot parse as either.
    DescriptorStore stores[2];
    for (int i = 0; i < 2; ++i) {
        for (int k = 0; k < 200 * (i + 1); ++k) {
            stores[i].Set("cache", "entry" + std::to_string(k), std::string(100, char('a' + i)));
        }
    }
    ASSERT_EQ(stores[0].Save(path), PYR_OK);
    std::atomic<bool> stop{false};
    std::atomic<int> failedSaves{0}, badLoads{0}, loads{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            while (!stop.load()) {
                // The comparison converts to 0 or 1, so each failed save adds one.
                failedSaves += stores[i].Save(path) != PYR_OK;
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop.load()) {
            DescriptorStore back;
            bool whole = back.Load(path) == PYR_OK &&
                         (back.All() == stores[0].All() || back.All() == stores[1].All());
            badLoads += !whole;
            ++loads;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failedSaves.load(), 0);
    EXPECT_EQ(badLoads.load(), 0) << "of " << loads.load() << " loads";
    EXPECT_GT(loads.load(), 0);
    size_t entries = 0;
    // Exactly one entry may remain, so any intermediate file used by Save must be gone once the
    // saves stop.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename(), "settings.ddi") << "a temporary was left behind";
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(DescriptorStore, FailuresAreReportedForWhatTheyAre) {
    std::string dir = MakeTempDir();
    // If an open blocks, SIGALRM ends the process after 20 seconds; the alarm(0) at the end
    // cancels it.
    alarm(20); // a FIFO that blocked an open would otherwise hang the test for good
    DescriptorStore store;
    // A directory is reported as a read failure, not as malformed content.
    EXPECT_EQ(store.Load(dir), PYR_FAIL) << "a directory cannot be read, it is no broken DDI";
    std::string fifo = dir + "/pipe.ddi";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(store.Load(fifo), PYR_FAIL);
    // The FIFO's name is replaced by a regular file, which the next Load can read.
    EXPECT_EQ(store.Save(fifo), PYR_OK) << "saving replaces the name with a regular file";
    EXPECT_EQ(store.Load(fifo), PYR_OK);

    // Text that the JSON form cannot carry is the caller's error, not a lack of memory.
    struct Case {
        std::string section, key, value;
    } bad[] = {
        {"s", "k", "\xff\xfe"},
        {"s", "\xc3", "v"},
        {"\xe2\x82", "k", "v"},
        {"s", std::string("k\0x", 3), "v"},
    };
    for (const Case& c : bad) {
        DescriptorStore s;
        s.Set(c.section, c.key, c.value);
        std::string text;
        EXPECT_EQ(s.Serialize(text), PYR_INVALID_PARAM);
        EXPECT_EQ(s.Save(dir + "/bad.ddi"), PYR_INVALID_PARAM);
    }
    // A refused save creates no file at the target path.
    EXPECT_FALSE(std::filesystem::exists(dir + "/bad.ddi"));
    alarm(0);
}

TEST(DescriptorStore, NulCharactersRoundTrip) {
    DescriptorStore store;
    store.Set("s", "k", std::string("a\0b", 3));
    std::string text;
    ASSERT_EQ(store.Serialize(text), PYR_OK);
    EXPECT_NE(text.find("\\u0000"), std::string::npos);
    DescriptorStore back;
    ASSERT_EQ(back.Parse(text), PYR_OK);
    EXPECT_EQ(back.GetText("s", "k"), std::string("a\0b", 3));
}
