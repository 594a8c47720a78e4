// The job's steady state: starting and restarting, the open phase on its own thread (descriptor,
// payload, plug-ins, publication), pause, and what the service asks of a running job (its
// description, activity, flags, names and counts).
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
        // The cause first: a client that sees the failure asks for it next.
        pluginError_.store(descriptor_.Cause());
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
    int32_t cause = 0;
    r = plugins_.Start(descriptor_.Store(), params_.perPluginOptions, start, &cause);
    if (r != PYR_OK) {
        // The files go before the failure is told: a client that sees it finds them gone, and
        // can ask why.
        DropFreshCompanions();
        pluginError_.store(cause);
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
// no byte yet are closed and deleted, and so is the auxiliary file it stored (a torrent's copy,
// which would otherwise lie in the output directory as if it were the download); a resumed
// download's files stay for a later attempt.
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
    // Only the file this download stored (it knows its identity), as long as the name holds it.
    if (!depDst_.empty() && !depId_.empty() && FileHasIdentity(depDst_, depId_)) {
        DeleteNamedFile(depDst_);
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
