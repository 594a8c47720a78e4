#include "ScriptedService.h"

#include "service/CommandChannel.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace korvo::test {

bool ScriptedService::Start() {
    // Both flags are reset before the thread exists, so Start works again after Stop; the wait
    // below ends once Loop stores 1 or -1.
    stop_ = false;
    started_ = 0;
    thread_ = std::thread([this] { Loop(); });
    while (started_.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Loop has already returned on failure, so this join does not block.
    if (started_.load() < 0) {
        thread_.join();
        return false;
    }
    return true;
}

void ScriptedService::Stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ScriptedService::Loop() {
    std::shared_ptr<CommandChannel> channel = CommandChannel::Acquire();
    if (!channel->StartService()) {
        started_ = -1;
        return;
    }
    CommandChannel::HandlerTable table;
    // Codes 0 and 1 get no entry here; every code from 2 to 255 goes through the recording
    // closure.
    for (int code = 2; code < 256; ++code) {
        table[code] = [this, code](const DescriptorStore& request, DescriptorStore& answer) {
            Handler handler;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back({static_cast<uint8_t>(code), request});
                // The handler is copied under the lock and called after it is released, so a
                // handler may itself call On, Requests or Count without deadlocking on mutex_.
                handler = handlers_[code];
            }
            return handler ? handler(request, answer) : PYR_FAIL;
        };
    }
    // Stored only after StartService succeeded and the table is complete, so a true Start means
    // requests are already being served.
    started_ = 1;
    while (!stop_.load()) {
        const CommandChannel::StepResult step = channel->ServiceStep(table);
        // The loop sleeps only when a step answered nothing, so queued requests are served back to
        // back.
        if (!step.answered) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The channel is released after the last step, so a later Start or a real host can take the
    // service role.
    channel->ReleaseServiceLock();
}

void ScriptedService::On(uint8_t code, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[code] = std::move(handler);
}

void ScriptedService::Answer(uint8_t code, PYRResult status) {
    On(code, [status](const DescriptorStore&, DescriptorStore&) { return status; });
}

std::vector<ScriptedService::Request> ScriptedService::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t ScriptedService::Count(uint8_t code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Request& r : requests_) {
        n += r.code == code ? 1 : 0;
    }
    return n;
}

FakeDownload::FakeDownload(const std::string& directory, uint64_t totalSize, uint64_t chunkSize,
                           uint32_t preloadSize, int number, bool wants)
    : layout_{totalSize, chunkSize}, preloadSize_(preloadSize),
      resumeName_(ResumeBlockName(number)), mutexName_(ResumeMutexName(number)),
      payload_(directory + "/payload.ddp"), output_(directory + "/out.bin"), mutex_(mutexName_) {
    // The payload must exist before any WritePayload, which opens it without O_CREAT.
    const int fd = ::open(payload_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
    const size_t bytes = static_cast<size_t>(wants ? ResumeBlockView::FullBlockBytes(layout_)
                                                   : ResumeBlockView::BlockBytes(layout_));
    // On any failure view_ stays default-constructed and Valid() reports false.
    if (!memory_.Open(resumeName_, true) || !memory_.Resize(bytes)) {
        return;
    }
    region_ = std::make_unique<KorvoOS::MappedRegion>(memory_, bytes);
    if (region_->Address() == nullptr) {
        return;
    }
    view_ = ResumeBlockView(region_->Address(), layout_, bytes);
    // Initialised under the named mutex like every later change; valid bytes start at
    // preloadSize_.
    WithBlock([&](const ResumeBlockView& b) {
        b.InitWants();
        b.SetTimestamp(timestamp_);
        b.SetValidBytes(preloadSize_);
    });
}

// The mapping is dropped before the memory is closed and both names removed.
FakeDownload::~FakeDownload() {
    region_.reset();
    memory_.Close();
    KorvoOS::SharedMemory::Remove(resumeName_);
    KorvoOS::SharedMemory::Remove(mutexName_);
}

void FakeDownload::WithBlock(const std::function<void(const ResumeBlockView&)>& body) {
    mutex_.Lock(-1);
    body(view_);
    mutex_.Unlock();
}

void FakeDownload::WritePayload(uint64_t offset, const std::string& bytes) {
    const int fd = ::open(payload_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        ::close(fd);
    }
}

void FakeDownload::Store(uint64_t chunk, const std::string& bytes) {
    WithBlock([&](const ResumeBlockView& b) {
        // Bytes go to the payload before the bit is set, both under the mutex, so a reader that
        // sees the bit finds the data.
        WritePayload(layout_.ChunkBegin(chunk), bytes);
        // Storing the same chunk twice adds its length to the valid bytes once only.
        if (!ChunkLayout::BitSet(b.Bitmap(), chunk)) {
            ChunkLayout::SetBit(b.Bitmap(), chunk);
            b.SetValidBytes(b.ValidBytes() + layout_.ChunkLength(chunk));
        }
    });
}

void FakeDownload::Complete() {
    WithBlock([&](const ResumeBlockView& b) {
        for (uint64_t i = 0; i < layout_.ChunkCount(); ++i) {
            ChunkLayout::SetBit(b.Bitmap(), i);
        }
        b.SetValidBytes(layout_.totalSize);
        // The rename happens inside the lock, so a reader sees all bits set and the file under its
        // output name together.
        std::rename(payload_.c_str(), output_.c_str());
    });
}

void FakeDownload::Describe(DescriptorStore& answer) const {
    answer.SetU64("file", "totalSize", layout_.totalSize);
    answer.SetU64("file", "chunkSize", layout_.chunkSize);
    answer.SetU64("file", "validBytes", 0);
    answer.SetU64("file", "preloadSize", preloadSize_);
    answer.Set("file", "bCanSeek", "1");
    answer.Set("file", "out_filename", output_);
    answer.Set("file", "ddp_filename", payload_);
    answer.Set("file", "ddr_filename", payload_ + ".ddr");
    answer.SetU64("file", "timestamp", timestamp_);
    answer.Set("file", "resume_name", resumeName_);
    answer.Set("file", "mutex_name", mutexName_);
}

} // namespace korvo::test
