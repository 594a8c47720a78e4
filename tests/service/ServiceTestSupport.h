// Helpers for the tests that drive a real service host: a paced HTTP source whose requests are
// recorded, a reader's view of a job's resume block, a host with shortened intervals, and the
// fixture that sets up and tears down a test's side of the service.
#pragma once

#include "KorvoDownloadManager.h"
#include "common/TestSupport.h"
#include "engine/ChunkLayout.h"
#include "engine/DescriptorStore.h"
#include "engine/ResumeBlock.h"
#include "fixtures/HttpFixtureServer.h"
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

// One resource of pattern bytes at Url(), served with ranges. Each answer is sent in pieces of
// `piece` bytes with PauseMs() between them, so a download takes as long as a test needs; with
// HoldAfter() set, every answer stops after that many body bytes and stalls; LeadMs() delays
// every answer before its first byte. The range starts of the GET requests are recorded.
class PacedSource {
public:
    PacedSource(uint64_t size, size_t piece, uint32_t pauseMs)
        : body_(PatternBytes(static_cast<size_t>(size), 7)), piece_(piece), pauseMs_(pauseMs) {
        server_.SetHandler([this](const FixtureRequest& request) { return Answer(request); });
    }
    // The server's threads call back into this object: they end before its members go.
    ~PacedSource() { server_.Stop(); }
    PacedSource(const PacedSource&) = delete;
    PacedSource& operator=(const PacedSource&) = delete;
    bool Start() { return server_.Start(); }
    std::string Url() const { return server_.Url("/file.bin"); }
    const std::string& Body() const { return body_; }
    void SetPauseMs(uint32_t ms) { pauseMs_.store(ms); }
    void HoldAfter(int64_t bodyBytes) { holdAfter_.store(bodyBytes); }
    void HoldAll(bool hold) { holdAll_.store(hold); }
    void SetLeadMs(uint32_t ms) { leadMs_.store(ms); }
    // All connections together send at most this many bytes a second (see
    // HttpFixtureServer::SetTotalRate); before Start().
    void CapTotal(uint64_t bytesPerSecond) { server_.SetTotalRate(bytesPerSecond); }
    // While set, every request is cut off at once (a reset), as by a relay whose server is gone.
    void SetOutage(bool outage) { outage_.store(outage); }
    // Bytes the server handed to its sockets so far, headers included.
    uint64_t BytesSent() const { return server_.BytesSent(); }
    // Range starts of the GET requests received so far; ForgetRequests() starts a new record.
    std::vector<uint64_t> RangeStarts() const {
        std::lock_guard lock(lock_);
        return starts_;
    }
    void ForgetRequests() {
        std::lock_guard lock(lock_);
        starts_.clear();
    }

private:
    FixtureReply Answer(const FixtureRequest& request) {
        if (request.method == "GET") {
            std::lock_guard lock(lock_);
            starts_.push_back(request.hasRange ? request.rangeFirst : 0);
        }
        if (outage_.load()) {
            return {FixtureAction::ResetNow()};
        }
        if (holdAll_.load()) {
            return {FixtureAction::HoldForever()};
        }
        ResourceOptions options;
        if (holdAfter_.load() >= 0) {
            options.stopAfterBodyBytes = holdAfter_.load();
            options.afterStop = FixtureAction::Hold;
        }
        FixtureReply whole = HttpFixtureServer::ServeResource(request, body_, options);
        FixtureReply paced;
        if (leadMs_.load() != 0) {
            paced.push_back(FixtureAction::Pause(leadMs_.load()));
        }
        const uint32_t pause = pauseMs_.load();
        for (FixtureAction& action : whole) {
            if (action.kind != FixtureAction::Send || pause == 0) {
                paced.push_back(std::move(action));
                continue;
            }
            for (size_t at = 0; at < action.data.size(); at += piece_) {
                if (at != 0) {
                    paced.push_back(FixtureAction::Pause(pause));
                }
                paced.push_back(FixtureAction::Bytes(action.data.substr(at, piece_)));
            }
        }
        return paced;
    }

    HttpFixtureServer server_;
    const std::string body_;
    const size_t piece_;
    std::atomic<uint32_t> pauseMs_;
    std::atomic<int64_t> holdAfter_{-1};
    std::atomic<bool> holdAll_{false};
    std::atomic<bool> outage_{false};
    std::atomic<uint32_t> leadMs_{0};
    mutable std::mutex lock_;
    std::vector<uint64_t> starts_;
};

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
