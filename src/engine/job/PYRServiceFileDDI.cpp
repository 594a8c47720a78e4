#include "engine/job/PYRServiceFileDDI.h"

#include "engine/descriptors/FileNaming.h"
#include "os/FileUrl.h"
#include "os/KorvoTime.h"
#include "os/PathUtils.h"
#include "os/SharedDirectory.h"
#include "os/TextConvert.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

namespace {

constexpr int kOpenPhasePollMs = 10;
constexpr int kNameAttempts = 1000;   // job numbers tried before publication gives up
constexpr int kBlockWaitSliceMs = 50; // how soon a wait for a held block sees its job closed

} // namespace

uint64_t Tick64::Now() {
    std::lock_guard<std::mutex> hold(lock_);
    const uint32_t t = KorvoOS::GetTickCount();
    if (t < last_) {
        high_ += uint64_t{1} << 32;
    }
    last_ = t;
    return high_ | t;
}

PYRServiceFileDDI::BlockLock::BlockLock(PYRServiceFileDDI* job, bool named)
    : job_(job), named_((named || job->status_.load() == PYR_OK) && job->namedMutex_ != nullptr) {
    // A reader may hold the mutex for any time (stopped in a debugger). A job that is closed
    // meanwhile (its status no longer open) stops waiting, so its close can stop the plug-in
    // threads waiting here: the block goes away with the job.
    while (named_) {
        const auto start = std::chrono::steady_clock::now();
        if (job_->namedMutex_->LockWithin(kBlockWaitSliceMs) == 0) {
            break;
        }
        // A failure other than the time-out returns at once: go on without the mutex, as a
        // lock that cannot be taken at all is no reason to stop.
        const bool failed = std::chrono::steady_clock::now() - start <
                            std::chrono::milliseconds(kBlockWaitSliceMs / 2);
        if (failed || (!named && job_->status_.load() != PYR_OK)) {
            named_ = false;
        }
    }
    job_->dataLock_.lock();
}

PYRServiceFileDDI::BlockLock::~BlockLock() {
    job_->dataLock_.unlock();
    if (named_) {
        job_->namedMutex_->Unlock();
    }
}

PYRServiceFileDDI::BlockTryLock::BlockTryLock(PYRServiceFileDDI* job, int32_t namedWaitMs)
    : job_(job), named_(job->status_.load() == PYR_OK && job->namedMutex_ != nullptr) {
    if (named_ && job_->namedMutex_->LockWithin(namedWaitMs) != 0) {
        return;
    }
    if (namedWaitMs > 0) {
        // A caller that may wait a moment waits for the job's own data lock too (never held
        // long): its update then fails only when a reader holds the block.
        job_->dataLock_.lock();
    } else if (!job_->dataLock_.try_lock()) {
        if (named_) {
            job_->namedMutex_->Unlock();
        }
        return;
    }
    owns_ = true;
}

PYRServiceFileDDI::BlockTryLock::~BlockTryLock() {
    if (!owns_) {
        return;
    }
    job_->dataLock_.unlock();
    if (named_) {
        job_->namedMutex_->Unlock();
    }
}

PYRServiceFileDDI::PYRServiceFileDDI(PYRJobNumbers* numbers, IPYRCacheAccounting* cache)
    : numbers_(numbers), cache_(cache) {}

PYRServiceFileDDI::~PYRServiceFileDDI() {
    Close(false, false);
}

PYRResult PYRServiceFileDDI::Start(const JobStartParams& params) {
    std::lock_guard<std::recursive_mutex> op(opLock_);
    Stop();
    CloseLocked(false, false);
    params_ = params;
    if (!params_.outputDirectory.empty()) {
        params_.downloadDirectory = params_.outputDirectory;
    }
    aborted_.store(0);
    wake_.Reset();
    SetStatus(PYR_WOULD_BLOCK);
    SetPriority(kPriorityNormal);
    KorvoOS::CKorvoThread::StartWithoutWaiting(&PYRServiceFileDDI::ThreadMain, this);
    return PYR_WOULD_BLOCK;
}

PYRResult PYRServiceFileDDI::Restart() {
    std::lock_guard<std::recursive_mutex> op(opLock_);
    JobStartParams params = params_;
    if (!source_.empty()) {
        params.source = source_;
        params.absolutePaths = false;
    }
    params.outputDirectory.clear();
    return Start(params);
}

void PYRServiceFileDDI::ThreadMain(const KorvoOS::StopFlag* stop, void* user, uintptr_t) {
    static_cast<PYRServiceFileDDI*>(user)->OpenPhase(stop);
}

