// The job's writes to the disk that commands must never wait for: completion (the payload flushed,
// every chunk claimed in the ".ddr", the payload renamed to the output) and the descriptor save.
// Both run under diskLock_ alone, which no command takes; the job's other locks are held only to
// copy or update members in memory.
#include "engine/descriptors/FileNaming.h"
#include "engine/job/PYRServiceFileDDI.h"
#include "os/FileUrl.h"
#include "os/PathUtils.h"
#include "os/TextConvert.h"

#include <algorithm>

bool PYRServiceFileDDI::ClaimEveryChunk() {
    std::vector<uint8_t> all;
    try {
        all.assign(static_cast<size_t>(layout_.BitmapBytes()), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint64_t i = 0; i < layout_.ChunkCount(); ++i) {
        ChunkLayout::SetBit(all.data(), i);
    }
    return ddrFile_.IsOpen() && ddrFile_.SeekTo(0) && ddrFile_.WriteAll(all.data(), all.size()) &&
           kvpm::FileUrlFlush(ddrFile_.Handle()) == 0;
}

bool PYRServiceFileDDI::MarkComplete() {
    if (validBytes_ != layout_.totalSize || completion_.load() != kCompletionNone ||
        !descriptor_.Payload().IsOpen()) {
        return false;
    }
    completingChunk_ = kNoCompletingChunk; // every bit is set already (publication)
    completion_.store(kCompletionPending);
    return true;
}

void PYRServiceFileDDI::SetCompletingChunk() {
    const uint64_t i = completingChunk_;
    completingChunk_ = kNoCompletingChunk;
    if (i == kNoCompletingChunk || ChunkLayout::BitSet(block_.Bitmap(), i)) {
        return;
    }
    ChunkLayout::SetBit(block_.Bitmap(), i);
    validBytes_ += CountedLength(i);
    ++validChunks_;
}

uint64_t PYRServiceFileDDI::VisibleValidBytes() const {
    // Until its payload has become the output, a download is not shown whole: a reader that sees
    // it whole goes to the output name.
    return completion_.load() == kCompletionPending && validBytes_ != 0 ? validBytes_ - 1
                                                                        : validBytes_;
}

void PYRServiceFileDDI::Complete() {
    bool claimed = false;
    {
        std::lock_guard<std::mutex> disk(diskLock_);
        claimed = ClaimCompletion();
    }
    // The rename, the names and the block change together under the block lock, as readers see
    // them: a rename is quick, the flush before it is what waits for the disk.
    BlockLock lock(this);
    if (completion_.load() != kCompletionPending) {
        return;
    }
    SetCompletingChunk(); // its bytes are on the disk, claimed by the ".ddr"
    UrlFile& payload = descriptor_.Payload();
    const std::u16string from = kvpm::PathToFileUrl(ddpFilename_);
    std::u16string path = outFilename_;
    if (claimed && ApplyUniqueNameRule(&path, [&](const std::u16string& candidate) {
            const std::u16string to = kvpm::PathToFileUrl(candidate);
            if (kvpm::FileUrlMove(from.c_str(), to.c_str()) == 0) {
                return NameAttempt::kDone;
            }
            return kvpm::Exists(candidate) ? NameAttempt::kTaken : NameAttempt::kFailed;
        })) {
        const std::unique_lock<std::shared_mutex> writes = StopPayloadWrites();
        payload.Close();
        outFilename_ = path;
        descriptor_.Store().Set(ddi::kMain, "out_filename", kvpm::ToUtf8(path));
        completion_.store(kCompletionRenamed);
    } else {
        // The payload keeps its own name; readers go on reading it.
        completion_.store(kCompletionStuck);
    }
    saveWanted_.store(1);
    UpdateBlock();
}

bool PYRServiceFileDDI::ClaimCompletion() {
    if (claimed_) {
        return true;
    }
    std::u16string ddp;
    {
        std::lock_guard<std::recursive_mutex> data(dataLock_);
        if (completion_.load() != kCompletionPending) {
            return false;
        }
        ddp = ddpFilename_;
    }
    // The output must never name bytes that are not on the disk yet. The ".ddr" then claims
    // every chunk, before the rename: a restart that finds the payload gone, the output whole and
    // every chunk claimed knows the download finished, even when no descriptor was saved since.
    // The flush goes through a handle of its own: plug-ins go on reading through the job's.
    UrlFile payload;
    claimed_ = payload.Open(ddp, kvpm::kFileUrlRead) && kvpm::FileUrlFlush(payload.Handle()) == 0 &&
               ClaimEveryChunk();
    return claimed_;
}

bool PYRServiceFileDDI::HoldsPartial() {
    const PYRResult status = status_.load();
    if (status == PYR_OK || status == PYR_WOULD_BLOCK) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> data(dataLock_);
    return HoldsPartialLocked();
}

bool PYRServiceFileDDI::HoldsPartialLocked() {
    // The block (and with it the bitmap) stays until the job is closed; a payload that held no
    // chunk was deleted at the failure, one that became the output is no partial file.
    return block_.Valid() && validChunks_ != 0 && completion_.load() == kCompletionNone &&
           descriptor_.Payload().IsOpen();
}

PYRResult PYRServiceFileDDI::SaveDescriptor(const std::u16string& path, bool resumableOnly,
                                            DescriptorStore* kept) {
    DescriptorSaveState state;
    std::vector<uint8_t> snapshot;
    uint64_t generation = 0;
    PYRResult status = PYR_FAIL;
    bool payloadNamed = false; // the payload still stands under its own name
    {
        std::lock_guard<std::recursive_mutex> op(opLock_);
        status = status_.load();
        // While opening, the job thread is still building the descriptor; an empty store (never
        // opened, or closed) would replace a good file with nothing.
        if (status == PYR_WOULD_BLOCK) {
            return PYR_WOULD_BLOCK;
        }
        if (status != PYR_OK && descriptor_.Store().Empty()) {
            return PYR_FAIL;
        }
        if (status != PYR_OK) {
            // A failed download that holds part of its file is saved with its bitmap, as an open
            // one is, so that it resumes from there; any other is not worth resuming.
            std::lock_guard<std::recursive_mutex> data(dataLock_);
            if (!HoldsPartialLocked()) {
                return resumableOnly || kept != nullptr
                           ? PYR_FAIL
                           : SaveJobDescriptor(&descriptor_.Store(), state, path);
            }
        }
        state.open = true;
        // The job sets bits only under dataLock_, and readers never write the bitmap: the data
        // lock alone gives a snapshot that agrees with validBytes_. Waiting for the named mutex
        // here would let a reader stopped while holding the block (a debugger) stall the save,
        // and with opLock_ held, every command about this download.
        std::lock_guard<std::recursive_mutex> data(dataLock_);
        try {
            snapshot.assign(block_.Bitmap(), block_.Bitmap() + layout_.BitmapBytes());
        } catch (const std::bad_alloc&) {
            return PYR_OUT_OF_MEMORY;
        }
        state.layout = layout_;
        state.validBytes = validBytes_;
        state.canSeek = validBytes_ == layout_.totalSize || plugins_.AnySeekable();
        state.source = source_;
        state.ddpFilename = ddpFilename_;
        state.ddrFilename = ddrFilename_;
        generation = generation_.load();
        payloadNamed = completion_.load() != kCompletionRenamed && descriptor_.Payload().IsOpen();
        // The source versions go with this bitmap snapshot (same lock): the pair is saved
        // together, so a restored download never trusts chunks of another version.
        const PYRResult r = StoreSourceVersions();
        if (r != PYR_OK) {
            return r;
        }
    }
    // Every chunk of the snapshot was written before its bit was set; flushing the payload now
    // puts them all on the disk before the ".ddr" claims them. The flush goes through a handle of
    // its own and holds none of the job's locks, so readers, plug-ins and the service's commands
    // never wait for the disk. A payload renamed by completion meanwhile was flushed by it.
    // A finished download has no payload any more: its ".ddp" name may be another download's now.
    // A snapshot that claims no chunk (the save of a download that has just opened) needs no
    // flush: the ".ddr" it writes claims nothing.
    const bool claims =
        std::any_of(snapshot.begin(), snapshot.end(), [](uint8_t b) { return b != 0; });
    if (payloadNamed) {
        UrlFile payload;
        if (payload.Open(state.ddpFilename, kvpm::kFileUrlRead)) {
            if (claims && kvpm::FileUrlFlush(payload.Handle()) != 0) {
                return PYR_FAIL;
            }
            UrlFileIdentity(state.ddpFilename, &state.payloadId);
        }
    }
    // The ".ddr" and the descriptor are written under diskLock_ alone: completion (which also
    // writes the ".ddr" and renames the payload) waits, commands do not.
    std::lock_guard<std::mutex> disk(diskLock_);
    if (status_.load() != status || generation != generation_.load()) {
        return PYR_WOULD_BLOCK; // failed, closed or started again meanwhile
    }
    DescriptorStore store;
    try {
        std::lock_guard<std::recursive_mutex> data(dataLock_);
        if (state.validBytes != layout_.totalSize && claimed_) {
            // Completed since the snapshot (or completing: the last chunk's bit is set with the
            // rename), and the ".ddr" already claims every chunk of the flushed payload: the save
            // describes the finished download rather than the snapshot. Before that claim the
            // snapshot stands, its chunks flushed above.
            std::fill(snapshot.begin(), snapshot.end(), uint8_t{0});
            for (uint64_t i = 0; i < layout_.ChunkCount(); ++i) {
                ChunkLayout::SetBit(snapshot.data(), i);
            }
            state.validBytes = layout_.totalSize;
            state.canSeek = true;
            state.payloadId.clear(); // the name may stand for another download's payload by now
            state.ddpFilename = ddpFilename_;
        } else {
            // A chunk a plug-in dropped since the snapshot (its bytes were bad) is not claimed
            // again: the drop rewrote the ".ddr" under diskLock_, before this save took it.
            for (size_t b = 0; b < snapshot.size(); ++b) {
                snapshot[b] &= block_.Bitmap()[b];
            }
        }
        // Saved finished before the payload is renamed, the descriptor names the output the
        // payload is to become: a restart finds the payload, whole, by its identity, or the
        // output it became (a numbered name too) by the same identity.
        state.outFilename = outFilename_;
        store = descriptor_.Store();
    } catch (const std::bad_alloc&) {
        return PYR_OUT_OF_MEMORY;
    }
    state.bitmap = snapshot.data();
    state.ddrFile = &ddrFile_;
    if (kept == nullptr) {
        return SaveJobDescriptor(&store, state, path);
    }
    const PYRResult r = UpdateJobDescriptor(&store, state);
    if (r == PYR_OK) {
        *kept = std::move(store);
    }
    return r;
}

PYRResult PYRServiceFileDDI::StoreSourceVersions() {
    DescriptorStore& store = descriptor_.Store();
    try {
        plugins_.ForEach([&](const std::string& name, PYRPluginHost& host) {
            const std::string validator = host.SourceVersion();
            if (!validator.empty()) {
                store.Set(ddi::kPluginSectionPrefix + name, "validator", validator);
            }
            return true;
        });
        if (sourceRestarts_ != 0) {
            store.SetU64(ddi::kMain, "sourceRestarts",
                         store.GetU64(ddi::kMain, "sourceRestarts") + sourceRestarts_);
            sourceRestarts_ = 0;
        }
    } catch (const std::bad_alloc&) {
        return PYR_OUT_OF_MEMORY;
    }
    return PYR_OK;
}
