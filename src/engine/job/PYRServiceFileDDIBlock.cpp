// The job's resume block: the named objects made at publication, the bitmap trusted from the
// ".ddr" and written back to it, and the block's fields kept up to date for readers.
#include "engine/job/PYRServiceFileDDI.h"
#include "engine/descriptors/FileNaming.h"
#include "os/FileUrl.h"
#include "os/KorvoTime.h"
#include "os/PathUtils.h"
#include "os/SharedDirectory.h"
#include "os/TextConvert.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kNameAttempts = 1000; // job numbers tried before publication gives up

} // namespace

PYRResult PYRServiceFileDDI::CreateNamedObjects() {
    uint64_t from = jobNumber_ == 0 ? 1 : jobNumber_;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const uint64_t n = numbers_->Acquire(from);
        const std::string resume = ResumeBlockName(n);
        const std::string mutex = ResumeMutexName(n);
        std::u16string mutexPath;
        // Both objects are made new: a name left behind by another process is skipped.
        const bool mutexTaken = kvpm::Utf8ToUtf16(KorvoOS::SharedObjectPath(mutex), mutexPath) &&
                                kvpm::Exists(mutexPath);
        if (!mutexTaken && memory_.Open(resume, true)) {
            auto named = std::make_unique<KorvoOS::CKorvoMutex>(mutex.c_str());
            if (named->Lock(0) == 0) {
                named->Unlock();
                jobNumber_ = n;
                resumeName_ = resume;
                mutexName_ = mutex;
                namedMutex_ = std::move(named);
                return PYR_OK;
            }
            named.reset();
            KorvoOS::SharedMemory::Remove(mutex);
            memory_.Close();
            KorvoOS::SharedMemory::Remove(resume);
        }
        numbers_->Release(n);
        from = n + 1;
    }
    return PYR_FAIL;
}

PYRResult PYRServiceFileDDI::Publish() {
    bool whole = false;
    const PYRResult r = PublishBlock(&whole);
    if (r == PYR_OK && cache_ != nullptr) {
        // The ".ddr" is the service's to reclaim should no record name it; told outside the
        // block lock, as it writes to the disk.
        std::u16string ddr;
        std::string id;
        {
            std::lock_guard<std::recursive_mutex> data(dataLock_);
            ddr = ddrFilename_;
            id = descriptor_.Store().GetText(ddi::kMain, "ddr_id");
        }
        cache_->RecordOwnFile(ddr, id);
    }
    if (r == PYR_OK && whole) {
        Complete(); // the preload held every byte; outside the block lock, as it waits for the disk
    }
    if (r == PYR_OK) {
        // Plug-ins that asked for chunks while the download opened got none: they ask again now.
        plugins_.ForEach([](const std::string&, PYRPluginHost& host) {
            host.WakeUp();
            return true;
        });
    }
    return r;
}

PYRResult PYRServiceFileDDI::PublishBlock(bool* whole) {
    if (status_.load() == PYR_OK) {
        return PYR_OK;
    }
    ChunkLayout layout = layout_;
    layout.totalSize = totalSize_.load();
    if (!layout.Valid() || layout.totalSize == 0) {
        return PYR_FAIL;
    }
    if (cacheCharge_ == 0 && cache_ != nullptr) {
        cacheDirectory_ = kvpm::DriveAndDirectory(outFilename_);
        if (cache_->Charge(cacheDirectory_, layout.totalSize)) {
            cacheCharge_ = layout.totalSize;
        }
    }
    if (namedMutex_ == nullptr) {
        const PYRResult r = CreateNamedObjects();
        if (r != PYR_OK) {
            return r;
        }
    }
    const uint64_t blockBytes = ResumeBlockView::FullBlockBytes(layout);
    if (!memory_.Resize(static_cast<size_t>(blockBytes))) {
        return PYR_FAIL;
    }
    BlockLock lock(this, true);
    if (pluginError_.load() != 0) {
        return PYR_FAIL;
    }
    layout_ = layout;
    region_ = std::make_unique<KorvoOS::MappedRegion>(memory_, static_cast<size_t>(blockBytes));
    if (region_->Address() == nullptr) {
        region_.reset();
        return PYR_FAIL;
    }
    block_ = ResumeBlockView(region_->Address(), layout_, blockBytes);
    PYRResult r = OpenBitmapFile();
    if (r != PYR_OK) {
        return r;
    }
    LoadBitmap();
    if (!descriptor_.Resolved().complete) {
        // The bitmap as trusted now goes back to the ".ddr" before any chunk is written: a
        // payload that was lost and created anew must not inherit the old file's claims, or a
        // later crash would leave them beside chunks of the new one. A ".ddr" this job created
        // new had no claims to lose: it needs no flush (which, under the block lock, would hold
        // up the plug-in's first chunks on a busy disk).
        if (!ddrFile_.SeekTo(0) ||
            !ddrFile_.WriteAll(block_.Bitmap(), static_cast<size_t>(layout_.BitmapBytes())) ||
            (!ddrFresh_ && kvpm::FileUrlFlush(ddrFile_.Handle()) != 0)) {
            return PYR_FAIL;
        }
    }
    try {
        requested_.assign(static_cast<size_t>(layout_.BitmapBytes()), 0);
    } catch (const std::bad_alloc&) {
        return PYR_OUT_OF_MEMORY;
    }
    cursor_ = SchedulerCursor{};
    sharedTimestamp_ = std::max<uint64_t>(ticks_.Now(), 1);
    SetStatus(PYR_OK);
    UpdateBlock();
    *whole = MarkComplete();
    return PYR_OK;
}

