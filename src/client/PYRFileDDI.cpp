#include "client/PYRFileDDI.h"

#include "os/Futex.h"
#include "os/KorvoTime.h"
#include "os/NamedMutex.h"
#include "os/PathUtils.h"
#include "os/SharedMemory.h"
#include "os/TextConvert.h"
#include "service/CommandChannel.h"
#include "service/PYRServiceProtocol.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace proto = PYRServiceProtocol;

PYRFileDDI::PYRFileDDI() = default;

PYRFileDDI::~PYRFileDDI() {
    // A reader the service counts as open is released by close(); here only the attached objects
    // go, whatever the reader's state.
    Detach();
}

ResumeBlockView PYRFileDDI::Block() const {
    return ResumeBlockView(view_ ? view_->Address() : nullptr,
                           ChunkLayout{info_.totalSize, info_.chunkSize},
                           view_ ? view_->Size() : 0);
}

void PYRFileDDI::Detach() {
    data_.Close();
    dataIsOutput_ = false;
    cachedChunk_ = kNoChunk;
    cachedLength_ = 0;
    std::vector<uint8_t>().swap(chunkBuffer_);
    view_.reset();
    info_.chunkBitmap = nullptr;
    memory_.reset();
    lock_.reset();
}

PYRResult PYRFileDDI::open_uri(const std::u16string& uri, const std::u16string& outFilename,
                               const std::u16string& outPath, const DescriptorStore& options) {
    close();
    uri_ = uri;
    position_ = 0;
    const std::shared_ptr<CommandChannel> channel = CommandChannel::Acquire();
    openEventSeen_ = channel->EventSeen(); // before the job can publish
    const PYRResult r = proto::SendOpen(uri, outFilename, outPath, false, options, knownOnly_);
    // Read after the answer: a service that has just started may not have written its number
    // before it (the block still holds the number of the one before it then).
    openInstance_ = channel->ServiceInstance();
    if (r != PYR_OK && r != PYR_WOULD_BLOCK) {
        return r;
    }
    // The service now holds the download for this reader: close() releases it, whatever the
    // readiness check says.
    closed_ = false;
    return r == PYR_WOULD_BLOCK ? r : check_open();
}

PYRResult PYRFileDDI::Attach() {
    const ChunkLayout layout{info_.totalSize, info_.chunkSize};
    if (!layout.Valid()) {
        return PYR_SERVICE_IPC_ERROR;
    }
    try {
        if (lock_ == nullptr) {
            lock_ = std::make_unique<KorvoOS::NamedMutex>(mutexName_);
        }
        if (!lock_->Valid()) {
            lock_.reset();
            return PYR_SERVICE_IPC_ERROR;
        }
        if (memory_ == nullptr) {
            auto memory = std::make_unique<KorvoOS::SharedMemory>();
            if (!memory->OpenExisting(resumeName_)) {
                return PYR_SERVICE_IPC_ERROR;
            }
            memory_ = std::move(memory);
        }
        if (view_ == nullptr) {
            const uint64_t bytes = ResumeBlockView::ReaderMapBytes(layout, memory_->Size());
            auto view =
                std::make_unique<KorvoOS::MappedRegion>(*memory_, static_cast<size_t>(bytes));
            if (view->Address() == nullptr) {
                return PYR_SERVICE_IPC_ERROR;
            }
            view_ = std::move(view);
        }
    } catch (const std::bad_alloc&) {
        return PYR_OUT_OF_MEMORY;
    }
    info_.chunkBitmap = view_->Address();
    return PYR_OK;
}

