// The job's side of the plug-in interface: the callbacks a plug-in host makes while it fetches
// (readiness, claimed and released ranges, the next range to fetch, chunk reads and writes, the
// total size and errors). Each takes the job's block lock as the job's other members do; chunk
// bytes are written under payloadLock_ alone (shared), before the bits that claim them.
#include "engine/descriptors/FileNaming.h"
#include "engine/job/PYRServiceFileDDI.h"
#include "os/FileUrl.h"
#include "os/KorvoTime.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

PYRPluginResult PYRServiceFileDDI::OnReady(PYRPluginHost* host) {
    if (status_.load() != PYR_OK) {
        JobEvents::Notify();
        return PYR_PLUGIN_OK;
    }
    {
        BlockLock lock(this);
        UpdateBlock(host);
    }
    JobEvents::Notify(); // a plug-in more is ready: the download may open now
    return PYR_PLUGIN_OK;
}

PYRPluginResult PYRServiceFileDDI::OnSeekableChanged(PYRPluginHost* host, uint32_t) {
    return OnReady(host);
}

PYRPluginResult PYRServiceFileDDI::OnClaimRange(PYRPluginHost*, uint64_t first, uint64_t count) {
    return MarkRequested(first, count, true);
}

PYRPluginResult PYRServiceFileDDI::OnReleaseRange(PYRPluginHost*, uint64_t first, uint64_t count) {
    return MarkRequested(first, count, false);
}

// Sets or clears the requested bits of chunks first .. first + count - 1 (those in the download).
PYRPluginResult PYRServiceFileDDI::MarkRequested(uint64_t first, uint64_t count, bool requested) {
    const PYRResult status = status_.load();
    if (status != PYR_OK) {
        return status;
    }
    BlockLock lock(this);
    for (uint64_t k = 0; k < count && first + k >= first && ChunkInDownload(first + k); ++k) {
        if (requested) {
            ChunkLayout::SetBit(requested_.data(), first + k);
        } else {
            ChunkLayout::ClearBit(requested_.data(), first + k);
        }
    }
    return PYR_PLUGIN_OK;
}

PYRPluginResult PYRServiceFileDDI::OnNextRange(PYRPluginHost* host, uint64_t* first,
                                               uint64_t* count, uint64_t rangeMin,
                                               uint64_t rangeMax, uint64_t wanted,
                                               uint64_t alignment) {
    return ChooseRange(host, first, count, RangeRequest{rangeMin, rangeMax, wanted, alignment},
                       false);
}

PYRPluginResult PYRServiceFileDDI::OnNextWantedRange(PYRPluginHost* host, uint64_t* first,
                                                     uint64_t* count, uint64_t rangeMin,
                                                     uint64_t rangeMax, uint64_t wanted) {
    return ChooseRange(host, first, count, RangeRequest{rangeMin, rangeMax, wanted, 1}, true);
}

PYRPluginResult PYRServiceFileDDI::ChooseRange(PYRPluginHost* host, uint64_t* first,
                                               uint64_t* count, const RangeRequest& request,
                                               bool wantsOnly) {
    const PYRResult status = status_.load();
    if (status != PYR_OK) {
        return status;
    }
    if (first == nullptr || count == nullptr) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    BlockLock lock(this);
    if (validBytes_ == layout_.totalSize) {
        return PYR_PLUGIN_FAIL;
    }
    if (host != nullptr && host->IsSeekable() && (block_.Flags() & kResumeFlagCanSeek) == 0) {
        UpdateBlock(host); // a plug-in not yet in the list asks before its seekability was seen
    }
    if ((block_.Flags() & kResumeFlagCanSeek) == 0) {
        if (wantsOnly) {
            return PYR_PLUGIN_FAIL;
        }
        const PYRPluginResult r = NextRangeSequential(layout_, block_.Bitmap(), &cursor_,
                                                      request.wanted, first, count);
        // Marked as handed out, as a random-access run is: once the plug-in has found that its
        // source takes ranges (a resumed download's first connection), its other connections
        // are not handed these chunks again.
        for (uint64_t i = *first; r == PYR_PLUGIN_OK && i < *first + *count; ++i) {
            ChunkLayout::SetBit(requested_.data(), i);
        }
        return r;
    }
    // Every waiting reader's chunk, longest waiting first, besides the one shared word.
    uint64_t wants[kResumeWantSlots];
    const std::span<const uint64_t> live(wants, LiveWants(wants));
    if (wantsOnly) {
        return NextRangeWanted(layout_, block_.Bitmap(), requested_.data(), live, &cursor_, request,
                               first, count);
    }
    return NextRangeRandom(layout_, block_.Bitmap(), requested_.data(), block_.RequestedChunk(),
                           live, &cursor_, request, first, count);
}

