// The exported frame: version, error strings, the exported surface and what loading creates.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "KorvoDownloadManager.h"
#include "common/TestSupport.h"
#include "os/ClientToken.h"
#include "os/SharedDirectory.h"

using korvo::test::ChildProcess;
using korvo::test::MakeTempDir;
using korvo::test::ReadFile;

namespace {
std::u16string U16(const char* s) {
    std::u16string out;
    for (; *s; ++s) {
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
    }
    return out;
}
} // namespace

TEST(ExportedFrame, ErrorStrings) {
    struct Case {
        uint32_t code;
        const char* text;
    } cases[] = {
        {0, "(PYR_OK) Success"},
        {1, "(PYR_FAIL) Generic failure"},
        {7, "(PYR_SERVICE_IPC_ERROR) Service IPC error, possibly service is not running"},
        {10, "(PYR_WOULD_BLOCK) non-blocking operation can't complete immediately"},
        {15, "(PYR_CACHE_FULL) Cache is full for the specified download path"},
        {17, "(PYR_SETTING_NOT_FOUND) Setting not found"},
        {18, "Unknown Error"}, // PYR_EMPTY_RESULT has no message of its own
        {100, "Unknown Error"},
        {static_cast<uint32_t>(-1), "Unknown Error"},
    };
    for (const Case& c : cases) {
        const char16_t* text = PYRGetErrorString(c.code);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::u16string(text), U16(c.text)) << c.code;
    }
    for (uint32_t code = 0; code <= 17; ++code) {
        std::u16string text = PYRGetErrorString(code);
        EXPECT_EQ(text.front(), u'(') << code;
    }
}

TEST(ExportedFrame, Version) {
    PYRVersionInfo info{};
    ASSERT_EQ(PYRGetVersion(&info), PYR_OK);
    EXPECT_STREQ(info.productName, "KorvoDownloadManager");
    EXPECT_EQ(info.major, 1);
    EXPECT_EQ(info.minor, 2);
    EXPECT_EQ(info.release, 0);
    EXPECT_EQ(info.build, 195);
    EXPECT_STREQ(info.label, "MangoFudge");
    EXPECT_EQ(PYRGetVersion(nullptr), PYR_INVALID_PARAM);
}

TEST(ExportedFrame, OnlyPYRFunctionsAreExported) {
    std::string command = std::string("nm -D --defined-only ") + KORVO_LIBRARY;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512];
    int exported = 0;
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        EXPECT_EQ(name.rfind("PYR", 0), 0u) << "unexpected export: " << line;
        EXPECT_EQ(type, "T") << line;
        ++exported;
    }
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_GE(exported, 2);
}

TEST(ExportedFrame, CCallerThroughDlopenAndObjectsMadeAtLoad) {
    std::string out = MakeTempDir() + "/stdout";
    ChildProcess child;
    ASSERT_TRUE(child.Start(DLOPEN_CHECK, {KORVO_LIBRARY}, out));
    ASSERT_EQ(child.Wait(), 0);
    int pid = std::stoi(ReadFile(out));
    const std::string& dir = KorvoOS::SharedObjectDirectory();
    for (const char* name : {"PYR0serviceCmdShared", "PYR0serviceCmdSerializeLock",
                             "PYR0serviceCmdLock", "PYR0serviceLock"}) {
        EXPECT_TRUE(std::filesystem::exists(dir + "/" + name)) << name;
    }
    std::string token = KorvoOS::ClientToken::NameForProcess(static_cast<unsigned>(pid));
    // The token went with the library when the process ended: nothing is left to pile up.
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + token));
    EXPECT_FALSE(KorvoOS::ClientToken::IsAlive(token));
}