PYRResult PYRFileDDI::check_open() {
    if (state_ != PYR_OK && state_ != PYR_FAIL && state_ != PYR_WOULD_BLOCK) {
        return state_;
    }
    if (state_ != PYR_OK) {
        // Taken before the answer, so that a service that restarts in between is seen as gone
        // (the reader then fails instead of waiting on a block nobody writes).
        const std::shared_ptr<CommandChannel> channel = CommandChannel::Acquire();
        serviceInstance_ = channel->ServiceInstance();
        openEventSeen_ = channel->EventSeen();
        DescriptorStore answer;
        state_ = proto::SendFileInfo(uri_, answer);
        // The service that took the open, or the one that answered, is gone: the one running now
        // never opened this download (its "no such download" would otherwise turn the handle
        // into a direct reader of the source). The caller may open it again. A service that was
        // still starting may not have written its number before the answer (0 then), but has
        // written it after.
        const uint64_t answered = channel->ServiceInstance();
        if (ServiceChanged(openInstance_, serviceInstance_) ||
            ServiceChanged(openInstance_, answered) || ServiceChanged(serviceInstance_, answered)) {
            state_ = PYR_SERVICE_IPC_ERROR;
            return state_;
        }
        if (serviceInstance_ == 0) {
            serviceInstance_ = answered;
        }
        if (state_ != PYR_OK) {
            return state_;
        }
        const char* file = proto::kFileSection;
        preloadSize_ = answer.GetU32(file, "preloadSize");
        info_.totalSize = answer.GetU64(file, "totalSize");
        info_.chunkSize = answer.GetU64(file, "chunkSize");
        info_.validBytes = answer.GetU64(file, "validBytes");
        info_.rate = 0;
        info_.canSeek = answer.GetText(file, "bCanSeek") == "1" ? 1 : 0;
        outFilename_ = kvpm::ToUtf16(answer.GetText(file, "out_filename"));
        ddpFilename_ = kvpm::ToUtf16(answer.GetText(file, "ddp_filename"));
        ddrFilename_ = kvpm::ToUtf16(answer.GetText(file, "ddr_filename"));
        timestamp_ = answer.GetU64(file, "timestamp");
        resumeName_ = answer.GetText(file, "resume_name");
        mutexName_ = answer.GetText(file, "mutex_name");
        if (outFilename_.empty() || timestamp_ == 0 || resumeName_.empty() || mutexName_.empty()) {
            state_ = PYR_SERVICE_IPC_ERROR;
            return state_;
        }
        if (info_.chunkSize == 0 || info_.chunkSize > ChunkLayout::kMaxChunkSize) {
            state_ = PYR_INVALID_DDI; // the service never publishes such a layout
            return state_;
        }
        if (ddpFilename_.empty()) {
            ddpFilename_ = outFilename_ + u".ddp";
        }
        if (ddrFilename_.empty()) {
            ddrFilename_ = outFilename_ + u".ddr";
        }
        state_ = Attach();
        if (state_ != PYR_OK) {
            return state_;
        }
        // The payload is opened once, here: the job's completion renames it, and an open by name
        // between a read's bitmap check and its file read would find nothing. A payload already
        // renamed (complete before this attach) is found under the output name by the read.
        if (!data_.IsOpen() && data_.Open(ddpFilename_, kvpm::File::kRead) == kvpm::File::kOk) {
            dataIsOutput_ = false;
        }
    }
    if (!Lock()) {
        return PYR_SERVICE_IPC_ERROR;
    }
    const bool republished = Block().Timestamp() != timestamp_;
    Unlock();
    if (republished) {
        Invalidate();
    }
    return state_;
}

// Whether the block still carries the timestamp this reader attached with; otherwise the reader
// is invalid from now on. The job takes a new timestamp when the source changed, before it clears
// the chunk bits and before any byte of the new version is written: a read whose bits were
// checked under the old one and whose bytes were read since is whole only if it still stands.
PYRResult PYRFileDDI::StillPublished() {
    if (!Lock()) {
        return PYR_SERVICE_IPC_ERROR;
    }
    const bool same = Block().Timestamp() == timestamp_;
    Unlock();
    if (!same) {
        Invalidate();
        return state_;
    }
    return PYR_OK;
}

void PYRFileDDI::Invalidate() {
    // Republished under a new timestamp, or closed by the job: this reader is over.
    state_ = PYR_INVALID_FILE_HANDLE;
    data_.Close();
    cachedChunk_ = kNoChunk;
}

bool PYRFileDDI::Lock() {
    return lock_ != nullptr && lock_->Lock(-1);
}
void PYRFileDDI::Unlock() {
    lock_->Unlock();
}

void PYRFileDDI::Refresh() {
    const ResumeBlockView block = Block();
    info_.validBytes = block.ValidBytes();
    info_.rate = block.Rate();
    info_.canSeek = (block.Flags() & kResumeFlagCanSeek) != 0 ? 1 : 0;
}

