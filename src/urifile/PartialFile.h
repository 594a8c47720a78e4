// PartialFile: a resource that arrives in pieces, out of order, across program runs, kept in three
// files named by "file:" URLs (formats in PartialFileFormat.h):
//   - the data file (".ddat"): the bytes at their own offsets, sparse (never-written ranges are holes);
//   - the mask file (".dmsk"): one bit per block telling which blocks are present;
//   - the info file (".dnfo"): typed key/value records about the download (keys: UriFileInfo.h).
//
// Two sides: UriFileInfo (the records) and UriFileData (data and mask). Every operation returns a
// URI-file result code.
//
// Crash safety: the mask never claims a block whose bytes are not in the data file.
//   - A block's bit is set (in memory, then on disk) only after its bytes were written to the data
//     file, so a process killed at any instant leaves at most written-but-unclaimed bytes.
//   - Bits reach the mask file in batches, each after the data file was flushed to the device, so
//     a power loss cannot claim bytes still in the page cache either. A batch is a copy of the
//     bitmap bytes changed since the last one, taken under the data lock; only then is the data
//     file flushed and the copy written to the mask, so every bit in it claims bytes written
//     before the flush began. Batches are made by a flusher thread of the store (started by the
//     first write; every kMaskSyncBytes of data, or kMaskSyncMs after a write), and by
//     markSizeFinal and close on the caller's thread; writes never wait for the device. At most
//     the work of the batch in progress and of the one after it is lost.
//   - The mask file never holds a set bit at or beyond the block count of the size in memory
//     (stale bits of the last byte are cleared in the file at open), so growing the size only
//     appends zero bytes to it and never rewrites a bitmap byte that a batch writes.
//   - The info file is replaced as a whole (temporary file, flush, rename): a crash leaves the old
//     or the new records, never a mix.
//
// Locks: the info side and the data side each serialise their operations with their own mutex.
// A blocking read releases the data mutex while it waits for data-arrived; writers and abort
// signal that event. The abort mark has its own mutex, so abort never waits for a read. Batches
// are serialised by a sync mutex taken before (never while holding) the data mutex; writes to
// the mask file go through a mutex of their own.
#pragma once

#include "http/UriFileResult.h"
#include "os/FileUrl.h"
#include "os/KorvoEvent.h"
#include "os/KorvoMutex.h"
#include "os/KorvoThread.h"
#include "os/MemoryPool.h"
#include "urifile/PartialFileFormat.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kvstore {

// A fixed region handed out by bumping a cursor; the region is reused once everything taken from
// it was given back. Holds the file-URL handles' records, so opening allocates nothing else.
class FixedPool final : public kvpm::IMemoryPool {
public:
    FixedPool(void* region, size_t bytes) : base_(static_cast<unsigned char*>(region)), capacity_(bytes) {}
    void* Allocate(size_t bytes) override;
    void Free(void* block) override;

private:
    unsigned char* base_;
    size_t capacity_;
    size_t used_ = 0;
    size_t live_ = 0; // blocks handed out and not given back
};

// The info side: records kept in memory, the file replaced as a whole on every change.
class UriFileInfo {
public:
    UriFileInfo();
    virtual ~UriFileInfo();

    // Opens (creating when missing) the info file named by `infoUrl`. A missing or wrong header, or
    // records that do not read (more than 256 claimed, a value over 100,000 bytes, a record cut
    // short), leave the file rewritten empty. UF_FAIL when the file cannot be read or written.
    UFResult OpenInfo(const char16_t* infoUrl);
    void CloseInfo();

    // An 8-byte big-endian number. getNumber: UF_NOT_FOUND when absent, UF_FAIL when the stored
    // value is not exactly 8 bytes. Key 5 is computed: the data file's size on disk.
    UFResult SetNumber(uint8_t key, uint64_t value);
    UFResult GetNumber(uint8_t key, uint64_t* value);
    // UTF-8 text (at most 2048 bytes) and one zero byte. UF_INVALID_PARAM for text that does not
    // convert or is too long; getString: UF_FAIL for a stored value without its zero byte or not
    // valid UTF-8.
    UFResult SetString(uint8_t key, const std::u16string& value);
    UFResult GetString(uint8_t key, std::u16string* value);
    UFResult SetBlob(uint8_t key, const std::vector<uint8_t>& value);
    UFResult GetBlob(uint8_t key, std::vector<uint8_t>* value);

    static constexpr size_t kMaxStringBytes = 2048;

private:
    UFResult SetRecord(uint8_t key, const uint8_t* value, size_t length);
    UFResult GetRecord(uint8_t key, std::vector<uint8_t>* value);
    bool Store(const std::vector<InfoRecord>& records);

    KorvoOS::CKorvoMutex infoLock_;
    bool infoOpen_ = false;
    std::string infoPath_;             // native path of the info file
    std::vector<InfoRecord> records_;  // the file's records, in file order
};

// The data side: data file, mask file, the bitmap held in memory.
class UriFileData {
public:
    // Data bytes written between two batches of mask bits (see the crash-safety note above), and
    // the longest a written bit waits for its batch.
    static constexpr uint64_t kMaskSyncBytes = 32ull << 20;
    static constexpr uint32_t kMaskSyncMs = 1000;

    UriFileData();
    virtual ~UriFileData();

