// PYRPluginUriFile: the built-in plug-in of kind "UriFile". It fetches a download over several
// connections ("lanes", option "Connections", default 4, at most 16; UriLanes), each its own source
// opened through the URI file layer (no cache files: an HTTP source is the in-memory kind, one
// connection each) on its own thread. Lane 0 runs on the plug-in's worker thread: it connects
// first, reports the size, seekability and version, and starts the other lanes once the source is
// known to take ranges, once it has claimed its own first run. Lane 0 opens with the run it claims,
// like the other lanes, when the download's size is known before it connects.
//
// A source that answers without ranges is read by lane 0 alone, in order from its one answer: it
// skips forward to the chunk the job hands out and reconnects only for a chunk already passed.
//
// Each connect compares the source's version (strong ETag, else Last-Modified) with the one the
// download's chunks came from (option "validator", saved by the job with the descriptor) and sends
// it as If-Range; a changed source stops the other lanes, then makes the job drop every valid
// chunk and start from zero (PYRPluginHost::ReportSourceVersion).
//
// Options: "uri" (required), "ReferrerURL", "UserAgent", "Cookies", "Login", "Password",
// "validator", "Proxy", "NoProxy", "Connections", "ReaderConnection", "FirstOffset" (a new
// download's first reader starts there: lane 0 opens with the run at that byte instead of the
// source's first block). Written back after each
// connect of lane 0: "serverName" and "forwardedURI".
//
// Locks: stateLock_ is held by lane 0 for each pass and by Init. Destroy aborts a blocked read
// through every lane's open source. Pause and resume set the flag without a lock and wake every
// lane.
#pragma once

#include "KorvoPlugin.h"
#include "engine/builtins/UriLanes.h"
#include "engine/builtins/UriSource.h"
#include "os/KorvoEvent.h"
#include "os/KorvoThread.h"

#include <cstdint>
#include <mutex>
#include <string>

class PYRPluginUriFile : public KorvoOS::CKorvoThread {
public:
    static constexpr uint32_t kPauseDropMs = 1000; // a longer pause drops the connection
    static constexpr uint64_t kRunBytes = UriLanes::kRunBytes;
    // While a new download opens (after the size is reported) the job hands out no chunks; the
    // first claim waits for its wake-up, at most this many times this long.
    static constexpr int kOpenWaits = 100;
    static constexpr uint32_t kOpenWaitMs = 10;
    static constexpr uint32_t kDefaultConnections = 4;
    static constexpr uint32_t kMaxConnections = 16;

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
    using Lane = UriLanes::Lane;
    using Fetch = UriLanes::Fetch;

    static void WorkerMain(const KorvoOS::StopFlag* stop, void* user, uintptr_t);
    void Worker(const KorvoOS::StopFlag* stop);
    // The job's wake-up (PYRPluginHost::SetWakeUp): every idle wait looks again.
    static void WakeUpMain(void* self);
    // Lane 0 of a new download opened at "FirstOffset": claims the run its opening request
    // fetches, once the job has opened (no other lane runs yet, so nobody has claimed it). False
    // when the offset lies past the end or the job hands nothing out.
    bool ClaimFirstOffsetRun(uint64_t serverSize, Fetch& fetch, const KorvoOS::StopFlag* stop);
    void RequestClaimedRun(Lane& lane, Fetch& fetch);
    bool Connect(Fetch& fetch, const KorvoOS::StopFlag* stop);
    void Report(int32_t code);
    std::u16string Option(const char16_t* name, bool* found = nullptr);
    // An option of 1 to `maxDigits` decimal digits (at most 19), else false.
    bool DecimalOption(const char16_t* name, size_t maxDigits, uint64_t* value);

    std::mutex stateLock_;
    PYRPluginHostServices* services_ = nullptr;
    UriSource source_; // filled by Init, read by every lane
    UriLanes lanes_;   // made by Init, fixed afterwards
    // The source version the valid chunks came from (option "validator", then each connect's),
    // sent as If-Range; empty when none is known. Written by lane 0 only.
    std::u16string validator_;
    // Option "FirstOffset", rounded down to its chunk; used by a new download's first connect.
    uint64_t firstOffset_ = 0;
    bool hasFirstOffset_ = false;
    std::u16string connectedVersion_;  // what lane 0's source reported at its last connect
    KorvoOS::CKorvoEvent wake_{false}; // pause, resume and destroy end lane 0's idle wait
    // Set by the worker, under endLock_, when it ends on its own (long pause, failed connect), so
    // that a resume arriving while it winds down still starts it again.
    std::mutex endLock_;
    bool ended_ = false;
};
