// The exported file functions in this process: argument and mode checks, the raw reader, handles
// that are not ready, invalidated handles and abort, against a scripted service on the real
// command channel (or none).
#include "KorvoDownloadManager.h"
#include "ScriptedService.h"
#include "common/TestSupport.h"
#include "fixtures/HttpFixtureServer.h"
#include "os/ClientToken.h"
#include "os/TextConvert.h"
#include "service/CommandChannel.h"
#include "service/PYRServiceProtocol.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using korvo::test::FakeDownload;
using korvo::test::PeakResidentKiB;
using korvo::test::ScriptedService;
namespace proto = PYRServiceProtocol;
using namespace std::chrono_literals;

// Paths and URLs are written as UTF-8 and turned into the UTF-16 text the exported functions take.
std::u16string U(const std::string& s) {
    std::u16string out;
    kvpm::Utf8ToUtf16(s, out);
    return out;
}

// Opens without blocking, without starting the service, and with the raw reader as a fallback, so
// a handle can be had even when no service runs.
constexpr uint32_t kRaw = PYR_OPEN_NONBLOCKING | PYR_OPEN_NO_SERVICE_START | PYR_OPEN_RAW_FALLBACK;

class FileFunctions : public ::testing::Test {
protected:
    void SetUp() override {
        // The command channel and this process's client token are both created before any test
        // opens a handle.
        CommandChannel::Instance();
        KorvoOS::ClientToken::ForThisProcess();
        content_.resize(5000);
        for (size_t i = 0; i < content_.size(); ++i) {
            content_[i] = static_cast<char>('a' + i % 26);
        }
        korvo::test::WriteFile(path_, content_);
    }
    // Members are initialised in declaration order, so path_ exists before path16_ is built from
    // it; both are ready before SetUp writes the file.
    std::string path_ = korvo::test::MakeTempDir("media") + "/clip.bin";
    std::u16string path16_ = U(path_);
    std::string content_;
};

