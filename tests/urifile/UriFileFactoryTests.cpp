// CreateUriFile's choice of kind and its argument checks, and ReleaseUriFile's deletion rule.
#include "UriFileTestSupport.h"
#include "common/TestSupport.h"
#include "urifile/UriFileFactory.h"
#include "urifile/UriFileLocal.h"
#include "urifile/UriFileMemory.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

using namespace korvo::test;

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// An unused loopback port: connecting to it is refused at once.
const char16_t kRefusedHttp[] = u"http://127.0.0.1:1/x";

IUriFile* const kSentinel = reinterpret_cast<IUriFile*>(uintptr_t(0x1234));

TEST(CreateUriFile, RejectsBadArgumentsWithoutMakingAnything) {
    std::string path = MakeTempDir("factory") + "/f";
    WriteFile(path, "hello");
    const std::u16string url = FileUrlOf(path);
    UriFileParams params;
    params.uri = url.c_str();
    EXPECT_EQ(UF_INVALID_PARAM, CreateUriFile(params, nullptr, nullptr, nullptr));

    struct Case {
        const char16_t* uri;
        UFResult expected;
    } cases[] = {
        {nullptr, UF_INVALID_PARAM},
        {u"", UF_INVALID_PARAM},
        {u"file", UF_INVALID_PARAM}, // 4 characters
        {u"http", UF_INVALID_PARAM},
        {u"file:", UF_FAIL}, // 5 characters: tried, but names no file
        {u"nolo://127.0.0.1:1/x", UF_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri ? Narrow(c.uri) : "null");
        params.uri = c.uri;
        IUriFile* out = kSentinel;
        EXPECT_EQ(c.expected, CreateUriFile(params, nullptr, nullptr, &out));
        if (c.expected == UF_INVALID_PARAM)
            EXPECT_EQ(kSentinel, out); // untouched: nothing was tried
        else
            EXPECT_EQ(nullptr, out);
        EXPECT_EQ(nullptr, CreateUriFile(params));
    }
}

TEST(CreateUriFile, FilePrefixIsCaseSensitive) {
    std::string path = MakeTempDir("case") + "/f";
    WriteFile(path, "hello");
    const std::u16string url = FileUrlOf(path); // "file:///..."
    UriFileParams params;
    params.uri = url.c_str();
    IUriFile* file = nullptr;
    ASSERT_EQ(UF_OK, CreateUriFile(params, nullptr, nullptr, &file));
    EXPECT_NE(nullptr, dynamic_cast<UriFileLocal*>(file));
    int32_t state = -1;
    file->GetState(&state);
    EXPECT_EQ(UF_STATE_COMPLETE, state);
    ReleaseUriFile(file, false);

    // The file-URL helpers themselves would accept "FILE:", but the factory does not treat it as
    // a local file: it goes to the transfer kind, which cannot open it, and fails cleanly.
    for (const char* prefix : {"FILE:", "File:", "fILE:"}) {
        std::u16string upper = Wide(prefix) + url.substr(5);
        params.uri = upper.c_str();
        file = kSentinel;
        EXPECT_EQ(UF_FAIL, CreateUriFile(params, nullptr, nullptr, &file)) << prefix;
        EXPECT_EQ(nullptr, file);
    }
}

TEST(CreateUriFile, TheCachedKindNeedsAllThreeCacheFiles) {
    std::string dir = MakeTempDir("cache");
    std::u16string data = FileUrlOf(dir + "/a.ddat");
    UriFileParams params;
    params.uri = kRefusedHttp;
    for (int which = 0; which < 3; ++which) {
        params.dataUrl = which == 0 ? data.c_str() : nullptr;
        params.maskUrl = which == 1 ? data.c_str() : nullptr;
        params.infoUrl = which == 2 ? data.c_str() : nullptr;
        IUriFile* file = kSentinel;
        EXPECT_EQ(UF_INVALID_PARAM, CreateUriFile(params, nullptr, nullptr, &file));
        EXPECT_EQ(nullptr, file);
    }
    EXPECT_FALSE(Exists(dir + "/a.ddat")); // nothing was created on the way

    // A "file:" URI is a local file whatever else is named.
    WriteFile(dir + "/local", "abc");
    std::u16string local = FileUrlOf(dir + "/local");
    params.uri = local.c_str();
    IUriFile* file = CreateUriFile(params);
    ASSERT_NE(nullptr, file);
    EXPECT_NE(nullptr, dynamic_cast<UriFileLocal*>(file));
    ReleaseUriFile(file, true); // a local file has no cache strings: nothing is deleted
    EXPECT_TRUE(Exists(dir + "/local"));
}