PYRResult PYRFileDDI::CompletionStep() {
    if (complete_ || info_.validBytes != info_.totalSize) {
        return PYR_OK;
    }
    // Nothing that may throw runs while the lock is held: the name is taken before relocking.
    Unlock();
    DescriptorStore answer;
    const PYRResult r = proto::SendFileInfo(uri_, answer);
    std::u16string name;
    if (r == PYR_OK) {
        name = kvpm::ToUtf16(answer.GetText(proto::kFileSection, "out_filename"));
    }
    if (!Lock()) {
        return PYR_SERVICE_IPC_ERROR;
    }
    if (r != PYR_OK) {
        return r;
    }
    if (name.empty()) {
        return PYR_EMPTY_RESULT;
    }
    outFilename_ = std::move(name);
    complete_ = true;
    // An open payload stays the file read: the completion renamed it, the bytes are the same.
    return PYR_OK;
}

PYRResult PYRFileDDI::pause(int32_t value) {
    PYRResult r = check_open();
    if (r != PYR_OK) {
        return r;
    }
    if (!Lock()) {
        return PYR_SERVICE_IPC_ERROR;
    }
    const ResumeBlockView block = Block();
    uint32_t flags = block.Flags() & ~uint32_t{kResumeFlagPause};
    if ((value & 1) != 0) {
        flags |= kResumeFlagPause;
    }
    block.SetFlags(flags);
    Unlock();
    return value != 0 ? PYR_OK : proto::SendPause(uri_, false);
}

bool PYRFileDDI::is_paused() {
    if (check_open() != PYR_OK || !Lock()) {
        return false;
    }
    const bool paused = Block().Paused() != 0;
    Unlock();
    return paused;
}

void PYRFileDDI::DropWant() {
    if (wantSlot_ == kNoWantSlot || !Attached() || !Lock()) {
        return;
    }
    Block().ClearWant(wantSlot_, wantOwner_);
    wantSlot_ = kNoWantSlot;
    wantRung_ = ~uint64_t{0};
    Unlock();
}

PYRResult PYRFileDDI::close() {
    state_ = PYR_FAIL;
    if (closed_) {
        return PYR_OK;
    }
    closed_ = true;
    timestamp_ = 0;
    DropWant();
    Detach();
    complete_ = false;
    if (OpenServiceGone()) {
        return PYR_OK;
    }
    bool retired = false;
    const PYRResult r = proto::SendRelease(uri_, &retired);
    if (retired && removeCompanions_) {
        // The service deletes them on its housekeeping thread right after the release; a few
        // milliseconds, but give a loaded machine its time. A service that stopped meanwhile
        // deletes nothing more.
        constexpr uint32_t kCompanionWaitMs = 10000;
        const std::shared_ptr<CommandChannel> channel = CommandChannel::Acquire();
        const uint32_t start = KorvoOS::GetTickCount();
        while ((kvpm::Exists(ddrFilename_) || kvpm::Exists(ddpFilename_)) &&
               KorvoOS::GetTickCount() - start < kCompanionWaitMs && channel->ServiceRunning()) {
            KorvoOS::SleepMs(2);
        }
    }
    return r;
}

PYRResult PYRFileDDI::ReleaseKeepingBlock() {
    state_ = PYR_INVALID_CALL;
    DropWant();
    data_.Close();
    cachedChunk_ = kNoChunk;
    if (closed_) {
        return PYR_OK;
    }
    closed_ = true;
    if (OpenServiceGone()) {
        return PYR_OK;
    }
    return proto::SendRelease(uri_);
}

PYRResult PYRFileDDI::seek(int64_t offset, int32_t origin, uint64_t* newPosition) {
    const PYRResult r = check_open();
    if (r != PYR_OK) {
        return r;
    }
    switch (origin) {
    case PYR_SEEK_FROM_START:
        position_ = static_cast<uint64_t>(offset);
        break;
    case PYR_SEEK_FROM_CURRENT:
        position_ += static_cast<uint64_t>(offset);
        break;
    case PYR_SEEK_FROM_END:
        position_ = info_.totalSize - static_cast<uint64_t>(offset);
        break;
    default:
        return PYR_INVALID_PARAM;
    }
    if (newPosition != nullptr) {
        *newPosition = position_;
    }
    return PYR_OK;
}