TEST_F(FileFunctions, ArgumentsAndModes) {
    PYRFileHandle h = nullptr;
    ASSERT_EQ(PYRFileOpen(path16_.c_str(), &h, kRaw), PYR_OK);
    char buf[16];
    uint32_t n = 0;
    uint64_t pos = 0;
    char16_t text[8];
    uint32_t size = sizeof text;
    PYRFileHandle out = reinterpret_cast<PYRFileHandle>(&n); // must stay untouched on refusal
    const char16_t* uri = u"http://127.0.0.1:9/x";
    // Each row holds a label for the failure message, a call that captures the test's locals by
    // reference, and the result it must give.
    struct Case {
        const char* what;
        std::function<PYRResult()> call;
        PYRResult expected;
    } cases[] = {
        {"open: null path", [&] { return PYRFileOpen(nullptr, &out, kRaw); }, PYR_INVALID_PARAM},
        {"open: null out", [&] { return PYRFileOpen(path16_.c_str(), nullptr, kRaw); },
         PYR_INVALID_PARAM},
        {"openEx: null path",
         [&] { return PYRFileOpenEx(nullptr, nullptr, nullptr, nullptr, &out, kRaw); },
         PYR_INVALID_PARAM},
        {"openURI: null uri", [&] { return PYRFileOpenURI(nullptr, &out, kRaw); },
         PYR_INVALID_PARAM},
        {"openURI: null out", [&] { return PYRFileOpenURI(uri, nullptr, kRaw); },
         PYR_INVALID_PARAM},
        {"openURIEx: null out",
         [&] { return PYRFileOpenURIEx(uri, nullptr, nullptr, nullptr, nullptr, kRaw); },
         PYR_INVALID_PARAM},
        {"check: null", [&] { return PYRFileCheck(nullptr); }, PYR_INVALID_PARAM},
        {"read: null handle", [&] { return PYRFileRead(nullptr, buf, 1, &n, 1); },
         PYR_INVALID_PARAM},
        {"read: null buffer", [&] { return PYRFileRead(h, nullptr, 1, &n, 1); }, PYR_INVALID_PARAM},
        {"read: null count", [&] { return PYRFileRead(h, buf, 1, nullptr, 1); }, PYR_INVALID_PARAM},
        {"read: mode 2", [&] { return PYRFileRead(h, buf, 1, &n, 2); }, PYR_NOTIMPL},
        {"read: other bits ignored", [&] { return PYRFileRead(h, buf, 1, &n, 0xF01); }, PYR_OK},
        {"seek: null", [&] { return PYRFileSeek(nullptr, 0, 0, &pos); }, PYR_INVALID_PARAM},
        {"seek: origin 3", [&] { return PYRFileSeek(h, 0, 3, &pos); }, PYR_INVALID_PARAM},
        {"seekAndRead: null handle", [&] { return PYRFileSeekAndRead(nullptr, buf, 0, 1, &n, 1); },
         PYR_INVALID_PARAM},
        {"seekAndRead: null count", [&] { return PYRFileSeekAndRead(h, buf, 9, 1, nullptr, 1); },
         PYR_INVALID_PARAM},
        {"seekAndRead: mode 2", [&] { return PYRFileSeekAndRead(h, buf, 9, 1, &n, 2); },
         PYR_NOTIMPL},
        {"getPosition: null", [&] { return PYRFileGetPosition(nullptr, &pos); }, PYR_INVALID_PARAM},
        {"getPosition: no out", [&] { return PYRFileGetPosition(h, nullptr); }, PYR_OK},
        {"getInfo: null", [&] { return PYRFileGetInfo(nullptr, nullptr); }, PYR_INVALID_PARAM},
        {"getInfo: no record", [&] { return PYRFileGetInfo(h, nullptr); }, PYR_OK},
        {"addRef: null", [&] { return PYRFileAddRef(nullptr); }, PYR_INVALID_PARAM},
        {"close: null", [&] { return PYRFileClose(nullptr); }, PYR_INVALID_PARAM},
        {"remove: null", [&] { return PYRFileRemove(nullptr, 1, 1); }, PYR_INVALID_PARAM},
        {"pause: null", [&] { return PYRFilePause(nullptr, 1); }, PYR_INVALID_PARAM},
        {"isPaused: null", [&] { return PYRFileIsPaused(nullptr); }, 0},
        {"abort: null", [&] { return PYRFileAbort(nullptr); }, PYR_INVALID_PARAM},
        {"isAborted: null", [&] { return PYRFileIsAborted(nullptr); }, 0},
        {"pluginError: null", [&] { return PYRFileGetPluginError(nullptr); }, PYR_INVALID_PARAM},
        {"outputPath: null handle", [&] { return PYRFileGetOutputPath(nullptr, text, &size); },
         PYR_INVALID_PARAM},
        {"outputPath: null size", [&] { return PYRFileGetOutputPath(h, text, nullptr); },
         PYR_INVALID_PARAM},
    };
    // Rows run in order on the same handle. Only "other bits ignored" reads a byte, which moves
    // the position to 1. Null out-pointers for the position and info queries are accepted, and the
    // pause and abort queries answer 0 rather than an error code.
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
    }
    // Every mode from 3 to 15 is refused, even with higher bits set, by both open functions and
    // both read functions.
    for (uint32_t mode = 3; mode <= 15; ++mode) {
        EXPECT_EQ(PYRFileOpenURI(uri, &out, mode | 0x300), PYR_INVALID_PARAM) << mode;
        EXPECT_EQ(PYRFileOpenEx(path16_.c_str(), nullptr, nullptr, nullptr, &out, mode | 0x300),
                  PYR_INVALID_PARAM)
            << mode;
        EXPECT_EQ(PYRFileRead(h, buf, 1, &n, mode), PYR_INVALID_PARAM) << mode;
        EXPECT_EQ(PYRFileSeekAndRead(h, buf, 9, 1, &n, mode), PYR_INVALID_PARAM) << mode;
    }
    EXPECT_EQ(out, reinterpret_cast<PYRFileHandle>(&n));
    // Refused reads did not move the position (one byte was read by the row that succeeded).
    ASSERT_EQ(PYRFileGetPosition(h, &pos), PYR_OK);
    EXPECT_EQ(pos, 1u);

    // Mode 2 opens like mode 1. An extra reference keeps the handle through one close.
    PYRFileHandle second = nullptr;
    // Adding 1 to kRaw's mode turns it into mode 2, which the open accepts (reads in mode 2 gave
    // PYR_NOTIMPL above).
    ASSERT_EQ(PYRFileOpen(path16_.c_str(), &second, kRaw + 1), PYR_OK);
    // The reference count is now two, so the first close leaves the handle usable; offset 26 gives
    // "abc" as worked out in SetUp.
    ASSERT_EQ(PYRFileAddRef(second), PYR_OK);
    EXPECT_EQ(PYRFileClose(second), PYR_OK);
    ASSERT_EQ(PYRFileSeekAndRead(second, buf, 26, 3, &n, PYR_READ_BLOCKING), PYR_OK);
    EXPECT_EQ(std::string(buf, n), "abc");
    EXPECT_EQ(PYRFileClose(second), PYR_OK);
    EXPECT_EQ(PYRFileClose(h), PYR_OK);
}

