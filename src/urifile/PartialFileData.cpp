// The data side of PartialFile (UriFileData): the sparse data file, the block mask loaded into
// memory and written back in batches by the flusher, and the block bookkeeping behind writes,
// blocking reads, missing ranges, growth and discard.
#include "urifile/PartialFile.h"

#include <algorithm>
#include <new>
#include <system_error>

using KorvoOS::CAutoMutex;

namespace kvstore {

UriFileData::UriFileData() = default;

UriFileData::~UriFileData() {
    CloseData();
}

bool UriFileData::WriteMaskZeros(uint64_t from, uint64_t to) {
    // One static zero buffer serves every call. Clearing 100000 bytes writes 65536 and then 34464.
    static const uint8_t kZeros[65536] = {};
    for (uint64_t at = from; at < to;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(to - at, sizeof(kZeros)));
        // from and to are bitmap offsets, shifted here past the header.
        if (!WriteMaskAt(kMaskHeaderBytes + at, kZeros, piece))
            return false;
        at += piece;
    }
    return true;
}

bool UriFileData::WriteMaskAt(uint64_t offset, const void* bytes, size_t length) {
    // A zero length succeeds without taking the lock or touching the file.
    if (length == 0)
        return true;
    // Seek and write must stay paired. The flusher writes the mask without dataLock_ while
    // SetSizeLocked and Discard write it under dataLock_, so this lock alone keeps one caller's
    // seek from being used by another's write.
    std::lock_guard<std::mutex> hold(maskIoLock_);
    size_t n = length;
    return kvpm::FileUrlSeek(mask_, offset, kvpm::kFileUrlSeekFromStart) == 0 &&
           kvpm::FileUrlWrite(mask_, bytes, &n) == 0 && n == length;
}

// Callers hold dataLock_, which keeps the data handle's seek and write together.
bool UriFileData::WriteDataAt(uint64_t offset, const void* bytes, size_t length) {
    size_t n = length;
    return kvpm::FileUrlSeek(data_, offset, kvpm::kFileUrlSeekFromStart) == 0 &&
           kvpm::FileUrlWrite(data_, bytes, &n) == 0 && n == length;
}

bool UriFileData::ReadDataAt(uint64_t offset, void* bytes, size_t length) {
    size_t n = length;
    return kvpm::FileUrlSeek(data_, offset, kvpm::kFileUrlSeekFromStart) == 0 &&
           kvpm::FileUrlRead(data_, bytes, &n) == 0 && n == length;
}

// Only the header is written. Bitmap bytes of an older file stay on disk, which is why growth
// zeroes the new part of the bitmap.
UFResult UriFileData::InitialiseMask() {
    MaskHeader h;
    h.blockSize = kMaskDefaultBlockSize;
    h.totalSize = 0;
    uint8_t header[kMaskHeaderBytes];
    BuildMaskHeader(h, header);
    if (!WriteMaskAt(0, header, sizeof(header)))
        return UF_FAIL;
    blockSize_ = h.blockSize;
    totalSize_ = 0;
    presentAtOpen_ = 0;
    bitmap_.clear();
    return UF_OK;
}

bool UriFileData::LoadMask() {
    // Seeking to the end and telling gives the file's length for the header checks.
    if (kvpm::FileUrlSeek(mask_, 0, kvpm::kFileUrlSeekBackFromEnd) != 0)
        return false;
    uint64_t fileSize = 0;
    kvpm::FileUrlTell(mask_, &fileSize);
    uint8_t header[kMaskHeaderBytes];
    size_t n = sizeof(header);
    if (fileSize < kMaskHeaderBytes ||
        kvpm::FileUrlSeek(mask_, 0, kvpm::kFileUrlSeekFromStart) != 0 ||
        kvpm::FileUrlRead(mask_, header, &n) != 0 || n != sizeof(header))
        return false;
    MaskHeader h;
    if (!ParseMaskHeader(header, sizeof(header), fileSize, &h))
        return false;
    const uint64_t bytes = MaskBitmapBytes(h.totalSize, h.blockSize);
    // Refuses a bitmap too large to allocate. On failure the mask is reinitialised.
    if (bytes > SIZE_MAX / 2)
        return false;
    std::vector<uint8_t> bitmap(static_cast<size_t>(bytes));
    // Read in 1 MiB pieces.
    for (uint64_t at = 0; at < bytes;) {
        // The read continues from just after the header, where the header read left the position.
        size_t piece = static_cast<size_t>(std::min<uint64_t>(bytes - at, 1u << 20));
        size_t got = piece;
        if (kvpm::FileUrlRead(mask_, bitmap.data() + at, &got) != 0 || got != piece)
            return false;
        at += piece;
    }
    // Bits beyond the last block mean nothing; clear them, in the file too, so that a later growth
    // of the size does not take them for present blocks (growth only appends zero bytes).
    const uint64_t blocks = MaskBlockCount(h.totalSize, h.blockSize);
    // For 13 blocks, byte 1 holds blocks 8 to 12, and 0xFF00 >> 5 cast to a byte is 0xF8. That
    // keeps the five bits of those blocks and clears the three after them.
    if (blocks % 8 != 0) {
        uint8_t& last = bitmap[blocks / 8];
        const uint8_t clean = last & static_cast<uint8_t>(0xFF00u >> (blocks % 8));
        if (clean != last) {
            last = clean;
            if (!WriteMaskAt(kMaskHeaderBytes + blocks / 8, &last, 1))
                return false;
        }
    }
    blockSize_ = h.blockSize;
    totalSize_ = h.totalSize;
    // Counted only here. Later writes do not change presentAtOpen_.
    presentAtOpen_ = CountPresentBytes(bitmap.data(), h);
    bitmap_ = std::move(bitmap);
    return true;
}

