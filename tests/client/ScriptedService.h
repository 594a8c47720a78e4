// A scripted download service for client tests: it answers the real command channel from a thread
// of the test process with answers the test sets per command code, and records every request. With
// FakeDownload (a resume block, its named mutex and a payload file made by the test) it stands in
// for a job whose chunks, counters and flags the test sets exactly.
#pragma once

#include "engine/descriptors/ChunkLayout.h"
#include "engine/descriptors/DescriptorStore.h"
#include "engine/job/ResumeBlock.h"
#include "os/NamedMutex.h"
#include "os/SharedMemory.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvo::test {

class ScriptedService {
public:
    using Handler =
        std::function<PYRResult(const DescriptorStore& request, DescriptorStore& answer)>;
    struct Request {
        uint8_t code;
        DescriptorStore store;
    };

    ScriptedService() = default;
    ~ScriptedService() { Stop(); }
    ScriptedService(const ScriptedService&) = delete;
    ScriptedService& operator=(const ScriptedService&) = delete;

    // Takes the service's place on the channel. False when it could not.
    bool Start();
    void Stop();
    // Sets the answer for `code` (unset codes answer PYR_FAIL).
    void On(uint8_t code, Handler handler);
    // Answers `code` with `status` and an empty answer.
    void Answer(uint8_t code, PYRResult status);
    std::vector<Request> Requests() const;
    size_t Count(uint8_t code) const;

private:
    void Loop();

    mutable std::mutex mutex_;
    std::vector<Handler> handlers_ = std::vector<Handler>(256);
    std::vector<Request> requests_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> started_{0}; // 1 running, -1 failed
};

// A download as a job publishes it: resume block and named mutex of number `number`, the payload
// file `directory`/payload.ddp and the output name `directory`/out.bin. Chunks are written to the
// payload with Store (bytes first, then the bit). `wants`: the block carries the readers' wants
// table, as this build's job makes it; without, it is laid out as a job from before made it.
class FakeDownload {
public:
    FakeDownload(const std::string& directory, uint64_t totalSize, uint64_t chunkSize,
                 uint32_t preloadSize = 0, int number = 900, bool wants = false);
    ~FakeDownload();

    bool Valid() const { return view_.Valid(); }
    const ChunkLayout& Layout() const { return layout_; }
    // Under the named mutex.
    void WithBlock(const std::function<void(const ResumeBlockView&)>& body);
    // Writes `bytes` at the chunk's offset of the payload and sets its bit and the valid bytes.
    void Store(uint64_t chunk, const std::string& bytes);
    // Writes bytes into the payload without claiming them (what a job has not published yet).
    void WritePayload(uint64_t offset, const std::string& bytes);
    // Sets every bit and the valid bytes to the total and renames the payload to the output name.
    void Complete();
    // The file info answer ("file" section) as the job gives it.
    void Describe(DescriptorStore& answer) const;
    const std::string& Payload() const { return payload_; }
    const std::string& Output() const { return output_; }
    uint64_t Timestamp() const { return timestamp_; }

private:
    ChunkLayout layout_;
    uint32_t preloadSize_;
    std::string resumeName_;
    std::string mutexName_;
    std::string payload_;
    std::string output_;
    uint64_t timestamp_ = 12345;
    KorvoOS::NamedMutex mutex_;
    KorvoOS::SharedMemory memory_;
    std::unique_ptr<KorvoOS::MappedRegion> region_;
    ResumeBlockView view_;
};

} // namespace korvo::test