TEST_F(FileFunctions, RawReaderWithoutService) {
    ASSERT_EQ(PYRServiceIsRunning(), 0);
    PYRFileHandle h = nullptr;
    // Without PYR_OPEN_RAW_FALLBACK and with no service to ask, the open fails with an IPC error
    // and leaves h null.
    EXPECT_EQ(PYRFileOpen(path16_.c_str(), &h, PYR_OPEN_NONBLOCKING | PYR_OPEN_NO_SERVICE_START),
              PYR_SERVICE_IPC_ERROR);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(PYRFileOpen(path16_.c_str(), &h, kRaw), PYR_OK);
    // Every field is given a non-zero value, and the bitmap pointer is non-null (the record's own
    // address), so each check below proves that the call wrote that field. A raw reader reports no
    // chunks, the whole file valid, seeking allowed and no bitmap.
    PYRFileInfo info{1, 1, 1, 1, 0, reinterpret_cast<const uint8_t*>(&info)};
    ASSERT_EQ(PYRFileGetInfo(h, &info), PYR_OK);
    EXPECT_EQ(info.totalSize, content_.size());
    EXPECT_EQ(info.chunkSize, 0u);
    EXPECT_EQ(info.validBytes, content_.size());
    EXPECT_EQ(info.rate, 0u);
    EXPECT_EQ(info.canSeek, 1u);
    EXPECT_EQ(info.chunkBitmap, nullptr);

    char buf[100];
    uint32_t n = 0;
    uint64_t pos = 7;
    // Origin 3 is refused, and the out position keeps its 7.
    EXPECT_EQ(PYRFileSeek(h, 0, 3, &pos), PYR_INVALID_PARAM);
    EXPECT_EQ(pos, 7u);
    // Asking for 100 bytes 10 before the end gives just those 10 bytes and leaves the position at
    // the end, so the next read fails.
    ASSERT_EQ(PYRFileSeekAndRead(h, buf, content_.size() - 10, 100, &n, PYR_READ_NONBLOCKING),
              PYR_OK);
    EXPECT_EQ(std::string(buf, n), content_.substr(content_.size() - 10));
    EXPECT_EQ(PYRFileRead(h, buf, 100, &n, PYR_READ_NONBLOCKING), PYR_FAIL); // at the end
    // From the end, a positive offset counts back: 5000 - 20 = 4980. Then -5 from the current
    // position gives 4975.
    ASSERT_EQ(PYRFileSeek(h, 20, PYR_SEEK_FROM_END, &pos), PYR_OK);
    EXPECT_EQ(pos, content_.size() - 20);
    ASSERT_EQ(PYRFileSeek(h, -5, PYR_SEEK_FROM_CURRENT, &pos), PYR_OK);
    EXPECT_EQ(pos, content_.size() - 25);

    uint32_t size = 0;
    EXPECT_EQ(PYRFileGetOutputPath(h, nullptr, &size), PYR_NOTIMPL);
    EXPECT_EQ(PYRFileGetPluginError(h), PYR_NOTIMPL);
    EXPECT_EQ(PYRFileRemove(h, 1, 1), PYR_OK);
    EXPECT_EQ(korvo::test::ReadFile(path_), content_);
    // Pause 1 sets the paused state and pause 2 clears it.
    EXPECT_EQ(PYRFilePause(h, 1), PYR_OK);
    EXPECT_EQ(PYRFileIsPaused(h), 1);
    EXPECT_EQ(PYRFilePause(h, 2), PYR_OK);
    EXPECT_EQ(PYRFileIsPaused(h), 0);

    // A blocking read on an aborted handle ends at once without reading.
    ASSERT_EQ(PYRFileAbort(h), PYR_OK);
    EXPECT_EQ(PYRFileIsAborted(h), 1);
    // The position is taken before the two reads. Only the non-blocking read moves it (by 10),
    // which shows the aborted blocking read moved nothing.
    ASSERT_EQ(PYRFileGetPosition(h, &pos), PYR_OK);
    EXPECT_EQ(PYRFileRead(h, buf, 10, &n, PYR_READ_BLOCKING), PYR_ABORTED);
    EXPECT_EQ(PYRFileRead(h, buf, 10, &n, PYR_READ_NONBLOCKING), PYR_OK); // only blocking looks
    uint64_t after = 0;
    ASSERT_EQ(PYRFileGetPosition(h, &after), PYR_OK);
    EXPECT_EQ(after, pos + 10);
    EXPECT_EQ(PYRFileClose(h), PYR_OK);
}

// A local file read raw gives the whole count asked, up to its end, in one read: a caller that
// takes a short count for the end of the file must not stop in the middle.
TEST_F(FileFunctions, RawReadOfALocalFileGivesTheWholeCount) {
    // 5 MiB + 123 bytes. The last row asks for 4 MiB starting 2 MiB before the end and must get
    // exactly those 2 MiB.
    const std::string big = korvo::test::PatternBytes((5 << 20) + 123);
    const std::string path = korvo::test::MakeTempDir("media") + "/big.bin";
    korvo::test::WriteFile(path, big);
    struct Case {
        uint64_t offset;
        uint32_t size;
        uint32_t count;
    } const cases[] = {
        {0, 3 << 20, 3 << 20},
        {12345, (1 << 20) + 1, (1 << 20) + 1},
        {0, static_cast<uint32_t>(big.size()), static_cast<uint32_t>(big.size())},
        {big.size() - (2 << 20), 4 << 20, 2 << 20},
    };
    PYRFileHandle h = nullptr;
    ASSERT_EQ(PYRFileOpen(U(path).c_str(), &h, kRaw), PYR_OK);
    std::string got;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " at " + std::to_string(c.offset));
        // The buffer is sized to each request, but only the n bytes returned are compared with the
        // source.
        got.assign(c.size, '\0');
        uint32_t n = 0;
        ASSERT_EQ(PYRFileSeekAndRead(h, got.data(), c.offset, c.size, &n, PYR_READ_BLOCKING),
                  PYR_OK);
        EXPECT_EQ(n, c.count);
        EXPECT_TRUE(got.compare(0, n, big, c.offset, c.count) == 0);
    }
    EXPECT_EQ(PYRFileClose(h), PYR_OK);
}