UFResult UriFileData::OpenData(const char16_t* dataUrl, const char16_t* maskUrl) {
    // Called before taking dataLock_, because CloseData stops the flusher and runs a batch, and
    // both need dataLock_ free.
    CloseData();
    CAutoMutex hold(&dataLock_);
    if (!dataUrl || !maskUrl)
        return UF_INVALID_PARAM;
    try {
        // Kept for DataFileAge.
        dataUrl_ = dataUrl;
        const uint32_t flags = kvpm::kFileUrlRead | kvpm::kFileUrlWrite | kvpm::kFileUrlCreate;
        // The mask is opened only when the data file opened. Both handles draw their records from
        // pool_.
        data_ = kvpm::FileUrlOpen(dataUrl, flags | kvpm::kFileUrlSparse, &pool_);
        mask_ = data_ ? kvpm::FileUrlOpen(maskUrl, flags, &pool_) : nullptr;
        if (!data_ || !mask_) {
            CloseFiles();
            return UF_FAIL;
        }
        // Whether the size is final is not stored in the mask, so every open starts with it not
        // final.
        sizeFinal_ = false;
        // A mask that does not load is reinitialised. Open fails only when that also fails.
        if (!LoadMask() && InitialiseMask() != UF_OK) {
            CloseFiles();
            return UF_FAIL;
        }
    } catch (const std::bad_alloc&) {
        CloseFiles();
        return UF_NO_SPACE;
    }
    // An empty dirty range: any later min/max replaces both ends.
    dirtyLow_ = UINT64_MAX;
    dirtyHigh_ = 0;
    unsyncedBytes_ = 0;
    syncFailed_ = false;
    return UF_OK;
}

void UriFileData::CloseData() {
    // The flusher is stopped first, so no batch runs while the handles close. The last batch then
    // writes any pending bits before the files are closed.
    StopFlusher();
    SyncMask();
    CAutoMutex hold(&dataLock_);
    CloseFiles();
}

void UriFileData::CloseFiles() {
    kvpm::FileUrlClose(mask_);
    kvpm::FileUrlClose(data_);
    mask_ = data_ = nullptr;
    dataUrl_.clear();
    bitmap_.clear();
    // Releases the bitmap's memory, not only its contents.
    bitmap_.shrink_to_fit();
    totalSize_ = 0;
    presentAtOpen_ = 0;
    sizeFinal_ = false;
    blockSize_ = kMaskDefaultBlockSize;
}

