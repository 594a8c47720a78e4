// PYRServiceFileDDI: the service-side object for one download. It opens the source into a
// descriptor on its own thread, opens the payload file, starts the plug-ins, accepts their chunks
// through IPYRPluginHostCallback, chooses what each plug-in fetches next, and publishes the state
// of the download to readers in the resume block (ResumeBlock.h) guarded by its named mutex.
//
// Locks, outermost first:
//   1. opLock_: serialises the service's operations (Start, Close, Pause, Describe, Save ...);
//      never taken by plug-in callbacks, so Close may wait for plug-in threads while holding it.
//   2. the resume block's named mutex ("PYR0mutexName<n>"), shared with reader processes; taken by
//      every access to the block.
//   3. dataLock_: the job's own fields (payload and ".ddr" files, counters, requested map, rate
//      window) inside this process; also taken alone, before publication and around a flush.
//   4. payloadLock_: plug-in threads write chunk bytes into the payload holding it shared (and no
//      other lock), so the connections' writes run side by side; taken exclusive, under
//      dataLock_, by whatever closes the payload or makes bytes written before it stale (a drop,
//      a changed source), so no write of before lands after it.
//   5. the plug-in list's lock (PYRPluginList::Lock).
// Plug-ins are destroyed outside every lock but opLock_.
//
// Crash safety: a chunk's bytes are written to the payload before its bit is set; a descriptor
// save snapshots the bitmap under the locks, flushes the payload to the disk (through a handle of
// its own, holding no lock, so nothing waits for the disk), and only then writes that snapshot
// to the ".ddr" file and the descriptor. So a ".ddr" on disk never claims a chunk whose bytes are
// not in the ".ddp", whenever the process dies.
#pragma once

#include "KorvoDownloadManager.h"
#include "engine/descriptors/ChunkLayout.h"
#include "engine/descriptors/DescriptorStore.h"
#include "engine/descriptors/DownloadDescriptor.h"
#include "engine/descriptors/UrlFile.h"
#include "engine/job/JobEvents.h"
#include "engine/job/JobScheduler.h"
#include "engine/job/PYRCacheAccounting.h"
#include "engine/job/PYRJobNumbers.h"
#include "engine/job/ResumeBlock.h"
#include "engine/pluginhost/PYRPluginHost.h"
#include "engine/pluginhost/PYRPluginList.h"
#include "os/KorvoEvent.h"
#include "os/KorvoMutex.h"
#include "os/KorvoThread.h"
#include "os/SharedMemory.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

// What the service hands to Start.
struct JobStartParams {
    std::u16string source;          // the address opened (".ddi", torrent, "http://" ...)
    std::u16string outputName;      // the caller's output name ("" keeps the descriptor's)
    std::u16string outputDirectory; // the caller's directory; non-empty replaces downloadDirectory
    // The source is the service's own saved record of this download (a restart): its names are
    // full paths and its keys about the download's files and progress count. Never a client's
    // choice: a descriptor from anywhere else starts a fresh download.
    bool absolutePaths = false;
    DescriptorStore perPluginOptions; // sections named by plug-in instance
    std::u16string pluginDirectory;
    std::u16string workDirectory;
    std::u16string downloadDirectory;
};

// A 64-bit millisecond tick made from the 32-bit counter (wraps counted), per job.
class Tick64 {
public:
    uint64_t Now();

private:
    std::mutex lock_;
    uint32_t last_ = 0;
    uint64_t high_ = 0;
};

class PYRServiceFileDDI : public KorvoOS::CKorvoThread, public IPYRPluginHostCallback {
public:
    // Both are not owned and must outlive the job; `cache` may be null (nothing is charged).
    PYRServiceFileDDI(PYRJobNumbers* numbers, IPYRCacheAccounting* cache);
    ~PYRServiceFileDDI() override;