void PYRServiceFileDDI::OpenPhase(const KorvoOS::StopFlag* stop) {
    DescriptorOpenRequest request;
    request.source = params_.source;
    request.outputName = params_.outputName;
    request.downloadDirectory = params_.downloadDirectory;
    request.absolutePaths = params_.absolutePaths;
    request.stop = stop;
    PYRResult r = descriptor_.Open(request);
    if (r != PYR_OK) {
        SetStatus(r);
        return;
    }
    const ResolvedDescriptor& resolved = descriptor_.Resolved();
    if (cache_ != nullptr && descriptor_.Payload().IsOpen()) {
        cache_->RecordOwnFile(resolved.ddpFilename,
                              descriptor_.Store().GetText(ddi::kMain, "ddp_id"));
    }
    {
        std::lock_guard<std::recursive_mutex> data(dataLock_);
        source_ = resolved.source;
        outFilename_ = resolved.outFilename;
        ddpFilename_ = resolved.ddpFilename;
        ddrFilename_ = resolved.ddrFilename;
        depDst_ = resolved.depDst;
        depId_ = resolved.depId;
        layout_ = resolved.layout;
        validBytes_ = resolved.validBytes;
        preloadSize_ = resolved.preloadSize;
        if (totalSize_.load() == 0) {
            totalSize_.store(resolved.layout.totalSize);
        }
    }
    if (resolved.complete) {
        MarkPublished();
        r = Publish();
        if (r != PYR_OK) {
            published_.store(0);
            SetStatus(r);
        } else {
            saveWanted_.store(1); // remembered at once
        }
        return;
    }
    if (totalSize_.load() != 0) {
        r = Publish();
        if (r != PYR_OK) {
            SetStatus(r);
            return;
        }
    }
    PluginStartParams start;
    start.callback = this;
    start.pluginDirectory = params_.pluginDirectory;
    start.workDirectory = params_.workDirectory;
    start.totalSize = totalSize_.load();
    start.chunkSize = layout_.chunkSize;
    start.preloadSize = preloadSize_;
    r = plugins_.Start(descriptor_.Store(), params_.perPluginOptions, start);
    if (r != PYR_OK) {
        // The files go before the failure is told: a client that sees it finds them gone.
        DropFreshCompanions();
        SetStatus(r);
        return;
    }
    if (status_.load() == PYR_OK) {
        BlockLock lock(this); // the block now sees every plug-in's flags
        UpdateBlock();
        // Remembered at once, now that its plug-ins run: a save before that could describe a
        // download that is about to fail for want of a plug-in.
        saveWanted_.store(1);
    }
    // Wait for the total size (or a failure); OnSetTotalSize and OnPluginError wake the wait, the
    // time-out only bounds how late the stop flag is seen.
    while (stop->load() == 0) {
        if (status_.load() == PYR_OK) {
            MarkPublished();
            saveWanted_.store(1);
            return;
        }
        if (pluginError_.load() != 0) {
            SetStatus(PYR_FAIL);
            return;
        }
        if (totalSize_.load() != 0) {
            MarkPublished();
            r = Publish();
            if (r != PYR_OK) {
                published_.store(0);
                SetStatus(r);
            } else {
                saveWanted_.store(1);
            }
            return;
        }
        wake_.Wait(kOpenPhasePollMs);
    }
}

// A download that cannot start keeps no files it made for nothing: a payload and bitmap that hold
// no byte yet are closed and deleted (a resumed download's files stay for a later attempt).
void PYRServiceFileDDI::DropFreshCompanions() {
    std::lock_guard<std::mutex> disk(diskLock_);
    std::lock_guard<std::recursive_mutex> data(dataLock_);
    if (validBytes_ != 0 || descriptor_.Resolved().validBytes != 0) {
        return;
    }
    if (descriptor_.Payload().IsOpen()) {
        const std::unique_lock<std::shared_mutex> writes = StopPayloadWrites();
        descriptor_.Payload().Close();
        DeleteNamedFile(ddpFilename_);
    }
    if (ddrFile_.IsOpen()) {
        ddrFile_.Close();
        DeleteNamedFile(ddrFilename_);
    }
}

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