UFResult UriFileData::SyncMask() {
    // Taken before dataLock_, the order every path keeps.
    std::lock_guard<std::mutex> batch(syncLock_);
    uint64_t low, high;
    {
        CAutoMutex hold(&dataLock_);
        if (!data_ || !mask_)
            return UF_FAIL;
        // Resets the byte count even when nothing is dirty, so the flusher is not woken again for
        // bytes already handled.
        unsyncedBytes_ = 0;
        if (dirtyLow_ >= dirtyHigh_)
            return UF_OK;
        low = dirtyLow_;
        high = dirtyHigh_;
        try {
            // The copy is taken under the lock. Bits set by writes after this point wait for the
            // next batch.
            syncBits_.assign(bitmap_.begin() + static_cast<std::ptrdiff_t>(low),
                             bitmap_.begin() + static_cast<std::ptrdiff_t>(high));
        } catch (const std::bad_alloc&) {
            return UF_NO_SPACE; // the bits stay dirty for the next batch
        }
        dirtyLow_ = UINT64_MAX;
        dirtyHigh_ = 0;
    }
    // Every bit in the copy was set after its bytes were written: they reach the device before
    // the bits do. The handles stay open: closing stops the flusher before it closes them.
    if (kvpm::FileUrlFlush(data_) == 0 &&
        WriteMaskAt(kMaskHeaderBytes + low, syncBits_.data(), syncBits_.size()))
        return UF_OK;
    // The range goes back into the dirty range so the next batch retries it. syncFailed_ then
    // makes each later Write report UF_FAIL until the next OpenData.
    CAutoMutex hold(&dataLock_);
    dirtyLow_ = std::min(dirtyLow_, low);
    dirtyHigh_ = std::max(dirtyHigh_, high);
    syncFailed_ = true;
    return UF_FAIL;
}

void UriFileData::FlusherMain(const KorvoOS::StopFlag* stop, void* user, uintptr_t) {
    auto* self = static_cast<UriFileData*>(user);
    while (!*stop) {
        // A timeout and a wake both lead to a batch, so written bits wait at most about
        // kMaskSyncMs.
        self->flushWake_.Wait(static_cast<int32_t>(kMaskSyncMs));
        // Rechecked after waking, so a wake from StopFlusher ends the loop without another batch.
        if (*stop)
            break;
        self->SyncMask();
    }
}

void UriFileData::StopFlusher() {
    bool started;
    {
        CAutoMutex hold(&dataLock_);
        // Read and cleared under dataLock_. The thread is then stopped outside that lock, because
        // its SyncMask takes dataLock_.
        started = flusherStarted_;
        flusherStarted_ = false;
    }
    if (!started)
        return;
    flusher_.Stop(true);
    flushWake_.Set();
    flusher_.Stop();
}

UFResult UriFileData::Sizes(uint64_t* present, uint64_t* total) {
    CAutoMutex hold(&dataLock_);
    if (!data_)
        return UF_FAIL;
    // presentAtOpen_ is the count at open, not a live count.
    if (present)
        *present = presentAtOpen_;
    if (total)
        *total = totalSize_;
    return UF_OK;
}

UFResult UriFileData::BlockSize(uint16_t* blockSize) {
    CAutoMutex hold(&dataLock_);
    if (!data_ || !mask_ || !blockSize)
        return UF_FAIL;
    *blockSize = blockSize_;
    return UF_OK;
}

bool UriFileData::SizeFinal() {
    CAutoMutex hold(&dataLock_);
    return sizeFinal_;
}

UFResult UriFileData::SetSizeLocked(uint64_t size) {
    if (!data_ || !mask_)
        return UF_FAIL;
    // An equal size succeeds even when it is not a multiple of the block size.
    if (size == totalSize_)
        return UF_OK;
    // With block size 128 and size 300, block 2 may already be marked present for only bytes 256
    // to 299. Growing to 512 would make that bit claim bytes 300 to 383, which were never written,
    // so growth is refused.
    if (totalSize_ % blockSize_ != 0 || size < totalSize_)
        return UF_FAIL;
    const uint64_t oldBytes = MaskBitmapBytes(totalSize_, blockSize_);
    const uint64_t newBytes = MaskBitmapBytes(size, blockSize_);
    if (newBytes > SIZE_MAX / 2)
        return UF_FAIL;
    try {
        // The new bytes in memory start as zeros.
        bitmap_.resize(static_cast<size_t>(newBytes), 0);
    } catch (const std::bad_alloc&) {
        return UF_NO_SPACE;
    }
    // The new part of the bitmap is written as zeros: a mask reinitialised over an older, longer
    // file may still hold stale bits there. The last old byte is left alone: its bits beyond the
    // old block count are clear in the file (cleared at load, and never set since), and its
    // other bits are the batches' to write.
    if (!WriteMaskZeros(oldBytes, newBytes))
        return UF_FAIL;
    uint8_t number[8];
    PutU64(number, size);
    // The header's size is written after the zeros, so a header never counts bitmap bytes that
    // were not cleared.
    if (!WriteMaskAt(kMaskTotalSizeOffset, number, sizeof(number)))
        return UF_FAIL;
    totalSize_ = size;
    return UF_OK;
}

UFResult UriFileData::SetSize(uint64_t size) {
    CAutoMutex hold(&dataLock_);
    return SetSizeLocked(size);
}