uint32_t* PYRServiceFileDDI::WantWord() {
    std::lock_guard<std::recursive_mutex> data(dataLock_);
    return status_.load() == PYR_OK && block_.Valid() ? block_.WantWord() : nullptr;
}

uint32_t PYRServiceFileDDI::OnWantSeen(PYRPluginHost*) {
    const uint32_t* word = WantWord();
    return word != nullptr ? KorvoOS::WakeWordLoad(word) : 0;
}

void PYRServiceFileDDI::OnWaitForWant(PYRPluginHost*, uint32_t seen, uint32_t timeoutMs) {
    if (const uint32_t* word = WantWord(); word != nullptr) {
        KorvoOS::WakeWordWait(word, seen, timeoutMs);
    } else {
        KorvoOS::SleepMs(std::min<uint32_t>(timeoutMs, 10)); // not open (yet): look again soon
    }
}

void PYRServiceFileDDI::OnWakeWantWaiters(PYRPluginHost*) {
    // Also while the job closes (its status no longer open): the close stops the plug-ins before
    // it unmaps the block, and a plug-in that stops wakes its own waiting thread this way.
    std::lock_guard<std::recursive_mutex> data(dataLock_);
    if (block_.Valid()) {
        KorvoOS::WakeWordBump(block_.WantWord());
    }
}

size_t PYRServiceFileDDI::LiveWants(uint64_t* out) const {
    return block_.CollectWants(layout_.ChunkCount(), KorvoOS::GetTickCount(), out);
}

bool PYRServiceFileDDI::OnChunkWanted(PYRPluginHost* host, uint64_t chunk) {
    return OnChunkInReaderWindow(host, chunk, 1); // a window of one chunk: the want itself
}

bool PYRServiceFileDDI::OnChunkInReaderWindow(PYRPluginHost*, uint64_t chunk,
                                              uint64_t windowChunks) {
    std::lock_guard<std::recursive_mutex> data(dataLock_);
    if (status_.load() != PYR_OK || !block_.Valid()) {
        return false;
    }
    uint64_t wants[kResumeWantSlots];
    const size_t n = LiveWants(wants);
    // A want whose chunk has just come still counts: its reader reads on from there.
    return std::any_of(wants, wants + n,
                       [&](uint64_t want) { return want <= chunk && chunk - want < windowChunks; });
}

bool PYRServiceFileDDI::OnReaderWindowFarOpen(PYRPluginHost*, uint64_t near, uint64_t farChunks,
                                              uint64_t windowChunks) {
    if (status_.load() != PYR_OK) {
        return false;
    }
    BlockLock lock(this);
    if (!block_.Valid()) {
        return false;
    }
    uint64_t wants[kResumeWantSlots];
    const uint64_t chunks = layout_.ChunkCount();
    const size_t n = LiveWants(wants);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t want = wants[i];
        if ((want > near ? want - near : near - want) <= farChunks) {
            continue;
        }
        const uint64_t end = want + std::min(windowChunks, chunks - want);
        for (uint64_t c = want; c < end; ++c) {
            if (!ChunkLayout::BitSet(block_.Bitmap(), c) &&
                !ChunkLayout::BitSet(requested_.data(), c)) {
                return true;
            }
        }
    }
    return false;
}

PYRPluginResult PYRServiceFileDDI::OnReadChunks(PYRPluginHost*, uint64_t first, uint64_t count,
                                                void* buffer) {
    const PYRResult status = status_.load();
    if (status != PYR_OK) {
        return status;
    }
    if (buffer == nullptr) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    BlockLock lock(this);
    for (uint64_t k = 0; k < count; ++k) {
        const uint64_t i = first + k;
        if (i < first || !ChunkInDownload(i) || !ChunkLayout::BitSet(block_.Bitmap(), i)) {
            return PYR_PLUGIN_CHUNK_NOT_VALID;
        }
    }
    UrlFile completed;
    UrlFile* file = &descriptor_.Payload();
    if (!file->IsOpen()) {
        if (!completed.Open(outFilename_, kvpm::kFileUrlRead)) {
            return PYR_PLUGIN_FAIL;
        }
        file = &completed;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t k = 0; k < count; ++k) {
        const uint64_t i = first + k;
        if (!file->SeekTo(layout_.ChunkBegin(i)) ||
            !file->ReadAll(out + k * layout_.chunkSize,
                           static_cast<size_t>(layout_.ChunkLength(i)))) {
            return PYR_PLUGIN_FAIL;
        }
    }
    return PYR_PLUGIN_OK;
}