TEST(CreateUriFile, OverLongAndMalformedUrisFailCleanly) {
    std::string dir = MakeTempDir("bad");
    std::u16string longHttp = u"http://127.0.0.1:1/" + std::u16string(5000, u'a');
    std::u16string longFile = FileUrlOf(dir + "/" + std::string(5000, 'b'));
    const char16_t loneSurrogate[] = {u'h', u't', u't', u'p', u':', u'/', u'/', 0xDC00, 0};
    const char16_t badFile[] = {u'f', u'i', u'l', u'e', u':', u'/', u'/', u'/', 0xD801, u'a', 0};
    struct Case {
        const char16_t* uri;
        UFResult expected;
    } cases[] = {
        {longHttp.c_str(), UF_INVALID_PARAM}, // longer than the stream can hold
        {longFile.c_str(), UF_FAIL},          // longer than a local path may be
        {loneSurrogate, UF_INVALID_PARAM},    // not valid UTF-16
        {badFile, UF_FAIL},
    };
    for (const Case& c : cases) {
        UriFileParams params;
        params.uri = c.uri;
        IUriFile* file = kSentinel;
        EXPECT_EQ(c.expected, CreateUriFile(params, nullptr, nullptr, &file));
        EXPECT_EQ(nullptr, file);
    }
    // The optional strings are checked too.
    UriFileParams params;
    params.uri = kRefusedHttp;
    params.userAgent = loneSurrogate;
    IUriFile* file = kSentinel;
    EXPECT_EQ(UF_INVALID_PARAM, CreateUriFile(params, nullptr, nullptr, &file));
    EXPECT_EQ(nullptr, file);
}

// A kind that names cache files, standing in for the cached HTTP kind: it answers the three URL
// strings it was given and checks, when destroyed, that its files still exist (they may only be
// deleted after it is gone).
class CacheNamingFile : public UriFileLocal {
public:
    CacheNamingFile(std::u16string urls[3], std::string paths[3], bool* destroyedWithFiles)
        : destroyedWithFiles_(destroyedWithFiles) {
        for (int i = 0; i < 3; ++i) {
            urls_[i] = urls[i];
            paths_[i] = paths[i];
        }
    }
    ~CacheNamingFile() override {
        *destroyedWithFiles_ = Exists(paths_[0]) && Exists(paths_[1]) && Exists(paths_[2]);
    }
    UFResult GetInfoString(int32_t key, std::u16string* value) override {
        if (key < UF_INFO_DATA_URL || key > UF_INFO_INFO_URL)
            return UF_NOT_SUPPORTED;
        const std::u16string& url = urls_[key - UF_INFO_DATA_URL];
        if (url == u"<absent>")
            return UF_NOT_FOUND;
        *value = url;
        return UF_OK;
    }

private:
    std::u16string urls_[3];
    std::string paths_[3];
    bool* destroyedWithFiles_;
};

TEST(ReleaseUriFile, DeletesCacheFilesOnlyWhenAllThreeAreNamedAndOnlyAfterDestruction) {
    struct Case {
        const char* name;
        bool askDelete;
        int blank;  // index of a URL replaced by "" (-1: none)
        int absent; // index of a URL the file does not answer (-1: none)
        bool deleted;
    } cases[] = {
        {"all three named", true, -1, -1, true}, {"deletion not asked", false, -1, -1, false},
        {"info URL empty", true, 2, -1, false},  {"data URL empty", true, 0, -1, false},
        {"mask URL absent", true, -1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = MakeTempDir("release");
        std::string paths[3] = {dir + "/c.ddat", dir + "/c.dmsk", dir + "/c.dnfo"};
        std::u16string urls[3];
        for (int i = 0; i < 3; ++i) {
            WriteFile(paths[i], "x");
            urls[i] = FileUrlOf(paths[i]);
        }
        if (c.blank >= 0)
            urls[c.blank].clear();
        if (c.absent >= 0)
            urls[c.absent] = u"<absent>";
        bool destroyedWithFiles = false;
        EXPECT_EQ(UF_OK, ReleaseUriFile(new CacheNamingFile(urls, paths, &destroyedWithFiles),
                                        c.askDelete));
        EXPECT_TRUE(destroyedWithFiles);
        for (const std::string& p : paths)
            EXPECT_EQ(!c.deleted, Exists(p)) << p;
    }
    EXPECT_EQ(UF_OK, ReleaseUriFile(nullptr, true));
}

} // namespace