// With no service, a raw fallback reads an HTTP resource itself: every read gets what it asks for
// (fetched on demand), cut at the end of the file; a read at the end is the layer's end of file.
TEST_F(FileFunctions, RawReaderOverHttpFetchesWhatIsRead) {
    using korvo::test::HttpFixtureServer;
    // /small.bin serves 1160 bytes, and every other path serves the 3 MiB body.
    const std::string big = korvo::test::PatternBytes(3 << 20);
    const std::string small = korvo::test::PatternBytes(1160);
    HttpFixtureServer server([&](const korvo::test::FixtureRequest& request) {
        return HttpFixtureServer::ServeResource(request,
                                                request.target == "/small.bin" ? small : big);
    });
    ASSERT_TRUE(server.Start());
    struct Case {
        const char* path;
        uint64_t offset;
        uint32_t size;
        PYRResult result;
        uint32_t count;
    };
    // Reads past the end are cut at the end: 1100 in a 1160-byte file leaves 60 bytes, and (3 MiB
    // - 10) leaves 10. A read starting exactly at the end gives PYR_FAIL.
    const Case cases[] = {
        {"/big.bin", 0, 1000, PYR_OK, 1000},
        {"/big.bin", 65536, 4096, PYR_OK, 4096},
        {"/big.bin", 100000, 100000, PYR_OK, 100000},
        {"/big.bin", 2000000, 1 << 20, PYR_OK, 1 << 20},
        {"/big.bin", (3 << 20) - 10, 100, PYR_OK, 10},
        {"/big.bin", 3 << 20, 100, PYR_FAIL, 0},
        {"/small.bin", 1100, 100, PYR_OK, 60},
        {"/small.bin", 1160, 100, PYR_FAIL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.offset));
        PYRFileHandle h = nullptr;
        // Each row opens its own handle, so every offset is the first read that handle makes.
        ASSERT_EQ(PYRFileOpenURI(U(server.Url(c.path)).c_str(), &h, kRaw), PYR_OK);
        const std::string& body = std::string(c.path) == "/small.bin" ? small : big;
        std::string got(c.size, '\0');
        uint32_t n = 0;
        PYRResult r = PYR_WOULD_BLOCK;
        // Non-blocking reads are repeated for up to 10 s until one stops answering
        // PYR_WOULD_BLOCK, which gives the on-demand fetch time to arrive.
        korvo::test::WaitUntil(
            [&] {
                r = PYRFileSeekAndRead(h, got.data(), c.offset, c.size, &n, PYR_READ_NONBLOCKING);
                return r != PYR_WOULD_BLOCK;
            },
            10s);
        EXPECT_EQ(r, c.result);
        if (r == PYR_OK) {
            EXPECT_EQ(n, c.count);
            EXPECT_TRUE(got.substr(0, n) == body.substr(c.offset, c.count));
        }
        EXPECT_EQ(PYRFileClose(h), PYR_OK);
    }
    // 100-byte reads from the start reach the end, and a blocking read there returns.
    PYRFileHandle h = nullptr;
    ASSERT_EQ(PYRFileOpenURI(U(server.Url("/small.bin")).c_str(), &h, kRaw), PYR_OK);
    std::string all;
    char buf[100];
    // 1160 bytes in 100-byte reads give 11 full reads and one of 60. The read after that must be
    // the end-of-file PYR_FAIL, not a zero count with PYR_OK.
    for (;;) {
        uint32_t n = 0;
        const PYRResult r = PYRFileRead(h, buf, sizeof buf, &n, PYR_READ_BLOCKING);
        if (r != PYR_OK || n == 0) {
            EXPECT_EQ(r, PYR_FAIL);
            break;
        }
        all.append(buf, n);
    }
    EXPECT_TRUE(all == small) << all.size();
    EXPECT_EQ(PYRFileClose(h), PYR_OK);
    // Blocking reads in order over the large file, each waiting for bytes still on their way.
    ASSERT_EQ(PYRFileOpenURI(U(server.Url("/big.bin")).c_str(), &h, kRaw), PYR_OK);
    all.clear();
    // A read may return fewer bytes than the 700000 asked for. The loop only needs each read to
    // return something, and it stops once all 3145728 bytes are in.
    std::string block(700000, '\0');
    while (all.size() < big.size()) {
        uint32_t n = 0;
        const PYRResult r = PYRFileRead(h, block.data(), 700000, &n, PYR_READ_BLOCKING);
        ASSERT_EQ(r, PYR_OK) << all.size();
        ASSERT_GT(n, 0u);
        all.append(block, 0, n);
    }
    EXPECT_TRUE(all == big) << all.size();
    EXPECT_EQ(PYRFileClose(h), PYR_OK);
}