PYRResult PYRServiceFileDDI::OpenBitmapFile() {
    const uint32_t flags = kvpm::kFileUrlRead | kvpm::kFileUrlWrite | kvpm::kFileUrlCreate;
    const ResolvedDescriptor& resolved = descriptor_.Resolved();
    ddrFresh_ = false;
    // Only the service's own record of this download resumes the ".ddr" it names (ownFiles):
    // any other descriptor gets a new one, even when its preload alone makes it whole.
    if (resolved.ownFiles) {
        if (!ddrFile_.Open(ddrFilename_, flags)) {
            return PYR_FAIL;
        }
    } else {
        std::u16string path = ddrFilename_;
        if (!ApplyUniqueNameRule(&path, [&](const std::u16string& candidate) {
                if (ddrFile_.Open(candidate, flags | kvpm::kFileUrlExclusive)) {
                    return NameAttempt::kDone;
                }
                return kvpm::Exists(candidate) ? NameAttempt::kTaken : NameAttempt::kFailed;
            })) {
            return PYR_FAIL;
        }
        ddrFilename_ = path;
        ddrFresh_ = true;
        descriptor_.Store().Set(ddi::kMain, "ddr_filename", kvpm::ToUtf8(path));
    }
    // Saved with the descriptor: a restart tells this ".ddr" from a file another download made
    // under the same name after this one's was deleted.
    std::string id;
    descriptor_.Store().Set(ddi::kMain, "ddr_id",
                            UrlFileIdentity(ddrFilename_, &id) ? id : std::string());
    return PYR_OK;
}

uint64_t PYRServiceFileDDI::CountedLength(uint64_t chunk) const {
    const uint64_t begin = layout_.ChunkBegin(chunk);
    const uint64_t end = layout_.ChunkEnd(chunk);
    const uint64_t counted = std::min(end, std::max(begin, preloadCounted_));
    return end - counted;
}

void PYRServiceFileDDI::LoadBitmap() {
    uint8_t* bitmap = block_.Bitmap();
    const uint64_t n = layout_.BitmapBytes();
    std::memset(bitmap, 0, region_->Size());
    block_.InitWants();
    const ResolvedDescriptor& resolved = descriptor_.Resolved();
    const uint64_t chunks = layout_.ChunkCount();
    bool loaded = false;
    if (resolved.validBytes != 0 || resolved.complete) {
        loaded = ddrFile_.SeekTo(0) && ddrFile_.ReadAll(bitmap, static_cast<size_t>(n));
        if (!loaded) {
            std::memset(bitmap, 0, static_cast<size_t>(n));
        }
    }
    if (resolved.complete) {
        for (uint64_t i = 0; i < chunks; ++i) {
            ChunkLayout::SetBit(bitmap, i);
        }
        validChunks_ = chunks;
        validBytes_ = layout_.totalSize;
        preloadCounted_ = 0;
        return;
    }
    // Trust no bit beyond what the payload can hold: a missing or cut payload file clears the
    // chunks it lost, and padding bits past the last chunk are cleared.
    uint64_t payloadSize = 0;
    if (!UrlFileSize(ddpFilename_, &payloadSize)) {
        payloadSize = 0;
    }
    for (uint64_t i = 0; i < n * 8; ++i) {
        if (ChunkLayout::BitSet(bitmap, i) && (i >= chunks || layout_.ChunkEnd(i) > payloadSize)) {
            ChunkLayout::ClearBit(bitmap, i);
        }
    }
    // validBytes: the bytes of valid chunks, plus the preload bytes outside them, so it reaches
    // totalSize exactly when every byte is there and a resumed download counts nothing twice.
    preloadCounted_ = std::min<uint64_t>(preloadSize_, layout_.totalSize);
    validBytes_ = preloadCounted_;
    validChunks_ = 0;
    for (uint64_t i = 0; i < chunks; ++i) {
        if (ChunkLayout::BitSet(bitmap, i)) {
            ++validChunks_;
            validBytes_ += CountedLength(i);
        }
    }
}

std::unique_lock<std::shared_mutex> PYRServiceFileDDI::StopPayloadWrites() {
    return std::unique_lock<std::shared_mutex>(payloadLock_);
}

void PYRServiceFileDDI::UpdateBlock(const PYRPluginHost* caller, bool wake) {
    if (!block_.Valid()) {
        return;
    }
    rate_ = rateWindow_.Rate(ticks_.Now());
    block_.SetTimestamp(sharedTimestamp_);
    block_.SetValidBytes(VisibleValidBytes());
    block_.SetRate(rate_);
    uint32_t flags = (block_.Flags() | pendingFlags_) & ~uint32_t{kResumeFlagCanSeek};
    pendingFlags_ = 0;
    if (validBytes_ == layout_.totalSize || (caller != nullptr && caller->IsSeekable()) ||
        plugins_.AnySeekable()) {
        flags |= kResumeFlagCanSeek;
    }
    block_.SetFlags(flags);
    block_.SetPaused(paused_.load() != 0 ? 1 : 0);
    block_.SetZero();
    if (wake) {
        block_.WakeReaders(); // after the bits and fields they wait for
    }
}
void PYRServiceFileDDI::RefreshBlock() {
    std::unique_lock<std::recursive_mutex> op(opLock_, std::try_to_lock);
    if (!op.owns_lock() || status_.load() != PYR_OK) {
        return;
    }
    BlockTryLock lock(this);
    if (lock.Owns()) {
        UpdateBlock();
    }
}
