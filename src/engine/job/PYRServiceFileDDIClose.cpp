// Closing a job: its plug-ins stopped, its files closed, and what it made deleted when asked
// (only while each file is still the one it recorded), the named objects released last.
#include "engine/job/PYRServiceFileDDI.h"
#include "engine/descriptors/FileNaming.h"
#include "os/FileUrl.h"
#include "os/PathUtils.h"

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
