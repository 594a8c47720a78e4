// PYRPluginUriFile: the built-in plug-in of kind "UriFile". One worker thread opens the source
// through the URI file layer (no cache files: an HTTP source is the in-memory kind), reports the
// size and seekability, and then asks the job for one chunk at a time, reading it from one open
// range request that continues across consecutive chunks; a jump, or a chunk 512 MiB or more past
// the request's start, makes a new request.
//
// A source that answers without ranges is read in order from its one answer: the worker skips
// forward to the chunk the job hands out and reconnects only for a chunk the stream has passed.
//
// Each connect compares the source's version (strong ETag, else Last-Modified) with the one the
// download's chunks came from (option "validator", saved by the job with the descriptor) and sends
// it as If-Range; a changed source makes the job drop every valid chunk and start from zero
// (PYRPluginHost::ReportSourceVersion). A source or descriptor without a version works as before.
//
// Options: "uri" (required), "ReferrerURL", "UserAgent", "Cookies", "Login", "Password",
// "validator", "Proxy", "NoProxy". Written back after each connect: "serverName" and
// "forwardedURI".
//
// Locks: stateLock_ is held by the worker for each pass and by Init; connLock_ guards the open
// IUriFile between the worker's connect/release and Destroy, which aborts a blocked read through
// it. Pause and resume set the flag without a lock and wake the worker.
#pragma once

#include "KorvoPlugin.h"
#include "os/KorvoEvent.h"
#include "os/KorvoThread.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class IUriFile;

class PYRPluginUriFile : public KorvoOS::CKorvoThread {
public:
    static constexpr uint64_t kMaxRequestBytes = 0x20000000; // 512 MiB per range request
    static constexpr uint32_t kPauseDropMs = 1000;           // a longer pause drops the connection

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

private:
    static void WorkerMain(const KorvoOS::StopFlag* stop, void* user, uintptr_t);
    static int32_t Credentials(void* context, std::string* user, std::string* password);
    void Worker(const KorvoOS::StopFlag* stop);
    bool Connect(std::vector<uint8_t>* buffer, uint64_t* serverSize);
    void ReleaseFile();
    bool ReadChunk(const KorvoOS::StopFlag* stop, uint64_t chunk, uint64_t serverSize,
                   uint8_t* buffer);
    void Report(int32_t code);
    std::u16string Option(const char16_t* name, bool* found = nullptr);

    std::mutex stateLock_;
    std::mutex connLock_;
    IUriFile* file_ = nullptr; // open source; null while disconnected
    PYRPluginHostServices* services_ = nullptr;
    std::u16string uri_, referrer_, userAgent_, cookies_, login_, password_;
    // The source version the valid chunks came from (option "validator", then each connect's),
    // sent as If-Range; empty when none is known.
    std::u16string validator_;
    bool sequential_ = false; // the open source answered without ranges (worker only)
    // Options "Proxy" and "NoProxy": when present they replace the proxy environment variables
    // ("Proxy" empty: direct).
    std::u16string proxy_, noProxy_;
    bool hasProxy_ = false, hasNoProxy_ = false;
    std::atomic<uint8_t> paused_{0};
    KorvoOS::CKorvoEvent wake_{false}; // pause, resume and destroy end the worker's idle wait
    // Set by the worker, under endLock_, when it ends on its own (long pause, failed connect), so
    // that a resume arriving while it winds down still starts it again.
    std::mutex endLock_;
    bool ended_ = false;
};