PYRResult PYRServiceFileDDI::Pause(bool pause) {
    std::lock_guard<std::recursive_mutex> op(opLock_);
    if (status_.load() != PYR_OK) {
        return status_.load();
    }
    // A reader may hold the block's mutex for any time (stopped in a debugger): the pause is
    // answered without it, and a block it could not update now is brought up to date by the
    // run loop's next refresh pass.
    BlockTryLock block(this, kBlockBriefWaitMs);
    std::lock_guard<std::recursive_mutex> data(dataLock_);
    PYRResult result = PYR_OK;
    plugins_.ForEach([&](const std::string&, PYRPluginHost& host) {
        const PYRPluginResult r = pause ? host.Pause() : host.Resume();
        if (!host.IsLoaded() || r != PYR_PLUGIN_OK) {
            result = PYR_FAIL;
            return false;
        }
        return true;
    });
    if (result != PYR_OK) {
        return result;
    }
    rateWindow_.Clear();
    paused_.store(pause ? 1 : 0);
    if (block.Owns()) {
        UpdateBlock();
    }
    return PYR_OK;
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

PYRResult PYRServiceFileDDI::Describe(DescriptorStore* out, const std::string& section,
                                      bool forAnswer) {
    std::lock_guard<std::recursive_mutex> op(opLock_);
    if (status_.load() != PYR_OK) {
        return status_.load();
    }
    if (forAnswer && (published_.load() == 0 || !plugins_.AllReady())) {
        return PYR_WOULD_BLOCK;
    }
    DescriptorStore* store = out != nullptr ? out : &descriptor_.Store();
    // Only the job's own members are read, which every writer changes under dataLock_: the named
    // mutex is not taken, so a reader holding the block (stopped in a debugger) cannot keep the
    // service from answering about the download.
    std::lock_guard<std::recursive_mutex> data(dataLock_);
    try {
        store->SetU64(section, "totalSize", layout_.totalSize);
        store->SetU64(section, "chunkSize", layout_.chunkSize);
        store->SetU64(section, "validBytes", VisibleValidBytes());
        if (forAnswer) {
            store->SetU64(section, "timestamp", sharedTimestamp_);
            store->SetU64(section, "preloadSize", preloadSize_);
            store->Set(section, "resume_name", resumeName_);
            store->Set(section, "mutex_name", mutexName_);
        } else {
            store->SetU64(section, "timestamp", static_cast<uint64_t>(std::time(nullptr)));
        }
        const bool canSeek = validBytes_ == layout_.totalSize || plugins_.AnySeekable();
        store->Set(section, "bCanSeek", canSeek ? "1" : "0");
        store->Set(section, "src_uri", kvpm::ToUtf8(source_));
        store->Set(section, "out_filename", kvpm::ToUtf8(outFilename_));
        store->Set(section, "ddp_filename", kvpm::ToUtf8(ddpFilename_));
        store->Set(section, "ddr_filename", kvpm::ToUtf8(ddrFilename_));
    } catch (const std::bad_alloc&) {
        return PYR_OUT_OF_MEMORY;
    }
    return PYR_OK;
}

PYRResult PYRServiceFileDDI::LastActivity(uint64_t* activity) {
    *activity = 0;
    if (status_.load() != PYR_OK) {
        return status_.load();
    }
    BlockTryLock lock(this);
    if (!lock.Owns()) {
        return PYR_WOULD_BLOCK;
    }
    *activity = block_.LastActivity();
    return PYR_OK;
}

bool PYRServiceFileDDI::FlagSet(uint32_t flag) {
    std::unique_lock<std::recursive_mutex> op(opLock_, std::try_to_lock);
    if (!op.owns_lock() || status_.load() != PYR_OK) {
        return false;
    }
    BlockTryLock lock(this);
    return lock.Owns() && (block_.Flags() & flag) != 0;
}

void PYRServiceFileDDI::ClearPauseRequest() {
    std::lock_guard<std::recursive_mutex> op(opLock_);
    if (status_.load() != PYR_OK) {
        return;
    }
    BlockLock lock(this);
    block_.SetFlags(block_.Flags() & ~uint32_t{kResumeFlagPause});
}

void PYRServiceFileDDI::Abort() {
    std::lock_guard<std::recursive_mutex> op(opLock_);
    aborted_.store(1);
    if (status_.load() != PYR_OK) {
        return;
    }
    // Not waiting for a reader that holds the block's mutex: the flags then go into the block
    // at the run loop's next refresh pass that gets it.
    BlockTryLock block(this);
    std::lock_guard<std::recursive_mutex> data(dataLock_);
    pendingFlags_ |= kResumeFlagRemove | kResumeFlagDeleteCompanion | kResumeFlagDeleteOutput;
    if (block.Owns()) {
        UpdateBlock();
    }
}

std::u16string PYRServiceFileDDI::OutFilename() {
    std::lock_guard<std::recursive_mutex> data(dataLock_);
    return outFilename_;
}
std::u16string PYRServiceFileDDI::DdpFilename() {
    std::lock_guard<std::recursive_mutex> data(dataLock_);
    return ddpFilename_;
}
std::u16string PYRServiceFileDDI::DdrFilename() {
    std::lock_guard<std::recursive_mutex> data(dataLock_);
    return ddrFilename_;
}
uint64_t PYRServiceFileDDI::ValidBytes() {
    std::lock_guard<std::recursive_mutex> data(dataLock_);
    return VisibleValidBytes();
}

void PYRServiceFileDDI::Close(bool deleteCompanions, bool deleteOutput) {
    std::lock_guard<std::recursive_mutex> op(opLock_);
    Stop();
    CloseLocked(deleteCompanions, deleteOutput);
}

void PYRServiceFileDDI::ReleaseNamedObjects() {
    block_ = ResumeBlockView();
    region_.reset();
    if (memory_.IsOpen()) {
        memory_.Close();
    }
    if (!resumeName_.empty()) {
        KorvoOS::SharedMemory::Remove(resumeName_);
    }
    namedMutex_.reset();
    if (!mutexName_.empty()) {
        KorvoOS::SharedMemory::Remove(mutexName_);
    }
    resumeName_.clear();
    mutexName_.clear();
}

// Before its payload was renamed to it, a download's output name may hold a file of the user's
// (the finished file then takes a numbered name); afterwards the user may have put another file
// there. Only the payload's identity, which the rename keeps, shows that the file under the name
// is the one this download made.
bool PYRServiceFileDDI::OutputIsPayload() {
    return !outFilename_.empty() &&
           FileHasIdentity(outFilename_, descriptor_.Store().GetText(ddi::kMain, "ddp_id"));
}

void PYRServiceFileDDI::CloseLocked(bool deleteCompanions, bool deleteOutput) {
    ++generation_;
    if (status_.load() == PYR_OK) {
        // Readers learn of the close from the block's time stamp. A reader may hold the block's
        // mutex for any time (stopped in a debugger): the close does not wait for it, and then
        // writes the time stamp alone without it (a reader reading meanwhile sees some value
        // other than the one it attached with, and is over just the same).
        BlockTryLock block(this);
        std::lock_guard<std::recursive_mutex> data(dataLock_);
        sharedTimestamp_ = 0;
        if (block.Owns()) {
            UpdateBlock();
        } else if (block_.Valid()) {
            block_.SetTimestamp(0);
        }
    }
    SetStatus(PYR_FAIL);
    pluginError_.store(0);
    published_.store(0);
    plugins_.StopAll(); // no callback runs after this
    {
        std::lock_guard<std::recursive_mutex> data(dataLock_);
        rateWindow_.Clear();
        paused_.store(0);
        pendingFlags_ = 0;
        requested_.clear();
        requested_.shrink_to_fit();
    }
    ReleaseNamedObjects();
    // A save writing the ".ddr" and the descriptor finishes first (it saw the old generation or
    // gives up on it).
    std::lock_guard<std::mutex> disk(diskLock_);
    completion_.store(kCompletionNone);
    claimed_ = false;
    UrlFile& payload = descriptor_.Payload();
    const bool payloadPresent = payload.IsOpen();
    payload.Close();
    if (deleteCompanions && payloadPresent) {
        DeleteNamedFile(ddpFilename_);
    }
    const bool ddrPresent = ddrFile_.IsOpen();
    ddrFile_.Close();
    if (deleteCompanions && ddrPresent) {
        DeleteNamedFile(ddrFilename_);
    }
    if (!depDst_.empty() && deleteCompanions) {
        // Only the file this download stored, as long as the name still holds it.
        if (FileHasIdentity(depDst_, depId_)) {
            DeleteNamedFile(depDst_);
        }
    }
    depDst_.clear();
    depId_.clear();
    if (deleteOutput && OutputIsPayload()) {
        DeleteNamedFile(outFilename_);
    }
    if (cacheCharge_ != 0 && cache_ != nullptr) {
        cache_->Release(cacheDirectory_, cacheCharge_);
    }
    cacheCharge_ = 0;
    params_.perPluginOptions.Clear();
    descriptor_.Store().Clear();
    {
        std::lock_guard<std::recursive_mutex> data(dataLock_);
        validBytes_ = 0;
        validChunks_ = 0;
        completingChunk_ = kNoCompletingChunk;
        preloadCounted_ = 0;
        totalSize_.store(0);
        layout_ = ChunkLayout{};
    }
    if (jobNumber_ != 0) {
        numbers_->Release(jobNumber_);
        jobNumber_ = 0;
    }
}
