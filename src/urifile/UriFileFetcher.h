// UriFileFetcher: the worker thread of the cached HTTP kind. It runs a transfer stream laid into
// its own 6,000,000-byte region (allocated once, at construction), takes the ranges its owner
// wants, copies what the stream has received to the owner, and reports through events:
//
//   0 kEventCredentials  CredentialsEvent: a 401 arrived; fill the user name and password
//   1 kEventData         DataEvent: bytes received for a range (multiples of 32 KiB, or a range's end)
//   2 kEventIdle         nothing to do, or room for more ranges in flight and nothing wanted:
//                        the owner may ask for more
//   3 kEventConnected    ConnectedEvent: the first usable response arrived (size, ranges, version)
//   4 kEventSizeKnown    SizeEvent: the total size became known later
//   5 kEventEnded        the thread is ending
//
// The owner answers each event with a result code; a non-zero answer stops the fetcher (recorded as
// its error). Events come on the fetcher's thread, never with a fetcher lock held, so the handler
// may call RequestRange and the queries.
//
// Wanted list: a range longer than 1 MiB is added in pieces of 1 MiB. A new range is merged with a wanted range it overlaps or lies within 64 KiB of,
// when the merged range stays within 1 MiB; merging repeats against the others; else it is
// appended. Up to kMaxActive wanted ranges at a time become active: requested from the stream and
// copied as they arrive, lowest first; a range is finished before the next is copied from.
//
// Locks (never held across an event): stateLock_ (start/stop), listsLock_ (wanted/active lists),
// streamLock_ (every stream call but Abort), pointerLock_ (the stream pointer, for Abort).
#pragma once

#include "http/PoolAllocator.h"
#include "http/UriFileResult.h"
#include "os/KorvoEvent.h"
#include "os/KorvoThread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kvhttp {
class TransferStream;
}

class UriFileFetcher {
public:
    enum Event : int32_t {
        kEventCredentials = 0,
        kEventData = 1,
        kEventIdle = 2,
        kEventConnected = 3,
        kEventSizeKnown = 4,
        kEventEnded = 5,
    };
    struct CredentialsEvent {
        std::string* user;
        std::string* password;
    };
    struct DataEvent {
        uint64_t offset;
        uint64_t length;
        const uint8_t* bytes;
    };
    struct ConnectedEvent {
        uint64_t totalSize;
        bool sizeKnown;
        bool sequential;
        // The first response's version: its strong ETag, else its Last-Modified; "" for none.
        const char* validator;
    };
    struct SizeEvent {
        uint64_t totalSize;
    };
    using EventHandler = UFResult (*)(void* owner, int32_t event, void* data);

    // Fetcher states.
    enum : int32_t { kFailed = 1, kNeedsCredentials = 2, kRunning = 3, kStopped = 4 };

    static constexpr size_t kRegionBytes = 6000000;
    static constexpr size_t kCopyBytes = 524288;   // largest copy per event
    static constexpr size_t kCopyUnit = 32768;     // copies are multiples of this, or a range's end
    static constexpr uint64_t kMergeGap = 65536;   // wanted ranges this close are merged...
    static constexpr uint64_t kMergeLimit = 1048576; // ...while the result stays within this
    static constexpr uint64_t kStreamPiece = 262144; // an active range is asked of the stream in these
    static constexpr size_t kMaxActive = 3; // active ranges (3 MiB) stay well within the stream's 4 MiB of blocks
    static constexpr uint32_t kIdleWaitMs = 500;
    static constexpr uint32_t kActivityWaitMs = 2; // longest socket wait between copy passes

    struct Options {
        const char* url = nullptr; // NUL-terminated; copied
        const char* referer = nullptr;
        const char* userAgent = nullptr;
        const char* cookie = nullptr;
        uint32_t connections = 2;
        bool sequential = false;
        // The version of the bytes the owner holds already (strong ETag or HTTP date), or null:
        // ranged requests carry it as "If-Range:", so a changed resource answers with its whole
        // new version instead of a range of it.
        const char* ifRange = nullptr;
    };

    UriFileFetcher(EventHandler handler, void* owner);
    ~UriFileFetcher();
    UriFileFetcher(const UriFileFetcher&) = delete;
    UriFileFetcher& operator=(const UriFileFetcher&) = delete;

    // Stops a running fetcher, creates the stream and starts the thread. UF_FAIL when the stream
    // cannot be created (bad URL, options, region too small), UF_NO_SPACE without a region.
    UFResult Start(const Options& options);
    // Aborts the stream, ends the thread and waits for it, closes the stream, drops both lists.
    // Must not be called from an event handler.
    void Stop();

    // Adds [offset, offset + length) to the wanted list (clipped to a known size; a range at or
    // beyond it is ignored) and wakes the thread. UF_FAIL unless running.
    UFResult RequestRange(uint64_t offset, uint64_t length);
    // Narrows [*offset, *offset + *length) to its first part that no wanted or active range covers
    // (*length 0 when all of it is covered).
    void NotCovered(uint64_t* offset, uint64_t* length);
    // Drops the wanted and active lists and cancels the stream's requests.
    void CancelRequests();
    // Clears the pause mark and wakes the thread.
    void Resume();

    int32_t State() const { return state_; }
    UFResult Error() const { return error_; }

private:
    struct Range {
        uint64_t start;
        uint64_t end;
        uint32_t progressTick; // when bytes of it were last copied (or it became active)
    };
    // An active range that copies nothing for this long is asked of the stream again: its
    // request may have been released while the stream served another range.
    static constexpr uint32_t kStallRetryMs = 3000;

    static void ThreadMain(const KorvoOS::StopFlag* stop, void* user, uintptr_t context);
    void Run(const KorvoOS::StopFlag* stop);
    UFResult Connect(const KorvoOS::StopFlag* stop);
    bool CreateStream();
    void CloseStream();
    void Fail(UFResult code);
    bool Running(const KorvoOS::StopFlag* stop) const;
    // Copies what the stream holds for active ranges; false when the pass must end.
    bool CopyPass(const KorvoOS::StopFlag* stop, bool* copied, bool* finished);
    bool NoteSize();
    void ActivateWanted();
    void ParkAt(uint64_t start);
    void Touch(uint64_t start);
    bool AskOwner();
    void AddWanted(Range range); // listsLock_ held

    EventHandler handler_;
    void* owner_;
    std::unique_ptr<unsigned char[]> region_;
    kvhttp::PoolAllocator pool_;
    KorvoOS::CKorvoThread thread_;
    KorvoOS::CKorvoEvent wake_{true};
    std::mutex stateLock_;
    std::mutex listsLock_;
    std::mutex streamLock_;
    std::mutex pointerLock_;
    kvhttp::TransferStream* stream_ = nullptr; // in pool_
    uint8_t* copyBuffer_ = nullptr;            // kCopyBytes, in pool_
    std::vector<Range> wanted_;
    std::vector<Range> active_;
    char url_[4096] = {};   // the stream's URL; gains a user part after a 401
    std::string referer_, userAgent_, cookie_, ifRange_;
    char validator_[2049] = {}; // the first response's validator, for the connected event
    Options options_;       // string fields point at the copies above
    std::atomic<bool> paused_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int32_t> state_{kStopped};
    std::atomic<UFResult> error_{UF_OK};
    uint64_t totalSize_ = 0; // as the stream reported it (listsLock_)
    bool sizeKnown_ = false;
};