class ScriptedFileFunctions : public FileFunctions {
protected:
    void SetUp() override {
        FileFunctions::SetUp();
        // Release and pause are answered with success for every test. If Start fails, the fixture
        // aborts the test before it runs.
        service_.Answer(proto::kRelease, PYR_OK);
        service_.Answer(proto::kPause, PYR_OK);
        ASSERT_TRUE(service_.Start());
    }
    void TearDown() override { service_.Stop(); }
    ScriptedService service_;
};

TEST_F(ScriptedFileFunctions, NotADownloadIsReadDirectly) {
    // The service answers that the target is not a download, so even a blocking open without the
    // raw fallback flag reads the file directly; a chunk size of 0 marks that raw reader.
    service_.Answer(proto::kOpen, PYR_INVALID_DDI);
    PYRFileHandle h = nullptr;
    ASSERT_EQ(PYRFileOpen(path16_.c_str(), &h, PYR_OPEN_BLOCKING), PYR_OK);
    PYRFileInfo info{};
    ASSERT_EQ(PYRFileGetInfo(h, &info), PYR_OK);
    EXPECT_EQ(info.chunkSize, 0u);
    EXPECT_EQ(info.validBytes, content_.size());
    // The open reached the service as a file URL of the absolute path.
    const auto requests = service_.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().store.GetText("+params", "uri"), "file:///" + path_);
    EXPECT_EQ(PYRFileClose(h), PYR_OK);

    // A download that vanished after the open was accepted: the handle falls back to reading the
    // file directly and the service's hold on the download is released.
    service_.Answer(proto::kOpen, PYR_WOULD_BLOCK);
    service_.Answer(proto::kFileInfo, PYR_INVALID_DDI);
    // The open is left pending. The check that follows asks for file info, learns the download is
    // gone, switches to the raw reader and sends one release.
    ASSERT_EQ(PYRFileOpen(path16_.c_str(), &h, PYR_OPEN_NONBLOCKING | PYR_OPEN_NO_SERVICE_START),
              PYR_WOULD_BLOCK);
    EXPECT_EQ(PYRFileCheck(h), PYR_OK);
    EXPECT_EQ(service_.Count(proto::kRelease), 1u);
    ASSERT_EQ(PYRFileGetInfo(h, &info), PYR_OK);
    EXPECT_EQ(info.chunkSize, 0u);
    EXPECT_EQ(PYRFileClose(h), PYR_OK);
    // Closing after the fallback sends no second release; the count is still one.
    EXPECT_EQ(service_.Count(proto::kRelease), 1u);

    // A path holding "://" reaches the service as a URI only with PYR_OPEN_URI_IN_PATH; without
    // it, it is a relative path made absolute. A failure other than "not a download" is returned
    // as it is, without trying to read the target directly.
    service_.Answer(proto::kOpen, PYR_PLUGIN_ERROR);
    const char16_t* text = u"http://127.0.0.1:9/x";
    const uint32_t flags = PYR_OPEN_NONBLOCKING | PYR_OPEN_NO_SERVICE_START | PYR_OPEN_RAW_FALLBACK;
    EXPECT_EQ(PYRFileOpenEx(text, nullptr, nullptr, nullptr, &h, flags | PYR_OPEN_URI_IN_PATH),
              PYR_PLUGIN_ERROR);
    EXPECT_EQ(service_.Requests().back().store.GetText("+params", "uri"), "http://127.0.0.1:9/x");
    // Without PYR_OPEN_URI_IN_PATH the text is a relative path joined to the working directory,
    // and its "//" appears as a single slash in the URL sent.
    EXPECT_EQ(PYRFileOpenEx(text, nullptr, nullptr, nullptr, &h, flags), PYR_PLUGIN_ERROR);
    const std::string asPath = service_.Requests().back().store.GetText("+params", "uri");
    EXPECT_EQ(asPath.rfind("file:////", 0), 0u) << asPath;
    EXPECT_NE(asPath.find("/http:/127.0.0.1:9/x"), std::string::npos) << asPath;
}