UFResult UriFileData::MarkSizeFinal(uint64_t size) {
    UFResult r;
    {
        CAutoMutex hold(&dataLock_);
        // Set before the growth, so even a failed growth leaves the size final. Readers woken here
        // then return UF_END_OF_FILE for ranges past it.
        sizeFinal_ = true;
        dataArrived_.Set();
        r = SetSizeLocked(size);
    }
    dataArrived_.Set();
    // The batch runs on the caller's thread, so the claimed bits are on disk when this returns
    // successfully.
    return r == UF_OK ? SyncMask() : r;
}

bool UriFileData::MissingIn(uint64_t offset, uint64_t end) const {
    // Block size 128, offset 200, end 300: first is 1 and last is 3, covering blocks 1 and 2.
    const uint64_t first = offset / blockSize_;
    const uint64_t last = end / blockSize_ + (end % blockSize_ != 0 ? 1 : 0);
    // FindBlock returns last when no clear bit lies in [first, last).
    return FindBlock(bitmap_.data(), first, last, false) != last;
}

UFResult UriFileData::Write(uint64_t offset, const void* bytes, uint64_t length) {
    UFResult r = UF_FAIL;
    {
        CAutoMutex hold(&dataLock_);
        const uint64_t end = offset + length;
        if (!data_ || !mask_ || (!bytes && length != 0) || end < offset ||
            offset % blockSize_ != 0) {
            r = UF_FAIL;
        } else if (end < totalSize_ && end % blockSize_ != 0) {
            r = UF_FAIL;
        } else if (sizeFinal_ && end > totalSize_) {
            r = UF_FAIL; // nothing lies beyond a final size
        } else if (end > totalSize_ && (r = SetSizeLocked(end)) != UF_OK) {
            // refused growth
        } else if (length > SIZE_MAX || !WriteDataAt(offset, bytes, static_cast<size_t>(length))) {
            r = UF_FAIL;
        } else {
            // Whole blocks, and the final partial block when the write reaches the size.
            const uint64_t first = offset / blockSize_;
            uint64_t last = end / blockSize_;
            if (end == totalSize_ && end % blockSize_ != 0)
                ++last;
            for (uint64_t b = first; b < last; ++b)
                SetBit(bitmap_.data(), b);
            if (first < last) {
                // Converts blocks to bitmap bytes. Blocks 0 to 2 give bytes [0, 1).
                dirtyLow_ = std::min(dirtyLow_, first / 8);
                dirtyHigh_ = std::max(dirtyHigh_, (last - 1) / 8 + 1);
            }
            unsyncedBytes_ += length;
            // These bytes were written, but an earlier failed batch is still reported.
            r = syncFailed_ ? UF_FAIL : UF_OK;
            // The bits go to the mask with a batch of the flusher, off this thread: flushing the
            // data file waits for the device.
            if (!flusherStarted_) {
                try {
                    // Started by the first successful write only.
                    flusher_.Start(&UriFileData::FlusherMain, this);
                    flusherStarted_ = true;
                } catch (const std::system_error&) {
                    // No thread: the bits reach the mask at markSizeFinal and close.
                }
            }
            // Wakes the flusher early after 32 MiB, instead of waiting out its interval.
            if (unsyncedBytes_ >= kMaskSyncBytes)
                flushWake_.Set();
        }
        // Set on every call, so waiting readers recheck.
        dataArrived_.Set();
    }
    return r;
}

UFResult UriFileData::Read(uint64_t offset, void* buffer, uint64_t length, bool block) {
    // A zero length succeeds without checking the handles or the abort mark.
    if (length == 0)
        return UF_OK;
    if (!buffer)
        return UF_INVALID_PARAM;
    const uint64_t end = offset + length;
    // ReadDataAt takes a size_t length.
    if (end < offset || length > SIZE_MAX)
        return UF_FAIL;
    dataLock_.Lock();
    for (;;) {
        if (aborted_) {
            dataLock_.Unlock();
            return UF_WOULD_BLOCK;
        }
        if (!data_) {
            dataLock_.Unlock();
            return UF_FAIL;
        }
        if (sizeFinal_ && end > totalSize_) {
            dataLock_.Unlock();
            return UF_END_OF_FILE;
        }
        // The whole range must be inside the size and present. A partly present range is not
        // returned.
        if (end <= totalSize_ && !MissingIn(offset, end)) {
            const bool ok = ReadDataAt(offset, buffer, static_cast<size_t>(length));
            dataLock_.Unlock();
            return ok ? UF_OK : UF_FAIL;
        }
        if (!block) {
            dataLock_.Unlock();
            return UF_PENDING;
        }
        // Reset before the abort check: an abort after the check signals after this reset.
        dataArrived_.Reset();
        if (aborted_) {
            // Set again, so other waiting readers also wake and see the abort.
            dataArrived_.Set();
            dataLock_.Unlock();
            return UF_WOULD_BLOCK;
        }
        // The lock is dropped while waiting. Write, MarkSizeFinal, Discard and AbortData all set
        // dataArrived_.
        dataLock_.Unlock();
        dataArrived_.Wait(-1);
        dataLock_.Lock();
    }
}