PYRPluginResult PYRServiceFileDDI::OnWriteChunks(PYRPluginHost* host, uint64_t first,
                                                 uint64_t count, const void* buffer) {
    bool whole = false;
    const PYRPluginResult result = WriteChunks(host, first, count, buffer, &whole);
    if (whole) {
        Complete(); // with no lock of the job held: commands never wait for the disk
    }
    return result;
}

// The bytes go into the payload with no lock but payloadLock_ shared: readers in other processes
// check the bitmap under the block's named mutex, and a reader never reads a chunk whose bit is not
// set, so they need not wait for the disk, and the connections write side by side. What to write,
// and the generation and epoch it belongs to, are decided under dataLock_; payloadLock_ keeps the
// payload open while it is written (every close takes it exclusive, or comes after the plug-ins
// stopped), and a drop or a changed source waits for the writes in flight before it bumps
// writeEpoch_, so no byte of before lands after it. The bits are set afterwards under both block
// locks, and only when nothing changed in between that makes the written bytes another payload's
// or another version's: a close or restart (generation_), dropped chunks or a changed source
// (writeEpoch_). Then the bytes stay unclaimed and the chunks are handed out again.
PYRPluginResult PYRServiceFileDDI::WriteChunks(PYRPluginHost*, uint64_t first, uint64_t count,
                                               const void* buffer, bool* whole) {
    const PYRResult status = status_.load();
    if (status != PYR_OK) {
        return status;
    }
    if (buffer == nullptr) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint64_t reached = 0; // chunks first .. first + reached - 1 were written or already held
    uint64_t stored = 0;
    uint64_t generation = 0, epoch = 0;
    PYRPluginResult result = PYR_PLUGIN_OK;
    {
        std::shared_lock<std::shared_mutex> writing;
        const UrlFile& payload = descriptor_.Payload();
        // Runs of chunks to write, each one positioned write: [chunk, chunk + chunks).
        struct Span {
            uint64_t chunk, chunks, offset, length;
        };
        thread_local std::vector<Span> spans;
        spans.clear();
        uint64_t chunkSize = 0;
        {
            std::lock_guard<std::recursive_mutex> data(dataLock_);
            if (status_.load() != PYR_OK) {
                return status_.load();
            }
            if (validBytes_ == layout_.totalSize) {
                return PYR_PLUGIN_OK;
            }
            generation = generation_.load();
            epoch = writeEpoch_;
            chunkSize = layout_.chunkSize;
            for (; reached < count; ++reached) {
                const uint64_t i = first + reached;
                if (i < first || !ChunkInDownload(i)) {
                    break;
                }
                if (ChunkLayout::BitSet(block_.Bitmap(), i) ||
                    (completion_.load() != kCompletionNone && i == completingChunk_)) {
                    continue;
                }
                const uint64_t length = layout_.ChunkLength(i);
                if (!spans.empty() && spans.back().chunk + spans.back().chunks == i) {
                    ++spans.back().chunks;
                    spans.back().length += length;
                    continue;
                }
                try {
                    spans.push_back(Span{i, 1, layout_.ChunkBegin(i), length});
                } catch (const std::bad_alloc&) {
                    result = PYR_PLUGIN_OUT_OF_MEMORY;
                    break; // the chunks before it are written and claimed
                }
            }
            if (!payload.IsOpen()) {
                if (!spans.empty()) {
                    result = PYR_PLUGIN_FAIL;
                    reached = spans.front().chunk - first;
                    spans.clear();
                }
            } else if (!spans.empty()) {
                writing = std::shared_lock<std::shared_mutex>(payloadLock_);
            }
        }
        for (const Span& span : spans) {
            if (!payload.WriteAt(span.offset, in + (span.chunk - first) * chunkSize,
                                 static_cast<size_t>(span.length))) {
                result = PYR_PLUGIN_FAIL;
                reached = span.chunk - first; // the chunks before it were written
                break;
            }
            stored += span.length;
        }
        // The disk writes while the download goes on: completion (and every save) flushes the
        // payload, and would otherwise wait for every byte of it at the end. A hint only.
        if (stored != 0) {
            payload.StartWriteback(spans.front().offset, spans.back().offset + spans.back().length -
                                                             spans.front().offset);
        }
    }
    std::optional<BlockLock> lock(std::in_place, this);
    if (status_.load() != PYR_OK || generation != generation_.load()) {
        return status_.load() != PYR_OK ? status_.load() : PYR_PLUGIN_OK;
    }
    if (epoch != writeEpoch_) {
        // Dropped or another version meanwhile: these bytes may be overwritten or stale. Nothing
        // claims them; the chunks are fetched again.
        for (uint64_t k = 0; k < reached; ++k) {
            if (ChunkInDownload(first + k) && !ChunkLayout::BitSet(block_.Bitmap(), first + k)) {
                ChunkLayout::ClearBit(requested_.data(), first + k);
            }
        }
        UpdateBlock();
        return result;
    }
    if (validBytes_ == layout_.totalSize) {
        return PYR_PLUGIN_OK;
    }
    for (uint64_t k = 0; k < reached; ++k) {
        const uint64_t i = first + k;
        if (ChunkLayout::BitSet(block_.Bitmap(), i) ||
            (completion_.load() != kCompletionNone && i == completingChunk_)) {
            continue; // held already, or set by another writer of the same chunk meanwhile
        }
        if (validBytes_ + CountedLength(i) == layout_.totalSize &&
            completion_.load() == kCompletionNone) {
            // The chunk that completes the download: its bit is set by the completion, with the
            // rename, so a reader that can read every byte finds the output in place.
            completingChunk_ = i;
            completion_.store(kCompletionPending);
            *whole = true;
            continue;
        }
        ChunkLayout::SetBit(block_.Bitmap(), i);
        validBytes_ += CountedLength(i);
        ++validChunks_;
    }
    const uint64_t now = ticks_.Now();
    block_.SetLastActivity(KorvoOS::GetTickCount());
    rateWindow_.Add(now, stored);
    UpdateBlock(nullptr, false);
    *whole = *whole || MarkComplete();
    // Readers are woken once the mutex is free: the first thing a woken reader does is take it.
    // The block stays mapped meanwhile (it goes only after every plug-in thread stopped).
    lock.reset();
    block_.WakeReaders();
    return result;
}