TEST_F(ScriptedFileFunctions, HandleNotReadyYetAndAbortedBlockingOpen) {
    // Both the open and the file info say "not yet", so the handle stays pending. The plugin-error
    // request is answered with the value 262.
    service_.Answer(proto::kOpen, PYR_WOULD_BLOCK);
    service_.Answer(proto::kFileInfo, PYR_WOULD_BLOCK);
    service_.On(proto::kPluginError, [](const DescriptorStore&, DescriptorStore& answer) {
        answer.Set("file", "plugin_error", "262");
        return PYR_OK;
    });
    PYRFileHandle h = nullptr;
    // The output name reaches the service as its file name only.
    ASSERT_EQ(PYRFileOpenURIEx(u"http://example/a", u"/some/dir/name.mkv", nullptr, nullptr, &h,
                               PYR_OPEN_NONBLOCKING | PYR_OPEN_NO_SERVICE_START),
              PYR_WOULD_BLOCK);
    EXPECT_EQ(service_.Requests().front().store.GetText("+params", "out_filename"), "name.mkv");
    char buf[4];
    uint32_t n = 0;
    // On a pending handle, check and a non-blocking read report PYR_WOULD_BLOCK, while remove
    // succeeds and the plugin error comes from the service.
    EXPECT_EQ(PYRFileCheck(h), PYR_WOULD_BLOCK);
    EXPECT_EQ(PYRFileRead(h, buf, 4, &n, PYR_READ_NONBLOCKING), PYR_WOULD_BLOCK);
    EXPECT_EQ(PYRFileRemove(h, 1, 1), PYR_OK);
    EXPECT_EQ(PYRFileGetPluginError(h), 262);
    EXPECT_EQ(PYRFileClose(h), PYR_OK);
    EXPECT_EQ(service_.Count(proto::kRelease), 1u);

    // A blocking open waits until another thread aborts it; the handle is handed out.
    PYRFileHandle blocking = nullptr;
    // The out-pointer is read atomically because the blocking open writes it while it is still
    // waiting. The handle is aborted 50 ms later.
    std::thread aborter([&] {
        std::this_thread::sleep_for(50ms);
        PYRFileHandle seen = __atomic_load_n(&blocking, __ATOMIC_SEQ_CST);
        PYRFileAbort(seen);
    });
    const auto t0 = std::chrono::steady_clock::now();
    // The aborted open still hands out its handle, so the caller must close it, and that close
    // sends the second release.
    EXPECT_EQ(PYRFileOpenURI(u"http://example/b", &blocking, PYR_OPEN_BLOCKING), PYR_ABORTED);
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    ASSERT_NE(blocking, nullptr);
    EXPECT_EQ(PYRFileIsAborted(blocking), 1);
    EXPECT_EQ(PYRFileClose(blocking), PYR_OK);
    EXPECT_EQ(service_.Count(proto::kRelease), 2u);

    // A blocking open whose download fails closes its handle and leaves the out-pointer null.
    service_.Answer(proto::kFileInfo, PYR_PLUGIN_ERROR);
    // A non-null marker shows the failed open cleared the out-pointer itself. Its handle was
    // released, which is the third release.
    PYRFileHandle failed = reinterpret_cast<PYRFileHandle>(&n);
    EXPECT_EQ(PYRFileOpenURI(u"http://example/c", &failed, PYR_OPEN_BLOCKING), PYR_PLUGIN_ERROR);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(service_.Count(proto::kRelease), 3u);
}

// Another thread picks the handle up from the out-pointer of a blocking open to abort it, and
// calls in with it after the open failed: the failed open destroyed the handle, and the calls
// meant for a second thread refuse it instead of reading freed memory.
TEST_F(ScriptedFileFunctions, AbortAfterAFailedBlockingOpenIsRefused) {
    service_.Answer(proto::kOpen, PYR_WOULD_BLOCK);
    std::atomic<int> checks{0};
    // The first four file-info requests say "not yet" and the fifth fails, so the open publishes
    // its handle and then fails. checks is reset each round.
    service_.On(proto::kFileInfo, [&](const DescriptorStore&, DescriptorStore&) {
        return ++checks < 5 ? PYR_WOULD_BLOCK : PYR_PLUGIN_ERROR;
    });
    for (int round = 0; round < 3; ++round) {
        checks = 0;
        PYRFileHandle out = nullptr;
        std::atomic<bool> opened{false};
        PYRFileHandle seen = nullptr;
        std::thread aborter([&] {
            korvo::test::WaitUntil(
                [&] {
                    seen = __atomic_load_n(&out, __ATOMIC_ACQUIRE);
                    return seen != nullptr;
                },
                5s);
            korvo::test::WaitUntil([&] { return opened.load(); }, 5s);
        });
        EXPECT_EQ(PYRFileOpenURI(u"http://example/gone", &out, PYR_OPEN_BLOCKING),
                  PYR_PLUGIN_ERROR);
        opened = true;
        aborter.join();
        EXPECT_EQ(out, nullptr);
        ASSERT_NE(seen, nullptr) << "the handle was never handed out";
        // A destroyed handle is refused with PYR_INVALID_PARAM and reads as not aborted; three
        // rounds repeat this.
        EXPECT_EQ(PYRFileAbort(seen), PYR_INVALID_PARAM);
        EXPECT_EQ(PYRFileIsAborted(seen), 0);
    }
}