UFResult UriFileData::FindMissing(uint64_t* offset, uint64_t* length) {
    if (!offset || !length)
        return UF_INVALID_PARAM;
    CAutoMutex hold(&dataLock_);
    if (!data_)
        return UF_FAIL;
    // At or past the size, both values are returned as given.
    if (*offset >= totalSize_)
        return UF_OK;
    uint64_t end = *offset + *length;
    // Clamped to the size, including when offset + length wraps.
    if (end < *offset || end > totalSize_)
        end = totalSize_;
    const uint64_t blocks = MaskBlockCount(totalSize_, blockSize_);
    const uint64_t first = *offset / blockSize_;
    const uint64_t last = std::min(blocks, end / blockSize_ + (end % blockSize_ != 0 ? 1 : 0));
    const uint64_t missing = FindBlock(bitmap_.data(), first, last, false);
    if (missing == last) {
        *offset = end;
        *length = 0;
        return UF_OK;
    }
    const uint64_t runEnd = FindBlock(bitmap_.data(), missing, last, true);
    // Size 1000, block 128, block 0 present, blocks 1 and 2 missing, block 3 present; offset 200,
    // length 300. end is 500 and last is 4; missing is 1 and runEnd is 3. The result is offset
    // 200, length min(500, 384) − 200 = 184.
    const uint64_t start = std::max(*offset, missing * blockSize_);
    *offset = start;
    *length = std::min(end, runEnd * blockSize_) - start;
    return UF_OK;
}

UFResult UriFileData::Discard() {
    std::lock_guard<std::mutex> batch(syncLock_); // no batch writes old bits after this
    {
        CAutoMutex hold(&dataLock_);
        if (!data_ || !mask_)
            return UF_FAIL;
        MaskHeader h;
        h.blockSize = blockSize_;
        h.totalSize = 0;
        uint8_t header[kMaskHeaderBytes];
        BuildMaskHeader(h, header);
        // The whole old bitmap is zeroed and the mask flushed before memory changes, so a failure
        // leaves memory as it was.
        if (!WriteMaskAt(0, header, sizeof(header)) ||
            !WriteMaskZeros(0, MaskBitmapBytes(totalSize_, blockSize_)) ||
            kvpm::FileUrlFlush(mask_) != 0)
            return UF_FAIL;
        bitmap_.clear();
        totalSize_ = 0;
        sizeFinal_ = false;
        presentAtOpen_ = 0;
        // Pending bits are dropped. No batch is running, because syncLock_ is held.
        dirtyLow_ = UINT64_MAX;
        dirtyHigh_ = 0;
        unsyncedBytes_ = 0;
    }
    // Readers recheck against size 0.
    dataArrived_.Set();
    return UF_OK;
}

void UriFileData::AbortData() {
    CAutoMutex hold(&abortLock_);
    aborted_ = true;
    // Set after the mark, so a woken read sees aborted_.
    dataArrived_.Set();
}

void UriFileData::ClearAbortData() {
    CAutoMutex hold(&abortLock_);
    aborted_ = false;
}

bool UriFileData::Aborted() {
    return aborted_;
}

UFResult UriFileData::DataFileAge(uint64_t* seconds) {
    if (!seconds)
        return UF_INVALID_PARAM;
    std::u16string url;
    {
        CAutoMutex hold(&dataLock_);
        if (!data_)
            return UF_FAIL;
        try {
            // Copied under the lock; the stat runs outside it.
            url = dataUrl_;
        } catch (const std::bad_alloc&) {
            return UF_NO_SPACE;
        }
    }
    kvpm::FileUrlStatus status;
    if (kvpm::FileUrlStat(url.c_str(), &status) != 0)
        return UF_FAIL;
    *seconds = status.ageSeconds < 0 ? 0 : static_cast<uint64_t>(status.ageSeconds);
    return UF_OK;
}

} // namespace kvstore
