// PYRPluginUriFile: the built-in plug-in of kind "UriFile". It fetches a download over several
// connections ("lanes", option "Connections", default 4, at most 16), each its own source opened
// through the URI file layer (no cache files: an HTTP source is the in-memory kind, one connection
// each) on its own thread. Lane 0 runs on the plug-in's worker thread: it connects first, reports
// the size, seekability and version, and starts the other lanes once the source is known to take
// ranges, once it has claimed its own first run. Each of the other lanes opens its connection with
// the run it claims, so its first request fetches chunks the job wants (not the source's first
// bytes); lane 0 does the same when the download's size is known before it connects. Every lane
// claims a run of chunks from the job (up to kRunBytes), asks the source for
// exactly that run and writes each chunk as it completes, so no request is ever abandoned with its
// bytes still arriving; the next run goes to whichever lane frees up first, starting at the chunk
// a reader waits for. While a lane fetches a run that opens at a chunk a reader waits for, the
// other lanes hold back before their next step (once per such run, at most kHoldBackMs), so that
// on a busy machine the reader's bytes do not queue for the CPU behind theirs. A lane whose open
// is refused (connection refused, "503", "429", any failed first answer) ends without a report:
// the download goes on with fewer connections.
//
// A source that answers without ranges is read by lane 0 alone, in order from its one answer: it
// skips forward to the chunk the job hands out and reconnects only for a chunk already passed.
//
// Each connect compares the source's version (strong ETag, else Last-Modified) with the one the
// download's chunks came from (option "validator", saved by the job with the descriptor) and sends
// it as If-Range; a changed source stops the other lanes, then makes the job drop every valid
// chunk and start from zero (PYRPluginHost::ReportSourceVersion). The other lanes open with lane
// 0's version and end when their source reports another one.
//
// Options: "uri" (required), "ReferrerURL", "UserAgent", "Cookies", "Login", "Password",
// "validator", "Proxy", "NoProxy", "Connections", "ReaderConnection", "FirstOffset" (a new
// download's first reader starts there: lane 0 opens with the run at that byte instead of the
// source's first block). Written back after each
// connect of lane 0: "serverName" and "forwardedURI".
//
// Locks: stateLock_ is held by lane 0 for each pass and by Init; each lane's connLock guards its
// open IUriFile between the lane's connect/release and Destroy, which aborts a blocked read
// through it. Pause and resume set the flag without a lock and wake every lane. The job's
// callbacks lock the job, so lanes call them from their own threads.
#pragma once

#include "KorvoPlugin.h"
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

class PYRPluginUriFile : public KorvoOS::CKorvoThread {
public:
    static constexpr uint64_t kMaxRequestBytes = 0x20000000; // 512 MiB per range request
    static constexpr uint32_t kPauseDropMs = 1000;           // a longer pause drops the connection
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
    // While a new download opens (after the size is reported) the job hands out no chunks; the
    // first claim waits for its wake-up, at most this many times this long.
    static constexpr int kOpenWaits = 100;
    static constexpr uint32_t kOpenWaitMs = 10;
    static constexpr uint32_t kDefaultConnections = 4;
    static constexpr uint32_t kMaxConnections = 16;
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

    PYRPluginUriFile() = default;
    ~PYRPluginUriFile() override;

    // Reads the options, keeps `services` and starts the worker. 5 when already initialised, the
    // getOption result (1) when "uri" is missing.
    PYRPluginResult Init(PYRPluginHostServices* services);
    void Pause();
    void Resume();

    // The mapping of URI-file results to the codes given to reportError (257 to 263 for the HTTP
    // answers, 264 to 268 for TLS verification, other TLS failures, a refused https-to-http
    // redirect, a proxy asking for credentials and another proxy failure).
    static int32_t MapResult(int32_t uriFileResult);
    // The same for a failed open, with why its connections failed (UF_INFO_FAILURE_CAUSE): a
    // failure the code alone calls generic is told by its cause, 269 to 274 for a refused,
    // unreachable, unresolved, reset or closed connection or one that timed out, and 1000 plus
    // the status for an HTTP answer that failed the request (1500 for a "500").
    static int32_t MapFailure(int32_t uriFileResult, uint64_t cause);

private:
    // One connection of the download.
    struct Lane {
        PYRPluginUriFile* owner = nullptr;
        uint32_t index = 0;
        bool readers = false; // the readers' connection: claims readers' wants only
        std::mutex connLock;
        IUriFile* file = nullptr;     // open source; null while disconnected
        KorvoOS::CKorvoThread thread; // lanes after the first
        KorvoOS::CKorvoEvent wake{false};
        bool serving = false; // counted in servingLanes_ (changed by its own thread only)
        uint64_t heldFor = 0; // the servingRuns_ it last held back for (its own thread only)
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