class DownloadFileFunctions : public ScriptedFileFunctions {
protected:
    void SetUp() override {
        ScriptedFileFunctions::SetUp();
        ASSERT_TRUE(download_.Valid());
        service_.Answer(proto::kOpen, PYR_OK);
        service_.On(proto::kFileInfo, [this](const DescriptorStore&, DescriptorStore& answer) {
            download_.Describe(answer);
            return PYR_OK;
        });
        ASSERT_EQ(PYRFileOpenURI(u"http://example/d", &h_, PYR_OPEN_NONBLOCKING), PYR_OK);
    }
    FakeDownload download_{korvo::test::MakeTempDir("dl"), 100000, 1000};
    PYRFileHandle h_ = nullptr;
};

TEST_F(DownloadFileFunctions, AbortEndsABlockingRead) {
    char buf[100];
    uint32_t n = 0;
    std::thread aborter([&] {
        std::this_thread::sleep_for(50ms);
        PYRFileAbort(h_);
    });
    const auto t0 = std::chrono::steady_clock::now();
    // Chunk 50 was never stored, so the blocking read waits. The abort 50 ms later must end it
    // well within 2 s, and the shared block shows chunk 50 was requested.
    EXPECT_EQ(PYRFileSeekAndRead(h_, buf, 50000, sizeof buf, &n, PYR_READ_BLOCKING), PYR_ABORTED);
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    download_.WithBlock([](const ResumeBlockView& b) { EXPECT_EQ(b.RequestedChunk(), 50u); });
    EXPECT_EQ(PYRFileClose(h_), PYR_OK);
}

TEST_F(DownloadFileFunctions, RepublishedDownloadGivesInvalidHandleEverywhere) {
    // Chunk 0 is stored, so the first read succeeds before the download is marked closed.
    download_.Store(0, std::string(1000, 'z'));
    char buf[10];
    uint32_t n = 0;
    ASSERT_EQ(PYRFileRead(h_, buf, sizeof buf, &n, PYR_READ_NONBLOCKING), PYR_OK);
    download_.WithBlock([](const ResumeBlockView& b) { b.SetTimestamp(0); }); // the job closed
    uint64_t pos = 0;
    PYRFileInfo info{};
    char16_t text[4];
    uint32_t size = sizeof text;
    // Running two rounds shows the invalid state stays. Every read, seek and query refuses the
    // handle, while the paused query gives 0 and remove still succeeds.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(PYRFileCheck(h_), PYR_INVALID_FILE_HANDLE);
        EXPECT_EQ(PYRFileRead(h_, buf, 1, &n, PYR_READ_NONBLOCKING), PYR_INVALID_FILE_HANDLE);
        EXPECT_EQ(PYRFileRead(h_, buf, 1, &n, PYR_READ_BLOCKING), PYR_INVALID_FILE_HANDLE);
        EXPECT_EQ(PYRFileSeek(h_, 0, 0, &pos), PYR_INVALID_FILE_HANDLE);
        EXPECT_EQ(PYRFileSeekAndRead(h_, buf, 0, 1, &n, 1), PYR_INVALID_FILE_HANDLE);
        EXPECT_EQ(PYRFileGetPosition(h_, &pos), PYR_INVALID_FILE_HANDLE);
        EXPECT_EQ(PYRFileGetInfo(h_, &info), PYR_INVALID_FILE_HANDLE);
        EXPECT_EQ(PYRFilePause(h_, 1), PYR_INVALID_FILE_HANDLE);
        EXPECT_EQ(PYRFileGetOutputPath(h_, text, &size), PYR_INVALID_FILE_HANDLE);
        EXPECT_EQ(PYRFileIsPaused(h_), 0);
        EXPECT_EQ(PYRFileRemove(h_, 1, 1), PYR_OK);
    }
    // Close still works on the invalid handle and sends the only release.
    EXPECT_EQ(PYRFileClose(h_), PYR_OK);
    EXPECT_EQ(service_.Count(proto::kRelease), 1u);
}

