// The list of the service's downloads, against real korvo-service hosts and nginx.
#include "KorvoDownloadManager.h"
#include "common/ServiceHostTest.h"
#include "common/TestSupport.h"
#include "engine/descriptors/DescriptorStore.h"
#include "fixtures/NginxFixture.h"
#include "os/TextConvert.h"
#include "service/PYRServiceProtocol.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using korvo::test::ChildProcess;
using korvo::test::MakeTempDir;
using korvo::test::NginxFixture;
using korvo::test::WaitUntil;
using namespace std::chrono_literals;

constexpr uint64_t kSize = 1024 * 1024 + 100;

std::u16string U(const std::string& s) {
    std::u16string out;
    kvpm::Utf8ToUtf16(s, out);
    return out;
}

std::string Narrow(const char16_t* s) {
    std::string out;
    kvpm::Utf16ToUtf8(s, out);
    return out;
}

// The URIs of the list, front first, after checking the count matches the links.
std::vector<std::string> Uris(const PYRFileList* list) {
    std::vector<std::string> uris;
    for (const PYRFileListEntry* e = list->first; e != nullptr; e = e->next) {
        uris.push_back(Narrow(e->uri));
    }
    EXPECT_EQ(static_cast<size_t>(list->count), uris.size());
    return uris;
}

// How many download state blocks this process has mapped (one per open reader of a download).
int MappedStateBlocks() {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find("PYR0resumeName") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

class FileList : public korvo::test::ServiceHostTest {
protected:
    void SetUp() override {
        if (!NginxFixture::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        ServiceHostTest::SetUp();
        ASSERT_TRUE(nginx_.Start()) << nginx_.Error();
        for (const char* name : {"a.bin", "0.bin", "b.bin"}) {
            ASSERT_TRUE(nginx_.WritePatternFile(name, kSize));
        }
    }
    void TearDown() override {
        for (PYRFileHandle file : opened_) {
            PYRFileClose(file);
        }
        StopService();
    }
    void StartHost(const std::string& work, const std::string& downloads = MakeTempDir("dl")) {
        ServiceHostTest::StartHost(KORVO_SERVICE, work, downloads, MakeTempDir("plugins"));
    }
    // Opens a download and waits until the service lists it (ready).
    void OpenReady(const std::string& name) {
        PYRFileHandle file = nullptr;
        PYRResult r =
            PYRFileOpenURI(U(nginx_.Url("/" + name)).c_str(), &file, PYR_OPEN_NONBLOCKING);
        ASSERT_TRUE(r == PYR_OK || r == PYR_WOULD_BLOCK) << r;
        opened_.push_back(file);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while ((r = PYRFileCheck(file)) == PYR_WOULD_BLOCK &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(r, PYR_OK) << name;
    }
    void CloseOpened() {
        for (PYRFileHandle file : opened_) {
            EXPECT_EQ(PYRFileClose(file), PYR_OK);
        }
        opened_.clear();
    }
    NginxFixture nginx_;
    std::vector<PYRFileHandle> opened_;
};

TEST_F(FileList, NewDownloadsAppendedDroppedOnesClosed) {
    EXPECT_EQ(PYRGetFileList(nullptr), PYR_INVALID_PARAM);
    EXPECT_EQ(PYRUpdateFileList(nullptr), PYR_OK);
    EXPECT_EQ(PYRFreeFileList(nullptr), PYR_OK);
    PYRFileList* list = reinterpret_cast<PYRFileList*>(1);
    EXPECT_EQ(PYRGetFileList(&list), PYR_SERVICE_IPC_ERROR) << "no service runs";
    EXPECT_EQ(list, reinterpret_cast<PYRFileList*>(1));

    StartHost(MakeTempDir("work"));
    list = nullptr;
    ASSERT_EQ(PYRGetFileList(&list), PYR_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Uris(list), std::vector<std::string>{});

    OpenReady("a.bin");
    ASSERT_EQ(PYRUpdateFileList(list), PYR_OK);
    ASSERT_EQ(Uris(list), std::vector<std::string>{nginx_.Url("/a.bin")});
    PYRFileListEntry* first = list->first;
    ASSERT_NE(first->info, nullptr);
    EXPECT_EQ(first->info->totalSize, kSize);
    ASSERT_NE(first->info->chunkBitmap, nullptr);
    uint64_t valid = 0;
    EXPECT_EQ(PYRGetFileValidBytes(first->info, 0, kSize, &valid, PYR_VALID_BYTES_ALL), PYR_OK);
    EXPECT_LE(valid, kSize);
    const PYRFileInfo* firstInfo = first->info;

    // A new download goes to the end even when its address sorts first; the entries that stay are
    // kept as they were.
    OpenReady("0.bin");
    ASSERT_EQ(PYRUpdateFileList(list), PYR_OK);
    EXPECT_EQ(Uris(list), (std::vector<std::string>{nginx_.Url("/a.bin"), nginx_.Url("/0.bin")}));
    EXPECT_EQ(list->first, first);
    EXPECT_EQ(first->info, firstInfo);
    ASSERT_EQ(PYRUpdateFileList(list), PYR_OK);
    EXPECT_EQ(list->count, 2);
    // The list holds its own handles: the downloads stay open when the caller's are closed.
    CloseOpened();
    const int mappedWithTheList = MappedStateBlocks();
    EXPECT_GE(mappedWithTheList, 2);

    // A new service that knows neither download: both entries go and their handles are closed.
    StopService();
    StartHost(MakeTempDir("work"));
    ASSERT_EQ(PYRUpdateFileList(list), PYR_OK);
    EXPECT_EQ(Uris(list), std::vector<std::string>{});
    EXPECT_EQ(list->first, nullptr);
    EXPECT_EQ(MappedStateBlocks(), 0);

    OpenReady("b.bin");
    ASSERT_EQ(PYRUpdateFileList(list), PYR_OK);
    EXPECT_EQ(Uris(list), std::vector<std::string>{nginx_.Url("/b.bin")});
    CloseOpened();
    EXPECT_EQ(PYRFreeFileList(list), PYR_OK);
    EXPECT_EQ(MappedStateBlocks(), 0);
}

TEST_F(FileList, AnEmptyAddressDoesNotHideTheOthers) {
    // A remembered download whose descriptor names no source: the service lists it under an empty
    // address, which sorts before every other one.
    const std::string work = MakeTempDir("work");
    const std::string downloads = MakeTempDir("dl");
    const std::string saved = downloads + "/0.ddi";
    DescriptorStore job;
    job.Set("ddi-1.0", "out_filename", "/nonexistent/x");
    ASSERT_EQ(job.Save(saved), PYR_OK);
    DescriptorStore settings;
    settings.Set("fileMap", "file://" + saved, "1");
    ASSERT_EQ(settings.Save(work + "/settings.ddi"), PYR_OK);
    StartHost(work, downloads);
    OpenReady("b.bin");
    std::vector<std::u16string> listed;
    ASSERT_EQ(PYRServiceProtocol::SendFileList(listed), PYR_OK);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], u"");

    PYRFileList* list = nullptr;
    ASSERT_EQ(PYRGetFileList(&list), PYR_OK);
    EXPECT_EQ(Uris(list), std::vector<std::string>{nginx_.Url("/b.bin")});
    EXPECT_EQ(PYRFreeFileList(list), PYR_OK);
}

} // namespace
