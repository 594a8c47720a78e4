// UriFileObject: an IUriFile for an HTTP resource whose bytes are kept in a persistent partial-file
// store (PartialFile), so that a download survives restarts and reads are served from disk while
// the rest keeps arriving. CreateUriFile makes one when the caller names the cache's data, mask
// and info files.
//
// Two halves: the reading side (the IUriFile operations) and a fetcher (UriFileFetcher), a worker
// thread over a transfer stream that takes the ranges the reading side asks for and delivers what
// arrives through events, which this object writes into the cache. A cache found complete at open
// starts no fetcher at all.
//
// Fetch modes (SetFetchMode): 0 fetches only what is requested (reads request what they miss);
// 1 also fetches the whole resource in the background, in windows of about 1 MiB from the last
// delivery onward, wrapping to the start once.
//
// Info: 1 data file age, 2 always 1, 4 seekable (1 unless the transfer is sequential), 6 total size
// (UF_PENDING while unknown, or the fetcher's error once it failed), 7 bytes present at open plus
// bytes received since, 8 rate in bits per second; every other key is the info file's (5 computed:
// the data file's size on disk). GetInfo, RequestRange, Seek and blocking reads first wait until
// the first response was handled (or the file completed, failed or was aborted).
//
// Versions: the string 104 is the version the cached bytes are of (the source's strong ETag, else
// its Last-Modified), recorded from the first response and set by nobody else. A cache that is
// not complete sends it as "If-Range:" when it resumes; a first response naming another version
// drops every cached block before anything of the new version is written (see TakeVersion), so the
// cache never holds two versions. A cache found complete at open is served as it is.
//
// Locks, in this order: openLock_ (open and stop), positionLock_ (position and reads), stateLock_
// (state, sizes, counters); the store's own locks inside. The fetcher's events take stateLock_
// only, never the other two, so stopping (which waits for the fetcher) holds only openLock_.
#pragma once

#include "os/KorvoEvent.h"
#include "os/KorvoMutex.h"
#include "urifile/IUriFile.h"
#include "urifile/PartialFile.h"
#include "urifile/UriFileFetcher.h"
#include "urifile/UriFileParams.h"

#include <atomic>
#include <cstdint>

class UriFileObject : public IUriFile {
public:
    static constexpr size_t kMaxUriUnits = 4096;
    static constexpr uint64_t kWindowBytes = 1048576;
    static constexpr size_t kRateSamples = 500;

    UriFileObject();
    ~UriFileObject() override;
    UriFileObject(const UriFileObject&) = delete;
    UriFileObject& operator=(const UriFileObject&) = delete;

    // Opens the cache files (a name without "file:" gets it prefixed) and, unless the cache is
    // complete, starts the fetcher; returns without waiting for the server. UF_INVALID_PARAM
    // without all three cache names; UF_FAIL for a missing or over-long URI, a cache that cannot
    // be opened, or a fetcher that cannot start.
    UFResult Open(const UriFileParams& params, CredentialsCallback callback, void* context);
    // Stops the fetcher and closes the cache; state idle.
    void Stop();

    UFResult GetState(int32_t* state) override;
    UFResult Seek(uint64_t distance, int32_t origin) override;
    UFResult Tell(uint64_t* position) override;
    UFResult ReadAt(uint64_t offset, void* buffer, uint32_t* length, bool block) override;
    UFResult Read(void* buffer, uint32_t* length, bool block) override;
    UFResult Abort() override;
    UFResult ClearAbort() override;
    UFResult RequestRange(uint64_t offset, uint64_t length, int32_t reserved) override;
    UFResult CancelRequests() override;
    UFResult FindMissingRange(uint64_t* offset, uint64_t* length) override;
    UFResult SetInfo(int32_t key, uint64_t value) override;
    UFResult GetInfo(int32_t key, uint64_t* value) override;
    UFResult SetInfoString(int32_t key, const std::u16string& value) override;
    UFResult GetInfoString(int32_t key, std::u16string* value) override;
    UFResult SetInfoBlob(int32_t key, const std::vector<uint8_t>& value) override;
    UFResult GetInfoBlob(int32_t key, std::vector<uint8_t>* value) override;
    UFResult SetFetchMode(int32_t mode, int32_t kick) override;
    UFResult GetFetchMode(int32_t* mode) override;

private:
    static UFResult EventThunk(void* owner, int32_t event, void* data);
    UFResult OnEvent(int32_t event, void* data);
    UFResult OnData(const UriFileFetcher::DataEvent& e);
    UFResult OnIdle();
    UFResult OnConnected(const UriFileFetcher::ConnectedEvent& e);
    UFResult OnSizeKnown(uint64_t size);
    UFResult TakeVersion(const char* validator); // stateLock_ held
    void OnEnded();
    UFResult BecomeComplete(); // stateLock_ held
    // Changes the state when the transition is accepted; a change to failed sets ready.
    void SetState(int32_t state, UFResult reason);
    UFResult Fail(UFResult reason); // state failed; returns UF_FAIL
    bool WaitReady(bool block);
    UFResult RequestMissing(uint64_t offset, uint64_t length);
    UFResult RequestAligned(uint64_t offset, uint64_t length);
    uint64_t Rate();
    static bool ValidKey(int32_t key) { return key >= 0 && key <= 255; }

    KorvoOS::CKorvoMutex openLock_;
    KorvoOS::CKorvoMutex positionLock_;
    KorvoOS::CKorvoMutex stateLock_;
    KorvoOS::CKorvoEvent ready_{true}; // first response handled, complete, aborted or failed
    kvstore::PartialFile cache_;
    UriFileFetcher fetcher_;
    bool fetcherStarted_ = false;

    std::atomic<int32_t> state_{UF_STATE_IDLE};
    UFResult reason_ = UF_OK;             // given with the last state change
    std::atomic<bool> sequential_{true};  // until the first response says ranges work
    uint64_t totalSize_ = 0;              // stateLock_
    bool sizeKnown_ = false;              // stateLock_
    uint16_t blockSize_ = 128;            // the cache's block size
    uint64_t cursor_ = 0;                 // where the whole-file fetch continues (stateLock_)
    uint64_t position_ = 0;               // positionLock_
    uint64_t presentAtOpen_ = 0;
    uint32_t startTick_ = 0;              // transfer start (ms)
    uint64_t received_ = 0;               // bytes received since open (stateLock_)
    struct Sample {
        uint64_t bytes;
        uint32_t tick;
    };
    Sample samples_[kRateSamples] = {};   // ring of rate samples (stateLock_)
    size_t sampleCount_ = 0;              // samples taken (the ring holds the last 500)
    std::atomic<int32_t> fetchMode_{0};
    CredentialsCallback callback_ = nullptr;
    void* context_ = nullptr;
};
