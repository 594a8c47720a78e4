// Helpers for the tests that drive a real service host: a paced HTTP source whose requests are
// recorded, a reader's view of a job's resume block, a host with shortened intervals, and the
// fixture that sets up and tears down a test's side of the service.
#pragma once

#include "KorvoDownloadManager.h"
#include "common/TestSupport.h"
#include "engine/descriptors/ChunkLayout.h"
#include "engine/descriptors/DescriptorStore.h"
#include "engine/job/ResumeBlock.h"
#include "fixtures/HttpFixtureServer.h"
#include "fixtures/PacedSource.h"
#include "os/ClientToken.h"
#include "os/KorvoMutex.h"
#include "os/SharedMemory.h"
#include "os/TextConvert.h"
#include "service/CommandChannel.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace korvo::test {

inline std::u16string U(const std::string& s) {
    std::u16string out;
    kvpm::Utf8ToUtf16(s, out);
    return out;
}

inline bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A reader's view of a job's resume block, from the names and layout of a file-info answer.
class BlockReader {
public:
    bool Open(const DescriptorStore& info) {
        const ChunkLayout layout{info.GetU64("file", "totalSize"),
                                 info.GetU64("file", "chunkSize")};
        if (!layout.Valid()) {
            return false;
        }
        mutex_ = std::make_unique<KorvoOS::CKorvoMutex>(info.GetText("file", "mutex_name").c_str());
        if (!memory_.Open(info.GetText("file", "resume_name"))) {
            return false;
        }
        region_ = std::make_unique<KorvoOS::MappedRegion>(
            memory_, static_cast<size_t>(ResumeBlockView::BlockBytes(layout)));
        if (region_->Address() == nullptr) {
            return false;
        }
        view_ = ResumeBlockView(region_->Address(), layout);
        return true;
    }
    template <typename F> auto Locked(F f) {
        mutex_->Lock();
        auto result = f(view_);
        mutex_->Unlock();
        return result;
    }
    uint64_t Rate() {
        return Locked([](const ResumeBlockView& v) { return v.Rate(); });
    }
    uint64_t ValidBytes() {
        return Locked([](const ResumeBlockView& v) { return v.ValidBytes(); });
    }
    uint32_t Paused() {
        return Locked([](const ResumeBlockView& v) { return v.Paused(); });
    }
    void SetFlags(uint32_t flags) {
        Locked([flags](const ResumeBlockView& v) {
            v.SetFlags(v.Flags() | flags);
            return 0;
        });
    }

private:
    std::unique_ptr<KorvoOS::CKorvoMutex> mutex_;
    KorvoOS::SharedMemory memory_;
    std::unique_ptr<KorvoOS::MappedRegion> region_;
    ResumeBlockView view_;
};

// Arguments for service_host: the directories and intervals short enough for a test.
struct HostTimings {
    uint32_t saveMs = 30000;
    uint32_t sweepMs = 1000;
    uint32_t idleMs = 30000;
};

inline std::vector<std::string> HostArgs(const std::string& work, const std::string& downloads,
                                         const HostTimings& t = {}) {
    return {"--work",      work,
            "--downloads", downloads,
            "--save",      std::to_string(t.saveMs),
            "--sweep",     std::to_string(t.sweepMs),
            "--idle",      std::to_string(t.idleMs)};
}

// A test that talks to a service: the command channel and this process's client token exist
// before the test starts; a service still running at its end is stopped.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        CommandChannel::Instance();
        KorvoOS::ClientToken::ForThisProcess();
    }
    void TearDown() override { StopRunningService(); }
    // Stops the service if one runs and waits (a few seconds at most) until it no longer does:
    // what the stop answered, PYR_OK when none ran.
    static PYRResult StopRunningService() {
        if (PYRServiceIsRunning() != 1) {
            return PYR_OK;
        }
        const PYRResult r = PYRServiceStop();
        WaitUntil([] { return PYRServiceIsRunning() == 0; }, std::chrono::seconds(5));
        return r;
    }
};

} // namespace korvo::test
