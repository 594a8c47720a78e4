// The bencode parser and the torrent record it fills.
#include "metainfo/MetaInfo.h"

#include <gtest/gtest.h>
#include <string>

namespace {

PYRResult ParseElement(const std::string& text, std::unique_ptr<metainfo_element>* out = nullptr,
                       size_t* consumed = nullptr) {
    std::unique_ptr<metainfo_element> local;
    return ParseBencodeElement(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                               out ? out : &local, consumed);
}

const metainfo_element_dictionary* AsDict(const metainfo_element* e) {
    return e && e->type == kMetaDictionary ? static_cast<const metainfo_element_dictionary*>(e)
                                           : nullptr;
}

const std::string kSingleFile = "d4:infod6:lengthi1000e4:name5:a.avi12:piece lengthi262144eee";

} // namespace

TEST(Bencode, ElementTable) {
    struct Case {
        std::string text;
        PYRResult expected;
        size_t consumed; // checked when the parse succeeds
    } cases[] = {
        {"4:spam", PYR_OK, 6},
        {"0:", PYR_OK, 2},
        {std::string("3:a\0b", 5), PYR_OK, 5}, // any bytes
        {"5:spam", PYR_INVALID_DDI, 0},        // runs past the end
        {"4spam", PYR_INVALID_DDI, 0},         // no colon
        {"4", PYR_INVALID_DDI, 0},
        {"9223372036854775808:x", PYR_INVALID_DDI, 0},  // 2^63
        {"99999999999999999999:x", PYR_INVALID_DDI, 0}, // overflows 64 bits
        {"i42e", PYR_OK, 4},
        {"i-5e", PYR_OK, 4},
        {"ie", PYR_OK, 2},
        {"i007e", PYR_OK, 5},
        {"i18446744073709551615e", PYR_OK, 22},
        {"i18446744073709551616e", PYR_INVALID_DDI, 0}, // would wrap
        {"i42", PYR_INVALID_DDI, 0},
        {"i4x2e", PYR_INVALID_DDI, 0},
        {"i", PYR_INVALID_DDI, 0},
        {"le", PYR_OK, 2},
        {"de", PYR_OK, 2},
        {"l4:spami1ee", PYR_OK, 11},
        {"l4:spam", PYR_INVALID_DDI, 0},
        {"d3:cow3:moo4:spam4:eggse", PYR_OK, 24},
        {"d4:spam4:eggs3:cow3:mooe", PYR_OK, 24}, // unsorted keys are accepted
        {"d1:ai1e1:ai2ee", PYR_OK, 14},           // a repeated key keeps the later value
        {"di1e3:fooe", PYR_INVALID_DDI, 0},       // non-string key
        {"dle3:fooe", PYR_INVALID_DDI, 0},
        {"d3:foo", PYR_INVALID_DDI, 0}, // key without a value
        {"d3:fooi1e", PYR_INVALID_DDI, 0},
        {"i1etrailing", PYR_OK, 3}, // bytes after the root are not looked at
        {"le garbage", PYR_OK, 2},
        {"", PYR_INVALID_DDI, 0},
        {"x", PYR_INVALID_DDI, 0},
        {"e", PYR_INVALID_DDI, 0},
        {"-1:x", PYR_INVALID_DDI, 0},
    };
    for (const Case& c : cases) {
        size_t consumed = 0;
        EXPECT_EQ(ParseElement(c.text, nullptr, &consumed), c.expected) << c.text;
        if (c.expected == PYR_OK) {
            EXPECT_EQ(consumed, c.consumed) << c.text;
        }
    }
}

TEST(Bencode, TreeContent) {
    std::unique_ptr<metainfo_element> e;
    ASSERT_EQ(ParseElement("i-5e", &e), PYR_OK);
    ASSERT_EQ(e->type, kMetaInteger);
    EXPECT_EQ(static_cast<metainfo_element_integer*>(e.get())->value, 5u);

    ASSERT_EQ(ParseElement("d1:bli1e2:xye1:ai1e1:ai2ee", &e), PYR_OK);
    const auto* d = AsDict(e.get());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->items.size(), 2u);
    EXPECT_EQ(d->items.begin()->first, "a"); // ordered by key
    const auto* a = d->Find("a");
    ASSERT_TRUE(a && a->type == kMetaInteger);
    EXPECT_EQ(static_cast<const metainfo_element_integer*>(a)->value, 2u);
    const auto* b = d->Find("b");
    ASSERT_TRUE(b && b->type == kMetaList);
    const auto& items = static_cast<const metainfo_element_list*>(b)->items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1]->type, kMetaString);
    EXPECT_EQ(static_cast<const metainfo_element_string*>(items[1].get())->value, "xy");
}