PYRResult PYRFileDDI::get_position(uint64_t* position) {
    const PYRResult r = check_open();
    if (r != PYR_OK) {
        return r;
    }
    if (position != nullptr) {
        *position = position_;
    }
    return PYR_OK;
}

PYRResult PYRFileDDI::get_info(PYRFileInfo* info) {
    const PYRResult r = check_open();
    if (r != PYR_OK) {
        return r;
    }
    if (!Lock()) {
        return PYR_SERVICE_IPC_ERROR;
    }
    Refresh();
    const PYRFileInfo seen = info_;
    // An unfinished download whose job failed, or whose service is gone, will not go on: the
    // caller watching it is told so, as a read would be, instead of seeing it stand still.
    const bool unfinished = seen.validBytes != seen.totalSize;
    const uint32_t failed = unfinished ? Block().JobStatus() : 0;
    Unlock();
    if (failed != 0) {
        return static_cast<PYRResult>(failed);
    }
    if (unfinished && !ServiceStillRuns(infoLivenessTick_)) {
        state_ = PYR_SERVICE_IPC_ERROR;
        return state_;
    }
    if (info != nullptr) {
        *info = seen;
    }
    return PYR_OK;
}

bool PYRFileDDI::ChunkMayBeCached(uint64_t chunk) const {
    const ChunkLayout layout{info_.totalSize, info_.chunkSize};
    return complete_ || ChunkLayout::BitSet(view_->Address(), chunk) ||
           layout.ChunkEnd(chunk) <= preloadSize_;
}

PYRResult PYRFileDDI::read(void* buffer, uint32_t size, uint32_t* count) {
    // An attached reader checks the shared timestamp under the same lock as the bitmap: one lock
    // per read.
    const PYRResult r = state_ == PYR_OK ? PYR_OK : check_open();
    if (r != PYR_OK) {
        return r;
    }
    if (!Lock()) {
        return PYR_SERVICE_IPC_ERROR;
    }
    if (!Attached()) {
        Unlock();
        return PYR_INVALID_CALL;
    }
    if (Block().Timestamp() != timestamp_) {
        Unlock();
        Invalidate();
        return state_;
    }
    Refresh();
    const PYRResult done = CompletionStep();
    if (done != PYR_OK) {
        Unlock();
        return done;
    }
    const ChunkLayout layout{info_.totalSize, info_.chunkSize};
    if (position_ >= layout.totalSize) {
        Unlock();
        return PYR_INVALID_PARAM;
    }
    uint64_t n = std::min<uint64_t>(size, layout.totalSize - position_);
    const uint64_t end = position_ + n;
    const ResumeBlockView block = Block();
    waitFirst_ = waitEnd_ = 0;
    if (end > preloadSize_) {
        const uint64_t first = position_ / layout.chunkSize;
        const uint64_t last = end / layout.chunkSize + (end % layout.chunkSize != 0 ? 1 : 0);
        block.SetRequestedChunk(first);
        block.SetLastActivity(KorvoOS::GetTickCount());
        if (!complete_) {
            for (uint64_t i = first; i < last; ++i) {
                if (!ChunkLayout::BitSet(block.Bitmap(), i)) {
                    const uint32_t failed = block.JobStatus();
                    if (failed != 0) {
                        // The job failed for good: nobody will write the chunk. The bytes that
                        // are there stay readable.
                        Unlock();
                        return static_cast<PYRResult>(failed);
                    }
                    waitFirst_ = i;
                    waitEnd_ = last;
                    wantSlot_ = block.PostWant(wantSlot_, wantOwner_, i, KorvoOS::GetTickCount());
                    const bool ring = wantSlot_ != kNoWantSlot && wantRung_ != i;
                    wantRung_ = wantSlot_ != kNoWantSlot ? i : ~uint64_t{0};
                    Unlock();
                    if (ring) {
                        block.RingWant(); // a new want: the job may fetch it on a connection of its
                                          // own
                    }
                    if (!ServiceStillRuns(livenessTick_)) {
                        // Nobody will write the chunk: a killed service never closes its blocks.
                        state_ = PYR_SERVICE_IPC_ERROR;
                        return state_;
                    }
                    return PYR_WOULD_BLOCK;
                }
            }
        }
    }
    if (wantSlot_ != kNoWantSlot) {
        block.ClearWant(wantSlot_, wantOwner_); // this read's chunks are all there
        wantSlot_ = kNoWantSlot;
        wantRung_ = ~uint64_t{0};
    }
    // Whether the chunk the read starts in may be cached is decided under the lock; the bytes are
    // then read without it (chunk bits are never cleared while the timestamp stands, and the open
    // file keeps its bytes even when the job renames or deletes it).
    const uint64_t startChunk = position_ / layout.chunkSize;
    const bool cacheable = startChunk == cachedChunk_ || ChunkMayBeCached(startChunk);
    const bool checkedComplete = complete_;
    Unlock();

    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t p = position_;
    uint64_t left = n;
    const uint64_t o = p % layout.chunkSize;
    const uint64_t firstPiece = std::min(left, layout.ChunkLength(startChunk) - o);
    // A read that starts inside a chunk, or ends before its end, goes through the chunk cache.
    if (cacheable && (o != 0 || firstPiece < layout.ChunkLength(startChunk))) {
        if (cachedChunk_ != startChunk) {
            cachedChunk_ = kNoChunk;
            try {
                // The chunk's own length: the last chunk, or one larger than a small file, is
                // short.
                chunkBuffer_.resize(static_cast<size_t>(layout.ChunkLength(startChunk)));
            } catch (const std::bad_alloc&) {
                chunkBuffer_.clear();
            }
            if (!chunkBuffer_.empty()) {
                cachedLength_ = static_cast<uint32_t>(
                    ReadFile(chunkBuffer_.data(), layout.ChunkBegin(startChunk),
                             static_cast<size_t>(layout.ChunkLength(startChunk))));
                cachedChunk_ = startChunk;
            }
        }
        if (cachedChunk_ == startChunk) {
            const uint64_t k =
                std::min<uint64_t>(firstPiece, cachedLength_ > o ? cachedLength_ - o : 0);
            std::memcpy(out, chunkBuffer_.data() + o, static_cast<size_t>(k));
            out += k;
            p += k;
            left -= k;
        }
    }
    if (left > 0 && ReadFile(out, p, static_cast<size_t>(left)) != left) {
        return PYR_FAIL;
    }
    if (!checkedComplete && end > preloadSize_) {
        // Another version of the source meanwhile: these bytes may mix the two.
        const PYRResult published = StillPublished();
        if (published != PYR_OK) {
            return published;
        }
    }
    position_ += n;
    if (count != nullptr) {
        *count = static_cast<uint32_t>(n);
    }
    return PYR_OK;
}

