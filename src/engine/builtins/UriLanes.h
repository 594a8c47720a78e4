// UriLanes: the connections ("lanes") of a download fetched by the built-in "UriFile" plug-in, each
// its own source opened through the URI file layer (UriSource's parameters, one connection each).
// The plug-in owns them and runs lane 0 on its own worker (its connect, then FetchRuns); the lanes
// after the first run on threads of their own, started with what lane 0's connect learnt
// (StartLanes). Each of them opens its connection with the run it claims, so its first request
// fetches chunks the job wants (not the source's first bytes). Every lane claims a run of chunks
// from the job (up to kRunBytes), asks the source for exactly that run and writes each chunk as it
// completes, so no request is ever abandoned with its bytes still arriving; the next run goes to
// whichever lane frees up first, starting at the chunk a reader waits for. While a lane fetches a
// run that opens at a chunk a reader waits for, the other lanes hold back before their next step
// (once per such run, at most kHoldBackMs), so that on a busy machine the reader's bytes do not
// queue for the CPU behind theirs. A lane whose open is refused (connection refused, "503", "429",
// any failed first answer) ends without a report: the download goes on with fewer connections.
// The lanes after the first open with lane 0's version and end when their source reports another
// one.
//
// Locks: each lane's connLock guards its open IUriFile between the lane's connect/release and the
// plug-in's destroy, which aborts a blocked read through it (Abort). Pause and resume set the flag
// without a lock and wake every lane. The job's callbacks lock the job, so lanes call them from
// their own threads.
#pragma once

#include "KorvoPlugin.h"
#include "engine/builtins/UriSource.h"
#include "os/KorvoEvent.h"
#include "os/KorvoThread.h"
#include "urifile/IUriFile.h"
#include "urifile/UriFileParams.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IUriFile;

class UriLanes {
public:
    static constexpr uint64_t kMaxRequestBytes = 0x20000000; // 512 MiB per range request
    // Bytes a lane claims and requests at once (at least one chunk): small enough that a lane is
    // soon free for the chunk a reader waits for, large enough that requests cost little.
    static constexpr uint64_t kRunBytes = uint64_t{1} << 20;
    // When no more than this of the open request is still to come over the connection (or of the
    // run to write), the lane claims and requests its next run, so that the connection sends that
    // request while the run's last bytes arrive instead of idling a round trip between runs.
    static constexpr uint64_t kAheadBytes = uint64_t{256} << 10;
    // Chunks a lane reads and hands to the job at once (at least one): each hand-over takes the
    // job's locks, so fewer, larger ones cost the lanes less waiting for each other.
    static constexpr uint64_t kBatchBytes = uint64_t{512} << 10;
    // The readers' connection (option "ReaderConnection", on unless "0"): besides the others,
    // it fetches only runs that start at a chunk a reader waits for and no connection has
    // claimed, so a read far from where the others fetch does not wait until one of them has
    // drained the runs it asked for already (HTTP/1.1 cannot take a request back). It connects
    // when a reader's want arrives (the job's want word wakes it at once), and closes once no
    // want came for kReaderIdleMs.
    static constexpr uint32_t kReaderIdleMs = 2000;
    static constexpr uint32_t kWantWaitMs = 100; // the longest sleep between looks at the flags
    // The longest the other lanes hold back for a run that serves a waiting reader: on a fast
    // source such a run is in within a few milliseconds; one that stalls at the server (or a slow
    // source) must not stall the rest of the download with it.
    static constexpr uint32_t kHoldBackMs = 20;
    // The idle wait between a lane's passes, when no wake-up ends it earlier.
    static constexpr int kIdleWaitMs = 10;
    static constexpr uint64_t kNone = ~uint64_t{0}; // no chunk
    // A reader's window: the chunk it waits for and what it reads next. Runs that fall in a
    // window are cut to kWindowRunBytes, so the window is split across the connections that
    // take it instead of arriving through one of them in order.
    static constexpr uint64_t kWindowBytes = uint64_t{1} << 20;
    static constexpr uint64_t kWindowRunBytes = uint64_t{128} << 10;
    // A reader that jumps further than this from where a connection fetches, to a window no
    // connection has taken yet, moves that connection there: the connection gives back what it
    // has not received of its runs and drops its request (HTTP/1.1 cannot take one back) when
    // more than kMoveLeastBytes of them are still to come. A reader that follows the download
    // stays within this distance, so the connections fetching near it are never moved.
    static constexpr uint64_t kJumpBytes = uint64_t{8} << 20;
    static constexpr uint64_t kMoveLeastBytes = uint64_t{256} << 10;

