// PYRFileDDI: reads a download that the service's job is still writing. It asks the service (open,
// file info, pause, release and plug-in error commands) where the download's files and shared
// objects are, attaches to the download's resume block and its named mutex, and then reads the
// bytes itself from the payload file, after checking in the block's bitmap that every chunk it
// needs is there. A read that finds a chunk missing writes that chunk's index into the block (the
// job fetches it first), and the chunk it misses into its own slot of the block's wants table
// (held while its reads wait, freed when one finds its chunks or at close), and returns
// PYR_WOULD_BLOCK. The payload is opened at attach and read
// through the job's completion rename; only a reader that found no payload reads the final output
// file. A read missing a chunk returns the job's failure code when the block carries one, and
// PYR_SERVICE_IPC_ERROR once the service instance that described the download is gone.
//
// State (state_): 1 must ask the service (initially and after close), 10 asked and not ready yet,
// 0 attached, anything else a failure that sticks until close. A block whose shared timestamp no
// longer matches the one the service gave means the download was republished, closed, or restarted
// for another version of its source: every later operation returns PYR_INVALID_FILE_HANDLE. A read
// looks at the timestamp again after its file bytes, so it never returns bytes of two versions.
//
// Locks: the named mutex is held while the block is touched, never while waiting for a command's
// answer or sleeping. One thread at a time uses a reader.
//
// Cache: one chunk is kept in memory for small reads. Only a chunk whose bit is set (or that lies
// inside the preload, or any chunk once the download is complete) is ever cached, so a cached
// chunk never holds bytes the job had not written yet. Reads that cover whole chunks go straight
// into the caller's buffer. The file read stays open between reads.
#pragma once

#include "client/PYRFile.h"
#include "engine/descriptors/ChunkLayout.h"
#include "engine/job/ResumeBlock.h"
#include "os/File.h"

#include <memory>
#include <string>
#include <vector>

namespace KorvoOS {
class NamedMutex;
class SharedMemory;
class MappedRegion;
} // namespace KorvoOS

class PYRFileDDI final : public PYRFile {
public:
    PYRFileDDI();
    // Releases whatever is still attached (also when the service never counted the reader as open).
    ~PYRFileDDI() override;
    PYRFileDDI(const PYRFileDDI&) = delete;
    PYRFileDDI& operator=(const PYRFileDDI&) = delete;

    PYRResult open_uri(const std::u16string& uri, const std::u16string& outFilename,
                       const std::u16string& outPath, const DescriptorStore& options) override;
    PYRResult check_open() override;
    // Before open_uri: attach only to a download the service already knows, never start one.
    void SetKnownOnly(bool knownOnly) { knownOnly_ = knownOnly; }
    // 1 sets the pause-request flag in the block (the service pauses the job when no reader needs
    // it); 0 clears it and sends the pause command with "0" so the job resumes at once.
    PYRResult pause(int32_t value) override;
    bool is_paused() override;
    // Releases the download to the service. When this release retires it after remove() asked
    // for the companion files to go, returns once they are gone (bounded), so that whoever lists
    // the directory next finds only what stays.
    PYRResult close() override;
    // Releases the download to the service, like close, but keeps the resume block mapped (and
    // so the bitmap a file record points to) until the reader is destroyed. Every later
    // operation but close fails.
    PYRResult ReleaseKeepingBlock();
    // No range check: a position beyond the end is reported by reads (PYR_INVALID_PARAM).
    PYRResult seek(int64_t offset, int32_t origin, uint64_t* newPosition) override;
    PYRResult get_position(uint64_t* position) override;
    PYRResult get_info(PYRFileInfo* info) override;
    PYRResult read(void* buffer, uint32_t size, uint32_t* count) override;
    // Sets the remove-request flags in the block; the service acts once no reader holds the job.
    PYRResult remove(int32_t deleteDownloadFiles, int32_t deleteOutputFile) override;
    // The final output file, once complete; PYR_WOULD_BLOCK before.
    PYRResult get_output_path(std::u16string& path) override;
    int32_t get_plugin_error() override;
    // Polls the block every millisecond (briefly under its mutex) until the chunks the last
    // waiting read needs are all there, the block changed state, or `watch` is aborted.
    void wait_for_data(uint32_t maxMs, const PYRFile& watch) override;

private:
    // While a read waits for chunks, or a caller watches an unfinished download: false once the
    // service that writes them is gone (asked at most twice a second; `lastAsked` is the tick of
    // the last time, kept apart for reads and for get_info so one never delays the other's look).
    bool ServiceStillRuns(uint32_t& lastAsked);
    // Whether the service that took the open no longer runs (another one does): nothing to
    // release then.
    bool OpenServiceGone();
    // Whether two service instance numbers name different services (0: not known).
    static bool ServiceChanged(uint64_t before, uint64_t after);
    // Attached parts, each absent until attached.
    bool Attached() const { return view_ != nullptr; }
    void Detach();
    PYRResult Attach();
    ResumeBlockView Block() const;
    bool Lock();
    void Unlock();
    void Refresh();
    // The block was republished or closed: every later operation fails.
    void Invalidate();
    // After a read's file bytes: PYR_OK while the block keeps this reader's timestamp, else the
    // reader is invalidated (its code), or PYR_SERVICE_IPC_ERROR without the lock.
    PYRResult StillPublished();
    // Under the lock: asks once for the final name when the download became complete.
    PYRResult CompletionStep();
    // Bytes delivered from the payload (or output) file at `offset`; fewer only at a failure.
    size_t ReadData(uint8_t* out, uint64_t offset, size_t n);
    size_t ReadFile(uint8_t* out, uint64_t offset, size_t n);
    // Opens the file read when none is open: the payload, or the output once complete (also when
    // the payload's name vanished because the download completed meanwhile).
    bool OpenData();
    bool ChunkMayBeCached(uint64_t chunk) const;
    // Frees this reader's slot in the block's wants table, if it holds one.
    void DropWant();