bool PYRFileDDI::OpenData() {
    if (data_.Open(complete_ ? outFilename_ : ddpFilename_, kvpm::File::kRead) == kvpm::File::kOk) {
        dataIsOutput_ = complete_;
        return true;
    }
    if (complete_ || !Lock()) {
        return false;
    }
    // The payload's name is gone: the job may have completed and renamed it since the bitmap
    // was checked. Then the bytes are in the output file.
    Refresh();
    const PYRResult r = CompletionStep();
    Unlock();
    if (r != PYR_OK || !complete_ ||
        data_.Open(outFilename_, kvpm::File::kRead) != kvpm::File::kOk) {
        return false;
    }
    dataIsOutput_ = true;
    return true;
}

size_t PYRFileDDI::ReadFile(uint8_t* out, uint64_t offset, size_t n) {
    // A file once open stays the one read: the payload keeps its bytes through the job's rename.
    if (!data_.IsOpen() && !OpenData()) {
        return 0;
    }
    return data_.ReadAt(out, n, offset);
}

PYRResult PYRFileDDI::remove(int32_t deleteDownloadFiles, int32_t deleteOutputFile) {
    const PYRResult r = check_open();
    if (r != PYR_OK) {
        return r;
    }
    if (!Lock()) {
        return PYR_SERVICE_IPC_ERROR;
    }
    const ResumeBlockView block = Block();
    uint32_t flags = block.Flags() | kResumeFlagRemove;
    flags &= ~uint32_t{kResumeFlagDeleteCompanion | kResumeFlagDeleteOutput};
    removeCompanions_ = (deleteDownloadFiles & 1) != 0;
    if (removeCompanions_) {
        flags |= kResumeFlagDeleteCompanion;
    }
    if ((deleteOutputFile & 1) != 0) {
        flags |= kResumeFlagDeleteOutput;
    }
    block.SetFlags(flags);
    Unlock();
    return PYR_OK;
}