// A blocking open keeps the caller's whole flags word: with PYR_OPEN_RAW_FALLBACK, a handle whose
// service went away reads the target directly. A file record handed out before still points at a
// readable chunk bitmap until the handle closes.
TEST_F(ScriptedFileFunctions, FallbackKeepsTheEarlierRecordsBitmapReadable) {
    FakeDownload download(korvo::test::MakeTempDir("dl"), 100000, 1000);
    ASSERT_TRUE(download.Valid());
    // Chunks 0 and 1 are stored, so the first record reports 2000 valid bytes out of 100000.
    download.Store(0, std::string(1000, 'z'));
    download.Store(1, std::string(1000, 'z'));
    service_.Answer(proto::kOpen, PYR_OK);
    service_.On(proto::kFileInfo, [&](const DescriptorStore&, DescriptorStore& answer) {
        download.Describe(answer);
        return PYR_OK;
    });
    PYRFileHandle h = nullptr;
    ASSERT_EQ(PYRFileOpen(path16_.c_str(), &h, PYR_OPEN_BLOCKING | PYR_OPEN_RAW_FALLBACK), PYR_OK);
    PYRFileInfo before{};
    ASSERT_EQ(PYRFileGetInfo(h, &before), PYR_OK);
    ASSERT_NE(before.chunkBitmap, nullptr);
    uint64_t valid = 0;
    ASSERT_EQ(PYRGetFileValidBytes(&before, 0, 100000, &valid, 0), PYR_OK);
    EXPECT_EQ(valid, 2000u);

    service_.Stop(); // the service is gone: nobody writes the missing chunks
    char buf[100];
    uint32_t n = 0;
    // Chunk 50 is missing and the service is gone, so this read reports an IPC error, and from
    // then on the handle reads path_ directly.
    EXPECT_EQ(PYRFileSeekAndRead(h, buf, 50000, sizeof buf, &n, PYR_READ_NONBLOCKING),
              PYR_SERVICE_IPC_ERROR);
    PYRFileInfo after{};
    ASSERT_EQ(PYRFileGetInfo(h, &after), PYR_OK); // now the raw reader of the local file
    EXPECT_EQ(after.chunkSize, 0u);
    EXPECT_EQ(after.totalSize, content_.size());
    ASSERT_EQ(PYRFileSeekAndRead(h, buf, 10, 20, &n, PYR_READ_BLOCKING), PYR_OK);
    EXPECT_EQ(std::string(buf, n), content_.substr(10, 20));
    valid = 0;
    // The record taken before the fallback still reports its 2000 bytes from its bitmap while the
    // handle is open.
    ASSERT_EQ(PYRGetFileValidBytes(&before, 0, 100000, &valid, 0), PYR_OK);
    EXPECT_EQ(valid, 2000u);
    EXPECT_EQ(PYRFileClose(h), PYR_OK);
    // The service is started again because TearDown calls Stop.
    ASSERT_TRUE(service_.Start()); // for the fixture's tear-down
}

} // namespace

// A descriptor's chunk size steers what a reader allocates: one over the cap is refused, and a
// chunk larger than a small file costs only the file's bytes.
TEST_F(ScriptedFileFunctions, ChunkSizeIsCappedAndTheReadCacheHoldsOnlyTheChunksBytes) {
    constexpr uint64_t MiB = 1 << 20;
    service_.Answer(proto::kOpen, PYR_OK);
    FakeDownload capped{korvo::test::MakeTempDir("dl"), 100000, 64 * MiB, 0, 901};
    ASSERT_TRUE(capped.Valid());
    capped.WritePayload(0, std::string(100000, 'k'));
    capped.Complete();
    service_.On(proto::kFileInfo, [&](const DescriptorStore&, DescriptorStore& answer) {
        capped.Describe(answer);
        return PYR_OK;
    });
    PYRFileHandle h = nullptr;
    ASSERT_EQ(PYRFileOpenURI(u"http://example/capped", &h, PYR_OPEN_NONBLOCKING), PYR_OK);
    const uint64_t before = PeakResidentKiB();
    char buf[4096];
    uint32_t n = 0;
    ASSERT_EQ(PYRFileSeekAndRead(h, buf, 10, sizeof buf, &n, PYR_READ_BLOCKING), PYR_OK);
    EXPECT_EQ(n, sizeof buf);
    EXPECT_EQ(std::string(buf, n), std::string(n, 'k'));
    // Peak resident memory is measured in KiB, so the limit is 16 MiB. A cache that allocated the
    // whole 64 MiB chunk would exceed it.
    EXPECT_LT(PeakResidentKiB() - before, 16 * 1024u) << "a 4 KiB read touched the whole chunk";
    EXPECT_EQ(PYRFileClose(h), PYR_OK);

    // A chunk size one byte over 64 MiB makes the open fail outright, neither succeeding nor
    // staying pending, and h stays null.
    FakeDownload over{korvo::test::MakeTempDir("dl"), 8 * MiB, 64 * MiB + 1, 0, 902};
    ASSERT_TRUE(over.Valid());
    service_.On(proto::kFileInfo, [&](const DescriptorStore&, DescriptorStore& answer) {
        over.Describe(answer);
        return PYR_OK;
    });
    h = nullptr;
    const PYRResult r = PYRFileOpenURI(u"http://example/over", &h, PYR_OPEN_NONBLOCKING);
    EXPECT_NE(r, PYR_OK);
    EXPECT_NE(r, PYR_WOULD_BLOCK);
    EXPECT_EQ(h, nullptr);
}
