// The HTTP transfer behind a TransferStream of kind Http: request records, block buffers and
// connections, advanced by Pump (schedule, distribute, collect). Every object lives in the pool it
// was created in; nothing is allocated afterwards.
//
// Not thread-safe; the owning stream serialises calls. Only `aborted` is written from other
// threads (TransferStream::Abort).
#pragma once

#include "http/ProxyConfig.h"
#include "http/TransferOptions.h"
#include "http/UriFileResult.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kvhttp {

// a + b, or UINT64_MAX when the sum would wrap.
inline uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    return a + b < a ? UINT64_MAX : a + b;
}

class HttpConnection;
class PoolAllocator;
struct ResponseFacts;

// A gap between two pumps longer than this is time the owner did not pump; it does not count
// against the progress limit.
constexpr uint32_t kUnpumpedGapMs = 1000;
// The longest a blocking wait sleeps without looking at the transfer again (its limits end it
// sooner when they run out).
constexpr uint32_t kMaxWaitMs = 1000;
// While a connection's bytes wait for a block (the reader holds them all, or another connection
// fills the block they belong to), waits look again after this long instead of on the socket.
constexpr uint32_t kBlockedRetryMs = 2;
// Without a wake handle, waits look at the abort flag this often.
constexpr uint32_t kAbortPollMs = 25;

struct TransferContext {
    // A range callers or the scheduler asked for. length 0 = from start to the end (sequential).
    struct Request {
        bool inUse;
        bool automatic; // made by the scheduler or by a read, not asked for by the caller
        uint64_t start;
        uint64_t length;
        Request* next;
    };
    // A block buffer; held bytes are [start, start + filled).
    struct Block {
        bool inUse;
        uint64_t start;
        uint32_t filled;
        unsigned char* data;
        Block* next;
        int filler; // index of the connection filling it, -1 when none
    };
    struct Slot {
        Block* block; // the block this connection is filling, or null
        HttpConnection* connection;
        bool blocked; // its body bytes wait for a block, not for the network
    };

    // Lays a transfer for `url` into `pool`; null when the pool is too small or an option text
    // does not fit. Options were checked by the caller.
    static TransferContext* Create(PoolAllocator& pool, const char* url,
                                   const TransferOptions& options);
    // Closes every socket. The memory goes with the pool.
    void Destroy();

    // Sends what is due and receives what has arrived, round after round while data keeps coming;
    // with `until` set, it stops after the first round at whose end that offset is held. The open
    // and the waits for an answer's headers pump only until the bytes at the position are in: an
    // opening answer can be a whole run, and taking all of it in before the open (or the size and
    // version look-ups after it) return keeps the caller, and on a busy machine the connections
    // queued behind it for the CPU, from the bytes a reader waits for. Reads pump fully.
    void Pump(const uint64_t* until = nullptr);
    UFResult Connect();
    UFResult Read(void* buffer, uint32_t* length, bool block);
    UFResult Seek(int32_t origin, uint64_t distance, bool block);
    UFResult AtEnd(bool* atEnd, bool block);
    UFResult Size(uint64_t* total, bool* known, bool block);
    UFResult Sequential(bool* sequential, bool block);
    UFResult RequestRange(uint64_t offset, uint64_t length);
    UFResult FindMissingRange(uint64_t* offset, uint64_t* length);
    UFResult CancelRequests();
    UFResult ServerName(char* text, size_t capacity) const;
    UFResult ForwardedUrl(char* text, size_t capacity) const;
    // The first response's validator (NUL-terminated; empty when it had none). Needs the first
    // response, like Size.
    UFResult Validator(char* text, size_t capacity, bool block);

    // Pump, then the answer of an operation that needs the first response (see the stream).
    UFResult WaitForHeaders(bool block);
    // Waits before the next pump of a blocking call, without spinning: one poll over the
    // connections' sockets (each for what it waits on: a connect, room to send, response bytes)
    // and the wake handle that Abort sets, until one is ready or the nearest limit of the
    // transfer (progress limit, a connection's retry pause or inactivity limit) or kMaxWaitMs
    // comes.
    void WaitForActivity(uint32_t maxMs = UINT32_MAX);
    // Milliseconds until a limit of the transfer or of a connection needs a pump.
    uint32_t NextDeadlineMs(uint32_t now) const;
    // Sets / clears the aborted flag; safe from any thread. Abort ends a blocking wait at once.
    void Abort();
    void ClearAbort();