PYRPluginResult PYRServiceFileDDI::OnSetTotalSize(PYRPluginHost* host, uint64_t totalSize) {
    if (status_.load() != PYR_OK) {
        totalSize_.store(totalSize);
        wake_.Set();
        return PYR_PLUGIN_OK;
    }
    uint64_t published = 0;
    {
        BlockLock lock(this);
        published = layout_.totalSize;
        if (totalSize == published) {
            UpdateBlock();
            return PYR_PLUGIN_OK;
        }
    }
    // The block's layout is fixed by the size it was published with: a plug-in that changes its
    // mind has failed.
    OnPluginError(host, PYR_PLUGIN_FAIL);
    return PYR_PLUGIN_FAIL;
}

// A source whose version changed since the valid chunks were fetched: they belong to another
// version, so every chunk is dropped and fetched again from the first. The bitmap and the version
// change under one lock, which a save's snapshot also takes, so a saved descriptor never pairs the
// new version with chunks of the old one. Every chunk is handed out again, those fetched before
// included (their requested marks go with the bitmap), and the block takes a new shared
// timestamp: readers attached before hold bytes of the old version, and from their next
// operation on answer PYR_INVALID_FILE_HANDLE instead of going on with the new one.
PYRPluginResult PYRServiceFileDDI::OnSourceVersion(PYRPluginHost* host,
                                                   const std::string& validator, bool changed) {
    const PYRResult status = status_.load();
    if (host == nullptr) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    if (status != PYR_OK && status != PYR_WOULD_BLOCK) {
        return status;
    }
    BlockLock lock(this);
    if (changed && validBytes_ != preloadCounted_) {
        if (status != PYR_OK) {
            return PYR_PLUGIN_FAIL; // the bitmap is not loaded yet: nothing can be dropped now
        }
        if (validBytes_ == layout_.totalSize) {
            return PYR_PLUGIN_FAIL; // complete: the finished file stays as it is
        }
        if (completion_.load() != kCompletionNone) {
            // Every byte is in, the last chunk on its way to the disk: the download finishes
            // as the version it was fetched from, which stays the accepted one.
            return PYR_PLUGIN_OK;
        }
        // Bytes of the old version still being written land before anything of the new one.
        const std::unique_lock<std::shared_mutex> writes = StopPayloadWrites();
        std::fill(block_.Bitmap(), block_.Bitmap() + layout_.BitmapBytes(), uint8_t{0});
        std::fill(requested_.begin(), requested_.end(), uint8_t{0});
        validBytes_ = preloadCounted_;
        validChunks_ = 0;
        cursor_ = SchedulerCursor{};
        ++sourceRestarts_;
        ++writeEpoch_; // bytes written for the old version are claimed by no bit
        sharedTimestamp_ = std::max(ticks_.Now(), sharedTimestamp_ + 1);
        UpdateBlock(host); // writes the new timestamp and wakes the waiting readers
    }
    host->SetSourceVersion(validator);
    return PYR_PLUGIN_OK;
}