    static void WorkerMain(const KorvoOS::StopFlag* stop, void* user, uintptr_t);
    static void LaneMain(const KorvoOS::StopFlag* stop, void* user, uintptr_t);
    static int32_t Credentials(void* context, std::string* user, std::string* password);
    void Worker(const KorvoOS::StopFlag* stop);
    void LaneWorker(Lane& lane, const KorvoOS::StopFlag* stop);
    UriFileParams Params(const std::u16string& ifRange) const;
    // Claims a run of chunks from the job to open a connection with: its first request asks for
    // that run instead of the source's first bytes. False when the job hands out nothing now
    // (or the run lies past serverSize, when it is given back).
    // `result` (optional) receives nextRange's answer.
    bool ClaimOpeningRun(Lane& lane, uint64_t serverSize, Fetch& fetch, UriFileParams* params,
                         PYRPluginResult* result = nullptr);
    // The job's next run for `lane` (up to `wanted` chunks): nextRange's, or for the readers'
    // connection a run from a reader's want.
    PYRPluginResult ClaimRun(const Lane& lane, uint64_t* first, uint64_t* count, uint64_t wanted);
    // Whether a run from chunk `first` serves a waiting reader: always on the readers'
    // connection, else when a reader waits for that chunk now.
    bool RunForReader(const Lane& lane, uint64_t first) const;
    // Marks whether the lane's current run serves a waiting reader (`on`): while any lane does,
    // the others hold back (HoldBack). Called by the lane's own thread.
    void MarkServing(Lane& lane, bool on);
    // A lane that serves no reader waits while another one does, so the reader's chunks get the
    // machine first: once for each run that starts serving a reader, at most kHoldBackMs (ends
    // early once no lane serves, or on a stop or pause).
    void HoldBack(Lane& lane, const KorvoOS::StopFlag* stop);
    // The idle wait between a lane's passes.
    void LaneIdleWait(Lane& lane, uint32_t seen);
    // The job's wake-up (PYRPluginHost::SetWakeUp): every idle wait looks again.
    static void WakeUpMain(void* self);
    // The run claimed for an open becomes the lane's current run, its request the open's.
    void TakeOpeningRun(Fetch& fetch, uint64_t length) const;
    // Lane 0 of a new download opened at "FirstOffset": claims the run its opening request
    // fetches, once the job has opened (no other lane runs yet, so nobody has claimed it). False
    // when the offset lies past the end or the job hands nothing out.
    bool ClaimFirstOffsetRun(uint64_t serverSize, Fetch& fetch, const KorvoOS::StopFlag* stop);
    // Bytes of the request for the run of `count` chunks from chunk `first`: exactly the run,
    // never past the source's end or over kMaxRequestBytes; 0 when it starts at or past the end.
    uint64_t RunRequestBytes(uint64_t serverSize, uint64_t first, uint64_t count) const;
    // The chunk after the last one a request of `length` bytes from chunk `first` brings.
    uint64_t RequestEnd(uint64_t first, uint64_t length) const;
    void RequestClaimedRun(Lane& lane, Fetch& fetch);
    // On failure `*cause` (optional) tells why the connections failed (UF_INFO_FAILURE_CAUSE).
    UFResult OpenSource(Lane& lane, const UriFileParams& params, const KorvoOS::StopFlag* stop,
                        IUriFile** out, uint64_t* cause = nullptr);
    bool Connect(Fetch& fetch, const KorvoOS::StopFlag* stop);
    bool ConnectLane(Lane& lane, Fetch& fetch, const KorvoOS::StopFlag* stop);
    bool AllocateBuffer(std::vector<uint8_t>* buffer, uint64_t size);
    // Claims, requests, reads and writes runs until the job has nothing, a pause, a stop or a
    // failure; false when the lane's source failed (released: the next pass reconnects).
    bool FetchRuns(Lane& lane, Fetch& fetch, const KorvoOS::StopFlag* stop);
    void GiveBack(Fetch& fetch);
    // Claims the next run and requests it ahead; nothing when the job has none or the request
    // fails (the run goes back).
    void ClaimAhead(Lane& lane, Fetch& fetch);
    // Whether no more than kAheadBytes of the open request are still to come over the network.
    bool AlmostReceived(Lane& lane, const Fetch& fetch) const;
    void StartLanes(uint64_t serverSize);
    void StopLanes();
    void ReleaseFile(Lane& lane);
    void ReleaseFile() { ReleaseFile(*lanes_[0]); }
    // Reads chunks first .. first + count - 1 (the last one may be short) into `buffer`.
    bool ReadChunks(Lane& lane, const KorvoOS::StopFlag* stop, uint64_t first, uint64_t count,
                    uint64_t serverSize, uint8_t* buffer);
    void Report(int32_t code);
    std::u16string Option(const char16_t* name, bool* found = nullptr);
    // An option of 1 to `maxDigits` decimal digits (at most 19), else false.
    bool DecimalOption(const char16_t* name, size_t maxDigits, uint64_t* value);

    std::mutex stateLock_;
    std::vector<std::unique_ptr<Lane>> lanes_; // made by Init, fixed afterwards
    PYRPluginHostServices* services_ = nullptr;
    std::u16string uri_, referrer_, userAgent_, cookies_, login_, password_;
    // The source version the valid chunks came from (option "validator", then each connect's),
    // sent as If-Range; empty when none is known. Written by lane 0 only.
    std::u16string validator_;
    bool sequential_ = false; // the open source answered without ranges (lane 0 only)
    // Option "FirstOffset", rounded down to its chunk; used by a new download's first connect.
    uint64_t firstOffset_ = 0;
    bool hasFirstOffset_ = false;
    std::u16string connectedVersion_; // what lane 0's source reported at its last connect
    // Options "Proxy" and "NoProxy": when present they replace the proxy environment variables
    // ("Proxy" empty: direct).
    std::u16string proxy_, noProxy_;
    bool hasProxy_ = false, hasNoProxy_ = false;
    std::atomic<uint8_t> paused_{0};
    std::mutex servingLock_;
    std::condition_variable servingDone_; // servingLanes_ fell to 0, or a stop or pause
    // Lanes serving a waiting reader: changed under servingLock_, read without it first so that a
    // lane's step costs no lock while nobody serves.
    std::atomic<uint32_t> servingLanes_{0};
    uint64_t servingRuns_ = 0;         // runs that started serving one (under servingLock_)
    KorvoOS::CKorvoEvent wake_{false}; // pause, resume and destroy end lane 0's idle wait
    // Set by the worker, under endLock_, when it ends on its own (long pause, failed connect), so
    // that a resume arriving while it winds down still starts it again.
    std::mutex endLock_;
    bool ended_ = false;
};