    // Opens (creating when missing) the data and mask files. A mask that does not load (wrong
    // magic or version, block size 0, shorter than its bitmap) is initialised afresh: block size
    // 128, size 0, nothing present. UF_INVALID_PARAM without both URLs, UF_FAIL on I/O failure.
    UFResult OpenData(const char16_t* dataUrl, const char16_t* maskUrl);
    void CloseData();

    // Present bytes as counted at open, and the current total size.
    UFResult Sizes(uint64_t* present, uint64_t* total);
    UFResult BlockSize(uint16_t* blockSize);
    bool SizeFinal();
    // Grows the known size: equal → UF_OK; smaller, or a current size that is not a multiple of
    // the block size → UF_FAIL.
    UFResult SetSize(uint64_t size);
    // Marks the size final, wakes readers, then SetSize.
    UFResult MarkSizeFinal(uint64_t size);
    // Writes `length` bytes at `offset` (a multiple of the block size; the end too unless it
    // reaches the size, which then grows to it) and marks the blocks present (on disk with the
    // next batch). UF_FAIL also once a batch could not be flushed or written.
    UFResult Write(uint64_t offset, const void* bytes, uint64_t length);
    // Reads exactly `length` bytes at `offset` when all of them are present. UF_END_OF_FILE when
    // the size is final and the range ends after it; otherwise not present yet: UF_PENDING, or
    // with `block` waits (UF_WOULD_BLOCK when aborted).
    UFResult Read(uint64_t offset, void* buffer, uint64_t length, bool block);
    // Narrows [*offset, *offset + *length) to its first missing run (see FindMissingRange).
    UFResult FindMissing(uint64_t* offset, uint64_t* length);
    // Forgets every block (the resource changed): the mask file claims nothing and holds size 0,
    // flushed to the device before this returns, so no block of the old bytes is claimed again
    // whatever is written next; the size is no longer final. The data file keeps its old bytes,
    // unclaimed. UF_FAIL when the mask cannot be written or flushed (then nothing changed in
    // memory).
    UFResult Discard();
    void AbortData();
    void ClearAbortData();
    bool Aborted();
    UFResult DataFileAge(uint64_t* seconds);

protected:
    std::u16string dataUrl_; // URL of the open data file (empty while closed)

private:
    bool MissingIn(uint64_t offset, uint64_t end) const; // dataLock_ held
    UFResult SetSizeLocked(uint64_t size);
    bool WriteMaskAt(uint64_t offset, const void* bytes, size_t length);
    // Clears the mask's bitmap bytes [from, to) on disk.
    bool WriteMaskZeros(uint64_t from, uint64_t to);
    bool WriteDataAt(uint64_t offset, const void* bytes, size_t length);
    bool ReadDataAt(uint64_t offset, void* bytes, size_t length);
    // One batch: copies the bitmap bytes changed since the last batch, flushes the data file,
    // then writes the copy to the mask. Called without dataLock_.
    UFResult SyncMask();
    UFResult InitialiseMask();
    bool LoadMask();
    void CloseFiles(); // dataLock_ held; the flusher is not running
    void StopFlusher();
    static void FlusherMain(const KorvoOS::StopFlag* stop, void* user, uintptr_t context);

    KorvoOS::CKorvoMutex dataLock_;
    KorvoOS::CKorvoMutex abortLock_;
    std::mutex syncLock_;   // one batch at a time; taken before dataLock_, never inside it
    std::mutex maskIoLock_; // the mask handle's position and writes
    KorvoOS::CKorvoThread flusher_;
    KorvoOS::CKorvoEvent flushWake_{false};
    bool flusherStarted_ = false;          // dataLock_
    std::atomic<bool> syncFailed_{false};  // a batch could not be flushed or written
    std::vector<uint8_t> syncBits_;        // the batch being written (syncLock_)
    KorvoOS::CKorvoEvent dataArrived_{true};
    std::atomic<bool> aborted_{false};
    alignas(16) unsigned char poolRegion_[8448];
    FixedPool pool_{poolRegion_, sizeof(poolRegion_)};
    kvpm::FileUrlHandle* data_ = nullptr;
    kvpm::FileUrlHandle* mask_ = nullptr;
    uint16_t blockSize_ = kMaskDefaultBlockSize;
    uint64_t totalSize_ = 0;
    bool sizeFinal_ = false;
    uint64_t presentAtOpen_ = 0;
    std::vector<uint8_t> bitmap_;   // covers at least the blocks of totalSize_; bits beyond are 0
    uint64_t dirtyLow_ = UINT64_MAX; // bitmap bytes [dirtyLow_, dirtyHigh_) not yet in the file
    uint64_t dirtyHigh_ = 0;
    uint64_t unsyncedBytes_ = 0;    // data bytes written since the last batch
};

class PartialFile : public UriFileInfo, public UriFileData {
public:
    PartialFile();
    ~PartialFile() override;

    // Opens the info side, then the data side.
    UFResult Open(const char16_t* dataUrl, const char16_t* maskUrl, const char16_t* infoUrl);
    void Close();

    // Key 5 (the data file's size on disk) is computed; everything else is stored.
    UFResult GetNumber(uint8_t key, uint64_t* value);
    using UriFileInfo::SetNumber;
};

} // namespace kvstore