    // Closes whatever the job held (deleting nothing), stores the parameters and starts the open
    // phase on the job thread. PYR_WOULD_BLOCK.
    PYRResult Start(const JobStartParams& params);
    // Starts again with the job's current source, output name and download directory. The
    // download's own address (its "src_uri") is a source like any other: started from it, the
    // job no longer counts as restored from the service's record.
    PYRResult Restart();
    // PYR_WOULD_BLOCK while opening, 0 when open, the failure code, 1 when idle (closed).
    PYRResult Status() const { return status_.load(); }
    PYRResult Pause(bool pause);
    // Rewrites the resume block from the job's counters, so that the rate readers see ages while
    // no chunk arrives. Only for an open job; skipped (the next call catches up) while another
    // operation of the job runs, so the caller never waits behind a start or a save.
    void RefreshBlock();
    // The flag readers set (pause, remove, delete requests), read without waiting: false while
    // a reader or another operation of the job holds the block (the next pass sees it).
    void Close(bool deleteCompanions, bool deleteOutput);
    // Saves the descriptor (and the ".ddr" bitmap, when open or HoldsPartial) to `path`.
    // PYR_WOULD_BLOCK while opening; PYR_FAIL for a job that holds no descriptor (idle), so
    // nothing good is overwritten. `resumableOnly`: only a job that is open or HoldsPartial saves
    // (the service's periodic save: another failed job is not remembered); otherwise a failed
    // job saves the descriptor it has (to be started again). With `kept`, no file is written:
    // the ".ddr" is, and the descriptor goes to *kept.
    PYRResult SaveDescriptor(const std::u16string& path, bool resumableOnly = false,
                             DescriptorStore* kept = nullptr);
    // A failed download that still holds chunks it fetched in its payload (a plug-in's error cut
    // it off): worth keeping for a later resume.
    bool HoldsPartial();
    // Fills `section` of `out`: for a command answer (PYR_WOULD_BLOCK until published and every
    // plug-in is ready) or for the descriptor (`out` null: the job's own descriptor).
    PYRResult Describe(DescriptorStore* out, const std::string& section, bool forAnswer);
    // The tick at N + 48, or the status when the job is not open (then *activity is 0);
    // PYR_WOULD_BLOCK, without waiting, while a reader holds the block.
    PYRResult LastActivity(uint64_t* activity);
    bool PauseRequested() { return FlagSet(kResumeFlagPause); }
    bool RemoveRequested() { return FlagSet(kResumeFlagRemove); }
    bool DeleteCompanionsRequested() { return FlagSet(kResumeFlagDeleteCompanion); }
    bool DeleteOutputRequested() { return FlagSet(kResumeFlagDeleteOutput); }
    void ClearPauseRequest();
    // True once after the job published its download or finished it: moments a descriptor save
    // must follow, so a crash never loses track of the files it made or finished.
    bool TakeSaveRequest() { return saveWanted_.exchange(0) != 0; }
    void Abort();
    bool Aborted() const { return aborted_.load() != 0; }
    int32_t PluginError() const { return pluginError_.load(); }
    bool IsPaused() const { return paused_.load() != 0; }

    // Held by the service on behalf of its clients.
    std::atomic<int32_t>& ClientReferences() { return clientRefs_; }

    // Read-only views for the service and tests.
    uint64_t JobNumber() const { return jobNumber_; }
    std::string ResumeName() const { return resumeName_; }
    std::string MutexName() const { return mutexName_; }
    std::u16string OutFilename();
    std::u16string DdpFilename();
    std::u16string DdrFilename();
    uint64_t TotalSize() const { return totalSize_.load(); }
    uint64_t ValidBytes();

    // IPYRPluginHostCallback
    PYRPluginResult OnReady(PYRPluginHost* host) override;
    PYRPluginResult OnClaimRange(PYRPluginHost* host, uint64_t first, uint64_t count) override;
    PYRPluginResult OnNextRange(PYRPluginHost* host, uint64_t* first, uint64_t* count,
                                uint64_t rangeMin, uint64_t rangeMax, uint64_t wanted,
                                uint64_t alignment) override;
    PYRPluginResult OnReleaseRange(PYRPluginHost* host, uint64_t first, uint64_t count) override;
    PYRPluginResult OnReadChunks(PYRPluginHost* host, uint64_t first, uint64_t count,
                                 void* buffer) override;
    PYRPluginResult OnWriteChunks(PYRPluginHost* host, uint64_t first, uint64_t count,
                                  const void* buffer) override;
    PYRPluginResult OnSetTotalSize(PYRPluginHost* host, uint64_t totalSize) override;
    PYRPluginResult OnSeekableChanged(PYRPluginHost* host, uint32_t seekable) override;
    PYRPluginResult OnPluginError(PYRPluginHost* host, int32_t code) override;
    PYRPluginResult OnDropChunks(PYRPluginHost* host, uint64_t first, uint64_t count) override;
    PYRPluginResult OnSourceVersion(PYRPluginHost* host, const std::string& validator,
                                    bool changed) override;
    PYRPluginResult OnNextWantedRange(PYRPluginHost* host, uint64_t* first, uint64_t* count,
                                      uint64_t rangeMin, uint64_t rangeMax,
                                      uint64_t wanted) override;
    uint32_t OnWantSeen(PYRPluginHost* host) override;
    void OnWaitForWant(PYRPluginHost* host, uint32_t seen, uint32_t timeoutMs) override;
    void OnWakeWantWaiters(PYRPluginHost* host) override;
    bool OnChunkWanted(PYRPluginHost* host, uint64_t chunk) override;
    bool OnChunkInReaderWindow(PYRPluginHost* host, uint64_t chunk,
                               uint64_t windowChunks) override;
    bool OnReaderWindowFarOpen(PYRPluginHost* host, uint64_t near, uint64_t farChunks,
                               uint64_t windowChunks) override;

private:
    // nextRange and the readers' connection's wanted range (`wantsOnly`: readers' wants alone).
    PYRPluginResult ChooseRange(PYRPluginHost* host, uint64_t* first, uint64_t* count,
                                const RangeRequest& request, bool wantsOnly);
    // The published block's want word, null while the job is not open. The block stays mapped
    // until the close has stopped every plug-in, so a plug-in's thread may sleep on it unlocked.
    uint32_t* WantWord();
    // The chunks readers wait for now, longest waiting first, into `out` (kResumeWantSlots of
    // them at most); their number. Under dataLock_, with the block valid.
    size_t LiveWants(uint64_t* out) const;
    // Scoped: the named mutex (when the job is open, or when `named` says so), then dataLock_.
    class BlockLock {
    public:
        explicit BlockLock(PYRServiceFileDDI* job, bool named = false);
        ~BlockLock();