    // One connection of the download.
    struct Lane {
        UriLanes* owner = nullptr;
        uint32_t index = 0;
        bool readers = false; // the readers' connection: claims readers' wants only
        std::mutex connLock;
        IUriFile* file = nullptr;     // open source; null while disconnected
        KorvoOS::CKorvoThread thread; // lanes after the first
        KorvoOS::CKorvoEvent wake{false};
        bool serving = false; // counted in servingLanes_ (changed by its own thread only)
        uint64_t heldFor = 0; // the servingRuns_ it last held back for (its own thread only)
        uint32_t wantsLooked = 0; // the want word when it last looked for a jump (own thread)
        // Lanes after the first: what lane 0 learnt at its connect (the size, the version its
        // source reported, empty for none, and the version it sends as If-Range).
        uint64_t serverSize = 0;
        std::u16string version, ifRange;
    };
    // What a lane fetches: its run of claimed chunks and the range request it reads them from.
    struct Fetch {
        std::vector<uint8_t> buffer;
        uint64_t serverSize = 0;
        uint64_t rangeFirst = 0, rangeLeft = 0; // claimed chunks not yet written
        // The run claimed while the current one ends, already requested (0 chunks: none).
        uint64_t nextFirst = 0, nextLeft = 0;
        uint64_t lastDelivered = ~uint64_t{0};
        uint64_t requestFirst = ~uint64_t{0}; // first chunk of the open request, none: all ones
        uint64_t requestEnd = 0;              // chunk after its last
        uint64_t nextRequestEnd = 0;          // chunk after the next run's request
        // Requested bytes of chunks given back are still on their way: cancel before the next
        // request.
        bool stale = false;
        // The current run opened at a chunk a reader waited for when the lane took it.
        bool forReader = false;
    };

    // Makes lanes 0 .. connections - 1 and, when `readers`, the readers' connection after them
    // (never lane 0), none of them running; they claim from `services`' job and open `source`,
    // both kept by the caller. False, with no lanes, when memory runs out.
    bool Make(PYRPluginHostServices* services, const UriSource* source, uint32_t connections,
              bool readers);
    bool Empty() const { return lanes_.empty(); }
    Lane& First() { return *lanes_[0]; } // lane 0, run by the plug-in's worker

    // The pause flag, set and cleared without a lock. Pause also ends every hold-back.
    void Pause();
    void Resume() { paused_.store(0); }
    bool Paused() const { return paused_.load() != 0; }
    // Sets every lane's wake event: each idle wait looks again.
    void Wake();
    // Aborts every lane's open source (a blocked read through it ends).
    void Abort();
    // Lane 0's source answered without ranges: it is read in order from its one answer, skipping
    // forward to the chunk the job hands out and reconnecting only for a chunk already passed.
    // Written and read by lane 0 only.
    void SetSequential(bool on) { sequential_ = on; }
    bool Sequential() const { return sequential_; }