PYRResult PYRFileDDI::get_output_path(std::u16string& path) {
    PYRResult r = check_open();
    if (r != PYR_OK) {
        return r;
    }
    if (!Lock()) {
        return PYR_SERVICE_IPC_ERROR;
    }
    // Refreshed first, so that the completion step runs and the name given is the final one.
    Refresh();
    r = PYR_WOULD_BLOCK;
    if (Block().ValidBytes() == info_.totalSize) {
        r = CompletionStep();
    }
    Unlock();
    if (r == PYR_OK) {
        path = outFilename_;
    }
    return r;
}

int32_t PYRFileDDI::get_plugin_error() {
    int32_t error = 0;
    const PYRResult r = proto::SendPluginError(uri_, &error);
    return r != PYR_OK ? r : error;
}

bool PYRFileDDI::OpenServiceGone() {
    // Its holds went with it. The one running now would take a release from a hold another handle
    // of this process has on its download.
    return ServiceChanged(openInstance_, CommandChannel::Acquire()->ServiceInstance());
}

bool PYRFileDDI::ServiceChanged(uint64_t before, uint64_t after) {
    // 0: a service that left no number (or had not written it yet) cannot be told apart.
    return before != 0 && after != 0 && before != after;
}

bool PYRFileDDI::ServiceStillRuns(uint32_t& lastAsked) {
    constexpr uint32_t kLivenessIntervalMs = 500;
    const uint32_t now = KorvoOS::GetTickCount();
    if (lastAsked != 0 && now - lastAsked < kLivenessIntervalMs) {
        return true;
    }
    lastAsked = now == 0 ? 1 : now;
    const std::shared_ptr<CommandChannel> channel = CommandChannel::Acquire();
    if (!channel->ServiceRunning()) {
        return false;
    }
    // Another service than the one that described the download runs now: the first one is gone
    // and its blocks with it (a service that left no number at start cannot be told apart).
    return serviceInstance_ == 0 || channel->ServiceInstance() == serviceInstance_;
}

void PYRFileDDI::wait_for_data(uint32_t maxMs, const PYRFile& watch) {
    // The longest sleep on the block's wake word between looks at the abort flag.
    constexpr uint32_t kWakeWaitMs = 50;
    const uint32_t start = KorvoOS::GetTickCount();
    for (;;) {
        const uint32_t elapsed = KorvoOS::GetTickCount() - start;
        if (elapsed >= maxMs || watch.is_aborted()) {
            return;
        }
        if (state_ == PYR_WOULD_BLOCK) {
            // The open is still pending: sleep until the service reports a job event (a service
            // that does not report them is polled every 1 ms), then let the read ask again.
            CommandChannel::Acquire()->WaitForJobEvent(openEventSeen_, maxMs - elapsed, 1);
            return;
        }
        if (state_ != PYR_OK || !Attached() || waitEnd_ == 0) {
            KorvoOS::SleepMs(1);
            continue;
        }
        const ResumeBlockView block = Block();
        // Read before the block is checked: a chunk stored after the check ends the sleep at
        // once. The word is only a hint; the block is checked under the mutex after every wake.
        const uint32_t seen = KorvoOS::WakeWordLoad(block.WakeWord());
        const bool wakes = block.JobWakes();
        if (!Lock()) {
            return;
        }
        bool ready = block.Timestamp() != timestamp_ || block.ValidBytes() == info_.totalSize ||
                     block.JobStatus() != 0;
        if (!ready) {
            ready = true;
            for (uint64_t i = waitFirst_; i < waitEnd_; ++i) {
                if (!ChunkLayout::BitSet(block.Bitmap(), i)) {
                    waitFirst_ = i;
                    ready = false;
                    break;
                }
            }
        }
        Unlock();
        if (ready) {
            return;
        }
        // The job bumps the word after it stored chunks; one that does not (an older service)
        // is looked at every 1 ms, as before.
        KorvoOS::WakeWordWait(block.WakeWord(), seen,
                              wakes ? std::min(maxMs - elapsed, kWakeWaitMs) : 1);
    }
}