    private:
        PYRServiceFileDDI* job_;
        bool named_;
    };
    // Scoped, for the service's periodic passes: both locks only if neither has to be waited
    // for. A reader process can hold the named mutex for any time (stopped in a debugger), and
    // the passes run under the service's jobs lock, which every command needs.
    class BlockTryLock {
    public:
        // `namedWaitMs`: how long to wait for the named mutex (0: only when both are free now;
        // more: the data lock is then waited for too).
        explicit BlockTryLock(PYRServiceFileDDI* job, int32_t namedWaitMs = 0);
        ~BlockTryLock();
        bool Owns() const { return owns_; }

    private:
        PYRServiceFileDDI* job_;
        bool named_ = false;
        bool owns_ = false;
    };

    static void ThreadMain(const KorvoOS::StopFlag* stop, void* user, uintptr_t);
    void OpenPhase(const KorvoOS::StopFlag* stop);
    PYRResult Publish(); // PublishBlock, then the completion of a download the preload filled
    PYRResult PublishBlock(bool* whole);
    void DropFreshCompanions();
    PYRResult CreateNamedObjects();
    PYRResult OpenBitmapFile();
    void LoadBitmap();
    // dataLock_ (and the named mutex) held. `caller`: a plug-in whose flags count even before
    // the plug-in list holds it (its create calls back before it is entered).
    // `wake`: false when the caller wakes the readers itself, after it let go of the mutex.
    void UpdateBlock(const PYRPluginHost* caller = nullptr, bool wake = true);
    // dataLock_ held: true (once) when every chunk is valid and the payload is to become the
    // output; the caller then calls Complete with no lock of the job held.
    bool MarkComplete();
    // Block lock held: sets the bit of the chunk that completed the download.
    void SetCompletingChunk();
    // dataLock_ held: waits for the payload writes in flight; none starts while the result lives.
    [[nodiscard]] std::unique_lock<std::shared_mutex> StopPayloadWrites();
    // OnWriteChunks under the block lock; *whole from MarkComplete.
    PYRPluginResult WriteChunks(PYRPluginHost* host, uint64_t first, uint64_t count,
                                const void* buffer, bool* whole);
    // dataLock_ held: validBytes_ as readers and commands see it (one short of the total while
    // the completion is pending).
    uint64_t VisibleValidBytes() const;
    // Payload -> output name: ClaimCompletion under diskLock_ (no other lock), then the rename
    // under the block lock.
    void Complete();
    // diskLock_ held: flushes the payload and claims every chunk in the ".ddr" (once). True when
    // that is done.
    bool ClaimCompletion();
    bool ClaimEveryChunk(); // diskLock_ held: writes a full bitmap to the ".ddr" and flushes it
    // dataLock_ held: each plug-in's accepted source version into its descriptor section, and
    // the count of restarts after a changed source into "sourceRestarts".
    PYRResult StoreSourceVersions();
    void ReleaseNamedObjects();
    void CloseLocked(bool deleteCompanions, bool deleteOutput);
    bool HoldsPartialLocked(); // dataLock_ held
    // Whether the file under the output name is this download's payload, renamed ("ddp_id").
    bool OutputIsPayload();
    bool FlagSet(uint32_t flag);
    bool ChunkInDownload(uint64_t i) const { return i < layout_.ChunkCount(); }
    PYRPluginResult MarkRequested(uint64_t first, uint64_t count, bool requested);
    uint64_t CountedLength(uint64_t chunk) const; // a chunk's bytes not already counted as preload
    // Both change what an open answers: those waiting for the download to open are told.
    void SetStatus(PYRResult status) {
        status_.store(status);
        JobEvents::Notify();
    }
    void MarkPublished() {
        published_.store(1);
        JobEvents::Notify();
    }

