// The plug-in option lists callers build for the open functions.
#include "KorvoDownloadManager.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The list as text: "group{key=value,...} group{...}", front first.
std::string Describe(const PYRFileConfig* head) {
    // Keeps only the low byte of each UTF-16 unit, so only ASCII names and values print as
    // written, and a null string prints as nothing.
    auto narrow = [](const char16_t* s) {
        std::string out;
        for (; s != nullptr && *s; ++s) {
            out.push_back(static_cast<char>(*s));
        }
        return out;
    };
    std::string text;
    // Groups are walked from the head through next, with one space between them, so the expected
    // strings show the list's order front to back.
    for (const PYRFileConfig* group = head; group != nullptr; group = group->next) {
        if (!text.empty()) {
            text += ' ';
        }
        text += narrow(group->pluginName) + '{';
        for (const PYRFileConfigOption* o = group->options; o != nullptr; o = o->next) {
            // A comma goes only between options, never after the last, so a group with no options
            // prints as "g{}".
            text += narrow(o->key) + '=' + narrow(o->value) + (o->next ? "," : "");
        }
        text += '}';
    }
    return text;
}

TEST(FileConfig, BuildReplaceReadAndFree) {
    PYRFileConfig* config = nullptr;
    // User, then password, then user again: password lands after user, so new keys go at the back
    // of a group, and the third call changes user's value where it stands.
    ASSERT_EQ(PYRSetFileConfigPluginOption(&config, u"urifile1", u"user", u"anna"), PYR_OK);
    ASSERT_EQ(PYRSetFileConfigPluginOption(&config, u"urifile1", u"password", u"x"), PYR_OK);
    ASSERT_EQ(PYRSetFileConfigPluginOption(&config, u"urifile1", u"user", u"bert"), PYR_OK);
    EXPECT_EQ(Describe(config), "urifile1{user=bert,password=x}");
    // A second group goes in front; names and keys compare exactly.
    ASSERT_EQ(PYRSetFileConfigPluginOption(&config, u"gen1", u"size", u"10"), PYR_OK);
    // "Gen1" differs from "gen1" only in case, yet it becomes a third group placed in front of
    // both.
    ASSERT_EQ(PYRSetFileConfigPluginOption(&config, u"Gen1", u"Size", u"20"), PYR_OK);
    // "Size" is a new key beside "size", added at the back of gen1, and the empty value is kept
    // and prints as "Size=".
    ASSERT_EQ(PYRSetFileConfigPluginOption(&config, u"gen1", u"Size", u""), PYR_OK);
    EXPECT_EQ(Describe(config), "Gen1{Size=20} gen1{size=10,Size=} urifile1{user=bert,password=x}");

    const char16_t* value = nullptr;
    // The groups now run Gen1, gen1, urifile1, so the match is the third group, whose first option
    // is user.
    ASSERT_EQ(PYRGetFileConfigPluginOption(&config, u"urifile1", u"user", &value), PYR_OK);
    EXPECT_EQ(std::u16string(value), u"bert");
    // The pointer points into the list.
    EXPECT_EQ(value, config->next->next->options->value);
    // Each row must miss: a key that differs only in case, a group that does not exist, and an
    // empty group and key.
    struct Missing {
        const char16_t* group;
        const char16_t* key;
    } missing[] = {{u"urifile1", u"USER"}, {u"nope", u"user"}, {u"", u""}};
    for (const Missing& m : missing) {
        // A non-null value is set before each call, so the check after it can show that a failed
        // lookup leaves the caller's pointer unwritten.
        value = u"untouched";
        EXPECT_EQ(PYRGetFileConfigPluginOption(&config, m.group, m.key, &value), PYR_FAIL);
        EXPECT_EQ(std::u16string(value), u"untouched");
    }

    // Freeing sets the caller's head to null, which makes a second free a no-op that still
    // succeeds and makes a later lookup fail.
    EXPECT_EQ(PYRFreeFileConfig(&config), PYR_OK);
    EXPECT_EQ(config, nullptr);
    EXPECT_EQ(PYRFreeFileConfig(&config), PYR_OK);
    EXPECT_EQ(PYRGetFileConfigPluginOption(&config, u"urifile1", u"user", &value), PYR_FAIL);
}

TEST(FileConfig, NullArgumentsAndNullValue) {
    PYRFileConfig* config = nullptr;
    const char16_t* value = nullptr;
    EXPECT_EQ(PYRSetFileConfigPluginOption(nullptr, u"g", u"k", u"v"), PYR_INVALID_PARAM);
    EXPECT_EQ(PYRSetFileConfigPluginOption(&config, nullptr, u"k", u"v"), PYR_INVALID_PARAM);
    EXPECT_EQ(PYRSetFileConfigPluginOption(&config, u"g", nullptr, u"v"), PYR_INVALID_PARAM);
    EXPECT_EQ(config, nullptr);
    // A null value fails the option but the new group stays.
    EXPECT_EQ(PYRSetFileConfigPluginOption(&config, u"g", u"k", nullptr), PYR_FAIL);
    EXPECT_EQ(Describe(config), "g{}");
    ASSERT_EQ(PYRSetFileConfigPluginOption(&config, u"g", u"k", u"v"), PYR_OK);
    // A null value for a key that already exists also fails, and the old value v stays in place.
    EXPECT_EQ(PYRSetFileConfigPluginOption(&config, u"g", u"k", nullptr), PYR_FAIL);
    EXPECT_EQ(Describe(config), "g{k=v}");

    EXPECT_EQ(PYRGetFileConfigPluginOption(nullptr, u"g", u"k", &value), PYR_INVALID_PARAM);
    EXPECT_EQ(PYRGetFileConfigPluginOption(&config, nullptr, u"k", &value), PYR_INVALID_PARAM);
    EXPECT_EQ(PYRGetFileConfigPluginOption(&config, u"g", nullptr, &value), PYR_INVALID_PARAM);
    EXPECT_EQ(PYRGetFileConfigPluginOption(&config, u"g", u"k", nullptr), PYR_INVALID_PARAM);
    EXPECT_EQ(PYRFreeFileConfig(nullptr), PYR_INVALID_PARAM);
    EXPECT_EQ(PYRFreeFileConfig(&config), PYR_OK);
}

TEST(FileConfig, PerFileConfigurationIsNotImplemented) {
    PYRFileConfig* config = nullptr;
    ASSERT_EQ(PYRSetFileConfigPluginOption(&config, u"g", u"k", u"v"), PYR_OK);
    PYRFileConfig* before = config;
    // The address of a local is cast to a handle only to pass a non-null handle. The loop then
    // shows the handle is never checked: a null and a non-null handle give the same results.
    const auto anyHandle = reinterpret_cast<PYRFileHandle>(&config);
    for (PYRFileHandle file : {static_cast<PYRFileHandle>(nullptr), anyHandle}) {
        // With a config pointer present both calls return PYR_NOTIMPL, and with a null one
        // PYR_INVALID_PARAM, whatever the handle.
        EXPECT_EQ(PYRGetFileConfig(file, &config), PYR_NOTIMPL);
        EXPECT_EQ(PYRSetFileConfig(file, &config), PYR_NOTIMPL);
        EXPECT_EQ(PYRGetFileConfig(file, nullptr), PYR_INVALID_PARAM);
        EXPECT_EQ(PYRSetFileConfig(file, nullptr), PYR_INVALID_PARAM);
    }
    // Neither call replaced or changed the caller's list.
    EXPECT_EQ(config, before);
    EXPECT_EQ(Describe(config), "g{k=v}");
    PYRFreeFileConfig(&config);
}

} // namespace