    // Starts the lanes after the first that are not running, with what lane 0's connect learnt:
    // the source's size, the `version` it reported (empty for none) and the one sent as If-Range.
    void StartLanes(uint64_t serverSize, const std::u16string& version,
                    const std::u16string& ifRange);
    // Ends the lanes after the first and waits for them; each gives back its claimed chunks.
    void StopLanes();
    // Claims, requests, reads and writes runs until the job has nothing, a pause, a stop or a
    // failure; false when the lane's source failed (released: the next pass reconnects).
    bool FetchRuns(Lane& lane, Fetch& fetch, const KorvoOS::StopFlag* stop);
    void GiveBack(Fetch& fetch);
    // Marks whether the lane's current run serves a waiting reader (`on`): while any lane does,
    // the others hold back (HoldBack). Called by the lane's own thread.
    void MarkServing(Lane& lane, bool on);
    void ReleaseFile(Lane& lane);
    // Claims a run of chunks from the job to open a connection with: its first request asks for
    // that run instead of the source's first bytes. False when the job hands out nothing now
    // (or the run lies past serverSize, when it is given back).
    // `result` (optional) receives nextRange's answer.
    bool ClaimOpeningRun(Lane& lane, uint64_t serverSize, Fetch& fetch, UriFileParams* params,
                         PYRPluginResult* result = nullptr);
    // On failure `*cause` (optional) tells why the connections failed (UF_INFO_FAILURE_CAUSE).
    UFResult OpenSource(Lane& lane, const UriFileParams& params, const KorvoOS::StopFlag* stop,
                        IUriFile** out, uint64_t* cause = nullptr);
    bool AllocateBuffer(std::vector<uint8_t>* buffer, uint64_t size);
    // The run claimed for an open becomes the lane's current run, its request the open's.
    void TakeOpeningRun(Fetch& fetch, uint64_t length) const;
    // Bytes of the request for the run of `count` chunks from chunk `first`: exactly the run,
    // never past the source's end or over kMaxRequestBytes; 0 when it starts at or past the end.
    uint64_t RunRequestBytes(uint64_t serverSize, uint64_t first, uint64_t count) const;
    // The chunk after the last one a request of `length` bytes from chunk `first` brings.
    uint64_t RequestEnd(uint64_t first, uint64_t length) const;

private:
    static void LaneMain(const KorvoOS::StopFlag* stop, void* user, uintptr_t);
    void LaneWorker(Lane& lane, const KorvoOS::StopFlag* stop);
    bool ConnectLane(Lane& lane, Fetch& fetch, const KorvoOS::StopFlag* stop);
    // The job's next run for `lane` (up to `wanted` chunks): nextRange's, or for the readers'
    // connection a run from a reader's want.
    PYRPluginResult ClaimRun(const Lane& lane, uint64_t* first, uint64_t* count, uint64_t wanted);
    // A run of `count` chunks claimed from `first` that falls in a reader's window keeps only
    // its first kWindowRunBytes; the rest goes back to the job for the other connections.
    void CutToWindow(uint64_t first, uint64_t* count);
    // Whether a reader jumped far from this lane's run to a window nobody fetches and enough of
    // the lane's runs is still to come to be worth a new request: then the lane moves there.
    bool MoveToReader(Lane& lane, const Fetch& fetch);
    // Whether a run from chunk `first` serves a waiting reader: always on the readers'
    // connection, else when a reader waits for that chunk now.
    bool RunForReader(const Lane& lane, uint64_t first) const;
    // A lane that serves no reader waits while another one does, so the reader's chunks get the
    // machine first: once for each run that starts serving a reader, at most kHoldBackMs (ends
    // early once no lane serves, or on a stop or pause).
    void HoldBack(Lane& lane, const KorvoOS::StopFlag* stop);
    // The idle wait between a lane's passes.
    void LaneIdleWait(Lane& lane, uint32_t seen);
    // Claims the next run and requests it ahead; nothing when the job has none or the request
    // fails (the run goes back).
    void ClaimAhead(Lane& lane, Fetch& fetch);
    // Whether no more than kAheadBytes of the open request are still to come over the network.
    bool AlmostReceived(Lane& lane, const Fetch& fetch) const;
    // Reads chunks first .. first + count - 1 (the last one may be short) into `buffer`.
    bool ReadChunks(Lane& lane, const KorvoOS::StopFlag* stop, uint64_t first, uint64_t count,
                    uint64_t serverSize, uint8_t* buffer);

    std::vector<std::unique_ptr<Lane>> lanes_; // made by Make, fixed afterwards
    PYRPluginHostServices* services_ = nullptr;
    const UriSource* source_ = nullptr;
    bool sequential_ = false; // the open source answered without ranges (lane 0 only)
    std::atomic<uint8_t> paused_{0};
    std::mutex servingLock_;
    std::condition_variable servingDone_; // servingLanes_ fell to 0, or a stop or pause
    // Lanes serving a waiting reader: changed under servingLock_, read without it first so that a
    // lane's step costs no lock while nobody serves.
    std::atomic<uint32_t> servingLanes_{0};
    uint64_t servingRuns_ = 0; // runs that started serving one (under servingLock_)
};