    TransferOptions options; // string fields are null: the connections hold the copies
    uint32_t blockSize = 0;

    std::atomic<bool> aborted{false};
    bool sequential = false;
    bool needsAuthentication = false;
    bool failed = false;
    bool headersKnown = false;
    bool sizeKnown = false;
    uint64_t position = 0;
    uint64_t totalSize = 0; // while unknown: the end of the data received so far
    UFResult error = UF_OK;
    char errorText[256] = {}; // the failing connection's explanation, or empty
    uint32_t cause = UF_CAUSE_NONE; // why the connections last failed when the transfer did
    ProxySettings proxy;      // texts in the pool
    uint64_t received = 0;    // body bytes received from the network

    Request* requests = nullptr; // options.requestSlots records
    Request* pending = nullptr;  // in order of creation
    Request* freeRequests = nullptr;
    Block* blocks = nullptr; // options.blockCount descriptors
    Block* filled = nullptr; // sorted by start
    Block* freeBlocks = nullptr;
    Block* cached = nullptr;  // the block that served the last read
    Slot* slots = nullptr;    // options.connections entries
    uint64_t lastAutoEnd = 0; // end of the last automatic request
    bool autoOutstanding = false;
    int wake = -1; // wake handle that ends blocking waits on Abort (-1: none)

    // Progress watch: the tick of the last new body byte (or of the last pump that wanted none).
    uint32_t progressTick = 0;
    uint32_t lastWatch = 0;
    uint32_t waitedMs = 0; // spent in WaitForActivity since the last watch
    bool watching = false;
    bool starved = false;         // a pump found body bytes but no free block for them
    bool unavailableSeen = false; // a 503 arrived since the last progress
    uint64_t discardHigh = 0;     // furthest re-sent byte discarded so far (sequential mode)

    // The first response's validator: a strong ETag, else Last-Modified (kind 0: none). Before
    // that response it holds the caller's options.ifRange (kind 0); ranged requests send it as
    // "If-Range:" whenever validatorLength is not 0.
    enum ValidatorKind { kNoValidator = 0, kEtag = 1, kLastModified = 2 };
    int validatorKind = kNoValidator;
    char* validator = nullptr; // kHeaderBufferBytes
    size_t validatorLength = 0;

    // Connection attempts over all connections.
    uint32_t ConnectAttempts() const;
    unsigned char* scratch = nullptr; // sink for bytes re-sent below what the reader needs
    uint32_t scratchSize = 0;

private:
    void Fail(UFResult code);
    static bool FinalError(UFResult code);
    bool SetProxy(PoolAllocator& pool, const TransferOptions& opts);
    void Schedule();
    void Distribute();
    bool Collect(uint32_t now);
    bool CollectOne(uint32_t now, uint32_t index, bool* stop);
    void FallBackToSequential();
    void Watch(uint32_t now);
    uint64_t WorkSignature() const;
    void Progress(uint32_t now, HttpConnection& connection);
    void RecordValidator(const ResponseFacts& facts);
    bool SameSource(const ResponseFacts& facts) const;
    bool HandOver(uint64_t start, uint64_t end);
    Slot* LeastLoaded();
    Request* AddRequest(uint64_t start, uint64_t length, bool automatic);
    void DropAutomaticRequests();
    void ReleaseConsumedRequests();
    void DropAllRequests();
    void EnsureRequested(uint64_t offset, uint64_t length);
    Block* FindBlock(uint64_t offset);
    Block* FindBlockStartingAt(uint64_t start);
    Block* AllocateBlock();
    void UnlinkFilled(Block* block);
    void InsertFilled(Block* block);
    void ReleaseSlotBlock(Slot& slot);
    bool NeededByPending(const Block* block) const;
    bool HeldAt(uint64_t offset);
};

} // namespace kvhttp