TEST(Bencode, NestingDepthIsBounded) {
    auto nested = [](size_t depth) { return std::string(depth, 'l') + std::string(depth, 'e'); };
    EXPECT_EQ(ParseElement(nested(kMaxBencodeDepth)), PYR_OK);
    EXPECT_EQ(ParseElement(nested(kMaxBencodeDepth + 1)), PYR_INVALID_DDI);
    // A hostile torrent of 100,000 "l" (with or without the closing "e"s) is refused, not a
    // stack overflow.
    EXPECT_EQ(ParseElement(std::string(100000, 'l')), PYR_INVALID_DDI);
    EXPECT_EQ(ParseElement(nested(100000)), PYR_INVALID_DDI);
    std::string dicts;
    for (int i = 0; i < 100000; ++i) {
        dicts += "d1:k";
    }
    MetaInfo info;
    EXPECT_EQ(info.Parse(dicts.data(), dicts.size()), PYR_INVALID_DDI);
}

TEST(MetaInfo, SingleFileTorrents) {
    struct Case {
        std::string text;
        PYRResult expected;
        const char* name;
        uint64_t pieceLength, totalLength;
    } cases[] = {
        {kSingleFile, PYR_OK, "a.avi", 262144, 1000},
        // An announce list (a list of lists under another key) is kept and not used.
        {"d13:announce-listll3:udpel4:httpee4:infod6:lengthi1000e4:name5:a.avi12:piece "
         "lengthi262144eee",
         PYR_OK, "a.avi", 262144, 1000},
        {"d4:infod12:piece lengthi16384e4:name3:a:b6:lengthi5eee", PYR_OK, "a:b", 16384, 5},
        // Multi-file: "files" instead of "length".
        {"d4:infod5:filesld6:lengthi1e4:pathl1:xeee4:name1:d12:piece lengthi16384eee",
         PYR_INVALID_DDI, "", 0, 0},
        {"d4:infod6:lengthi1000e12:piece lengthi262144eee", PYR_INVALID_DDI, "", 0, 0}, // no name
        {"d4:infod6:lengthi0e4:name1:x12:piece lengthi262144eee", PYR_INVALID_DDI, "", 0, 0},
        {"d4:infod6:lengthi9e4:name1:x12:piece lengthi0eee", PYR_INVALID_DDI, "", 0, 0},
        {"d4:infod6:lengthi9e4:name0:12:piece lengthi9eee", PYR_INVALID_DDI, "", 0, 0},
        {"d4:infod6:length1:94:name1:x12:piece lengthi9eee", PYR_INVALID_DDI, "", 0, 0},
        {"d4:infoli1eee", PYR_INVALID_DDI, "", 0, 0}, // "info" given as a list
        {"d4:infod6:lengthi9e4:namei1e12:piece lengthi9eee", PYR_INVALID_DDI, "", 0, 0},
        {"l4:infoe", PYR_INVALID_DDI, "", 0, 0}, // root not a dictionary
        {"de", PYR_INVALID_DDI, "", 0, 0},
        {R"({"header": {"fileType": "DDI"}})", PYR_INVALID_DDI, "", 0, 0},
    };
    for (const Case& c : cases) {
        MetaInfo info;
        ASSERT_EQ(info.Parse(c.text.data(), c.text.size()), c.expected) << c.text;
        if (c.expected == PYR_OK) {
            EXPECT_EQ(info.Name(), c.name);
            EXPECT_EQ(info.PieceLength(), c.pieceLength);
            EXPECT_EQ(info.TotalLength(), c.totalLength);
            EXPECT_NE(info.Root(), nullptr);
        }
    }
}

// Every truncation of a good torrent is refused, and reading never goes past the given length
// (the sanitizer build checks the copy below, which has no bytes beyond the cut).
TEST(MetaInfo, EveryTruncationIsRefused) {
    for (size_t cut = 0; cut < kSingleFile.size(); ++cut) {
        std::unique_ptr<char[]> copy(new char[cut == 0 ? 1 : cut]);
        kSingleFile.copy(copy.get(), cut);
        MetaInfo info;
        EXPECT_EQ(info.Parse(copy.get(), cut), PYR_INVALID_DDI) << cut;
    }
}

TEST(MetaInfo, ReparseReplacesEarlierResult) {
    MetaInfo info;
    ASSERT_EQ(info.Parse(kSingleFile.data(), kSingleFile.size()), PYR_OK);
    EXPECT_EQ(info.Parse("x", 1), PYR_INVALID_DDI);
    EXPECT_EQ(info.Name(), "");
    EXPECT_EQ(info.TotalLength(), 0u);
    EXPECT_EQ(info.Root(), nullptr);
}