    PYRJobNumbers* numbers_;
    IPYRCacheAccounting* cache_;

    std::recursive_mutex opLock_;
    std::recursive_mutex dataLock_;
    std::shared_mutex payloadLock_; // see the lock order above
    // The job's writes of the ".ddr" and its descriptor and the completion rename, which wait for
    // the disk: no command takes it. Taken with none of the job's locks held, or by Close inside
    // opLock_ once the plug-ins have stopped; dataLock_ may be taken inside it.
    std::mutex diskLock_;
    std::unique_ptr<KorvoOS::CKorvoMutex> namedMutex_; // null until the block exists
    KorvoOS::CKorvoEvent wake_{false};                 // the open phase's wait: total size, error

    JobStartParams params_;
    DownloadDescriptor descriptor_; // the descriptor store and the payload file

    std::atomic<uint8_t> published_{0};
    std::atomic<uint8_t> paused_{0};
    std::atomic<uint8_t> aborted_{0};
    std::atomic<uint8_t> saveWanted_{0};
    std::atomic<PYRResult> status_{PYR_FAIL};
    std::atomic<int32_t> pluginError_{0};
    std::atomic<int32_t> clientRefs_{0};

    ChunkLayout layout_;                 // totalSize fixed at publication
    std::atomic<uint64_t> totalSize_{0}; // the size as last reported (before publication too)
    uint64_t validBytes_ = 0;            // bytes of valid chunks plus the preload not inside them
    uint64_t validChunks_ = 0;
    uint64_t rate_ = 0;
    uint32_t preloadSize_ = 0;
    uint64_t preloadCounted_ = 0; // the leading bytes counted as valid without their chunk's bit
    std::u16string source_, outFilename_, ddpFilename_, ddrFilename_, depDst_;
    std::string depId_; // identity of the auxiliary file this download stored ("" none)
    std::string resumeName_, mutexName_;
    uint64_t sharedTimestamp_ = 0;
    uint32_t pendingFlags_ = 0; // flags for the block when it is next updated (dataLock_)
    RateWindow rateWindow_;
    Tick64 ticks_;
    uint64_t cacheCharge_ = 0;
    std::u16string cacheDirectory_;

    KorvoOS::SharedMemory memory_;
    std::unique_ptr<KorvoOS::MappedRegion> region_;
    ResumeBlockView block_;
    std::vector<uint8_t> requested_;
    UrlFile ddrFile_;
    bool ddrFresh_ = false; // the ".ddr" was created new by this job: it claims nothing
    PYRPluginList plugins_;
    uint64_t jobNumber_ = 0;
    std::atomic<uint64_t> generation_{
        0}; // counts closes (under opLock_): a save across one is dropped
    // Completion: none; every chunk valid, the rename pending; the payload renamed to the output;
    // the flush or the rename failed (the payload keeps its name).
    static constexpr uint8_t kCompletionNone = 0, kCompletionPending = 1, kCompletionRenamed = 2,
                             kCompletionStuck = 3;
    std::atomic<uint8_t> completion_{kCompletionNone};
    bool claimed_ = false; // the ".ddr" claims every chunk of the flushed payload (diskLock_)
    // The chunk whose bit the completion sets (dataLock_): written, not yet claimed in memory.
    static constexpr uint64_t kNoCompletingChunk = ~uint64_t{0};
    // How long a pause waits for the block's mutex, which the job's own writers hold for moments:
    // long enough that the pause reaches the block at once, short enough that a reader stopped
    // while holding it (in a debugger) holds up nobody.
    static constexpr int32_t kBlockBriefWaitMs = 20;
    uint64_t completingChunk_ = kNoCompletingChunk;
    SchedulerCursor cursor_;
    uint64_t writeEpoch_ = 0;     // bumped by dropped chunks and source restarts (dataLock_)
    uint64_t sourceRestarts_ = 0; // downloads started again because the source changed (dataLock_)
};