    std::unique_ptr<KorvoOS::NamedMutex> lock_; // the download's named mutex
    int32_t state_ = 1;
    std::u16string uri_;
    bool knownOnly_ = false;     // attach only to a download the service knows (a listing's reader)
    std::u16string outFilename_; // the file being produced; the final file once complete
    std::u16string ddpFilename_; // the payload being written
    std::u16string ddrFilename_; // the bitmap file (kept for reference, never read here)
    std::unique_ptr<KorvoOS::SharedMemory> memory_;
    std::unique_ptr<KorvoOS::MappedRegion> view_;
    std::string resumeName_;
    std::string mutexName_;
    kvpm::File data_; // the payload (opened at attach), or the output when the payload was gone
    bool dataIsOutput_ = false; // data_ holds the output file
    uint64_t position_ = 0;
    uint32_t preloadSize_ = 0; // the first bytes of the payload are readable without bitmap checks
    PYRFileInfo info_{};       // total size, chunk size, valid bytes, rate, can seek, bitmap view
    uint64_t timestamp_ = 0;   // the block's shared timestamp when the service described it
    static constexpr uint64_t kNoChunk = ~uint64_t{0};
    uint64_t cachedChunk_ = kNoChunk;
    uint32_t cachedLength_ = 0;
    std::vector<uint8_t> chunkBuffer_;
    uint64_t waitFirst_ = 0; // chunks [waitFirst_, waitEnd_) were missing at the last read
    uint64_t waitEnd_ = 0;
    // The slot of the block's wants table that holds this reader's missing chunk while its reads
    // wait (kNoWantSlot: none), and the owner it is held under.
    uint32_t wantSlot_ = kNoWantSlot;
    uint64_t wantRung_ = ~uint64_t{0}; // the chunk the want word was last rung for
    const uint64_t wantOwner_ = ResumeWantOwner();
    uint32_t livenessTick_ = 0;    // when a waiting read last made sure the service still runs
    uint32_t infoLivenessTick_ = 0; // the same for get_info
    uint64_t serviceInstance_ = 0; // the service that described the download (0: unknown)
    uint64_t openInstance_ = 0;    // the service the open was sent to (0: unknown)
    // The service's job event word as it was before the last look at a pending open: a waiting
    // read sleeps on it until the service publishes, readies or fails a download.
    uint32_t openEventSeen_ = 0;
    bool complete_ = false; // the final output name was fetched after completion
    bool closed_ = true;    // the service does not count this reader as open
    // remove() asked for the companion files to go: a close that retires the download returns
    // once they are gone.
    bool removeCompanions_ = false;
};