// Held chunks the plug-in found bad become missing again. Their bits leave the shared bitmap and
// then the ".ddr" (written and flushed here, under the lock every chunk write takes), so when new
// bytes go into those chunks no record on disk claims them until a save that follows the writes.
PYRPluginResult PYRServiceFileDDI::OnDropChunks(PYRPluginHost*, uint64_t first, uint64_t count) {
    const PYRResult status = status_.load();
    if (status != PYR_OK) {
        return status;
    }
    // diskLock_ first, as a save takes it: a save's ".ddr" write never lands after this one with
    // the dropped chunks still claimed.
    std::lock_guard<std::mutex> disk(diskLock_);
    BlockLock lock(this);
    if (first > layout_.ChunkCount() || count > layout_.ChunkCount() - first) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    if (validBytes_ == layout_.totalSize) {
        return PYR_PLUGIN_FAIL; // complete: the finished file stays as it is
    }
    // The bits leave the shared bitmap and the ".ddr" together: when the ".ddr" cannot be
    // written, nothing changes and the chunks stay held.
    std::vector<uint64_t> dropped;
    try {
        for (uint64_t i = first; i < first + count; ++i) {
            if (ChunkLayout::BitSet(block_.Bitmap(), i)) {
                dropped.push_back(i);
            }
        }
    } catch (const std::bad_alloc&) {
        return PYR_PLUGIN_OUT_OF_MEMORY;
    }
    if (dropped.empty()) {
        return PYR_PLUGIN_OK;
    }
    for (const uint64_t i : dropped) {
        ChunkLayout::ClearBit(block_.Bitmap(), i);
    }
    if (!ddrFile_.IsOpen() || !ddrFile_.SeekTo(0) ||
        !ddrFile_.WriteAll(block_.Bitmap(), static_cast<size_t>(layout_.BitmapBytes())) ||
        kvpm::FileUrlFlush(ddrFile_.Handle()) != 0) {
        for (const uint64_t i : dropped) {
            ChunkLayout::SetBit(block_.Bitmap(), i);
        }
        return PYR_PLUGIN_FAIL;
    }
    {
        const std::unique_lock<std::shared_mutex> writes = StopPayloadWrites();
        ++writeEpoch_; // a write racing the drop claims nothing: its bytes may be the dropped ones
    }
    for (const uint64_t i : dropped) {
        validBytes_ -= CountedLength(i);
        --validChunks_;
        ChunkLayout::ClearBit(requested_.data(),
                              i); // handed out once, delivered: hand it out again
    }
    cursor_ = SchedulerCursor{};
    UpdateBlock();
    return PYR_PLUGIN_OK;
}

PYRPluginResult PYRServiceFileDDI::OnPluginError(PYRPluginHost*, int32_t code) {
    pluginError_.store(code);
    if (code != 0) {
        {
            BlockLock lock(this);
            if (validBytes_ == 0 && descriptor_.Payload().IsOpen()) {
                const std::unique_lock<std::shared_mutex> writes = StopPayloadWrites();
                descriptor_.Payload().Close();
                DeleteNamedFile(ddpFilename_);
            }
            SetStatus(PYR_FAIL);
            // Readers still holding the job learn of the failure from the block, before anything
            // closes it; otherwise they would wait for chunks nobody writes.
            if (block_.Valid()) {
                block_.SetJobStatus(PYR_FAIL);
                block_.WakeReaders();
            }
        }
        wake_.Set();
        return PYR_PLUGIN_OK;
    }
    if (status_.load() == PYR_OK) {
        BlockLock lock(this);
        UpdateBlock();
    }
    return PYR_PLUGIN_OK;
}
