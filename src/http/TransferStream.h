// The transfer stream: reads a resource named by a URL as a seekable byte stream.
//
// Three kinds, chosen from the URL's scheme:
//   - "http://"  an HTTP transfer fetched in fixed-size blocks over one or more persistent
//                connections, with ranged requests, one request pipelined ahead per connection,
//                redirects, Basic authentication from the URL's user part, and a fall-back to a
//                plain sequential download when ranges do not work;
//   - "nolo://"  the binary "nolo://" transport (blocking calls only);
//   - anything else: a local file path, opened read-only with C stdio.
//
// Nothing runs in the background: the HTTP engine advances only when the owner pumps it, and every
// operation pumps. Blocking variants loop over pump and a wait on socket readiness (bounded by the
// transfer's limits) and end as soon as the stream is aborted.
//
// Memory: the stream object, its context, request records, blocks and connections are all laid in
// one PoolAllocator at creation; nothing is allocated while data flows. Create with a caller's
// pool (e.g. one laid over a region inside the caller) or with null, in which case the stream
// allocates a 4 MiB region from the heap at creation and frees it at Close. With the default
// options an HTTP stream needs about 2.2 MiB of pool.
//
// Threads: a stream is not thread-safe; its owner serialises every call. The one exception is
// Abort/ClearAbort, which may be called from another thread while a blocking call waits.
//
// Results are URI-file result codes (http/UriFileResult.h).
#pragma once

#include "http/TransferOptions.h"
#include "http/UriFileResult.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kvhttp {

class PoolAllocator;
struct TransferContext;
struct NoloSlot;

enum class StreamKind : int32_t {
    LocalFile = 0,
    Http = 1,
    Nolo = 2,
};

// The heap region a stream makes for itself when it is created without a pool.
constexpr size_t kDefaultStreamPoolBytes = 4194304;

class TransferStream {
public:
    // Creates a stream for `url` (NUL-terminated). `pool` may be null (see above); when given, the
    // stream allocates from it and Close rewinds it to the mark it had before Create, so the
    // caller can reuse its region for the next stream. `options` may be null for the defaults.
    // Returns null when: the URL is null; blockCount, blockSize or connections is 0; blockSize is
    // not a power of two; the referer is 4096 characters or longer; the pool is too small; an
    // "http://" URL does not parse; a local file cannot be opened; a "nolo://" open fails.
    // No request is sent yet: the first pump starts the transfer.
    static TransferStream* Create(const char* url, PoolAllocator* pool,
                                  const TransferOptions* options);

    // Closes the file / transfer / transport and frees the stream (and its heap region if it made
    // one). Null is accepted. The pointer is invalid afterwards.
    static void Close(TransferStream* stream);

    StreamKind Kind() const { return kind_; }

    // Advances the HTTP engine: takes whatever the sockets hold, as far as blocks are free; other
    // kinds: nothing.
    void Pump();

    // HTTP: waits until a socket of the transfer is ready, the stream is aborted, a limit of the
    // transfer falls due or `maxMs` pass, whichever comes first; it does not pump. For an owner
    // that drives the stream with non-blocking calls and would otherwise sleep blind between
    // pumps. Other kinds: returns at once.
    void WaitForActivity(uint32_t maxMs);

    // Waits until data for the read position is available (pump + waits on the sockets). UF_OK, or
    // UF_WOULD_BLOCK when aborted, UF_HTTP_UNAUTHORIZED on a 401, the stored error (UF_FAIL when
    // none) on failure. Other kinds: UF_OK at once.
    UFResult Connect();

    // Moves the read position. Origins as in SeekOrigin. HTTP: needs the first response (non-
    // blocking before it: UF_PENDING); in sequential mode moving backwards is UF_NOT_SUPPORTED;
    // a position past a known size becomes the size. Unknown origin: UF_FAIL.
    UFResult Seek(int32_t origin, uint64_t distance, bool block);
    uint64_t Tell() const;

    // Copies up to *length bytes from the read position into `buffer` and advances it; *length
    // becomes the bytes copied. Non-blocking: copies what is held now (possibly 0 bytes, UF_OK).
    // Blocking: waits until *length bytes arrived or the end is reached; UF_WOULD_BLOCK when
    // aborted. Nothing copied at a known end: UF_END_OF_FILE. Failed transfer: UF_FAIL (or the
    // stored error when waiting for the first response); 401: UF_HTTP_UNAUTHORIZED.
    UFResult Read(void* buffer, uint32_t* length, bool block);

    // *atEnd = true when the size is known and the position has reached it.
    UFResult AtEnd(bool* atEnd, bool block);

    // Queues [offset, offset + length) to be fetched. Before the first response: UF_PENDING;
    // sequential: UF_NOT_SUPPORTED; no free request record: UF_NO_SPACE. The range is clipped to
    // the total size (the data received so far while the size is unknown). Local: UF_OK, nothing
    // done; "nolo://": UF_NOT_IMPLEMENTED.
    UFResult RequestRange(uint64_t offset, uint64_t length);

    // Narrows [*offset, *offset + *length) to its first part not yet held in a block: skips the
    // held prefix, then cuts at the next held byte. *length 0 on return: nothing missing. Local
    // files: nothing is ever missing.
    UFResult FindMissingRange(uint64_t* offset, uint64_t* length);

    // Drops every pending request and resets every connection (not in sequential mode).
    UFResult CancelRequests();

    // Total size and whether it is known (HTTP only, else UF_NOT_SUPPORTED). Needs the first
    // response (non-blocking before it: UF_PENDING).
    UFResult Size(uint64_t* total, bool* known, bool block);

    // *sequential = true when the HTTP transfer runs without ranges (no random access). Local and
    // "nolo://": false.
    UFResult Sequential(bool* sequential, bool block);

    // The first connection's "Server:" value / current URL after redirects, NUL-terminated into
    // `text`. HTTP only (UF_NOT_SUPPORTED otherwise); UF_FAIL when it does not fit `capacity`.
    UFResult ServerName(char* text, size_t capacity) const;
    UFResult ForwardedUrl(char* text, size_t capacity) const;
    // The validator of the first response (its strong ETag, else its Last-Modified; empty text
    // when it had neither), NUL-terminated into `text`. HTTP only (UF_NOT_SUPPORTED otherwise);
    // needs the first response (non-blocking before it: UF_PENDING); UF_FAIL when it does not fit.
    UFResult Validator(char* text, size_t capacity, bool block);

    // Sets / clears the aborted flag. Safe from another thread; ends blocking waits only.
    void Abort();
    void ClearAbort();

    // Transfer state (HTTP; other kinds report headers and size as known when they have them).
    bool Aborted() const;
    bool HeadersKnown() const;
    bool SizeKnown() const;
    bool NeedsAuthentication() const; // a 401 arrived: close and open again with credentials
    bool Failed() const;
    UFResult ErrorCode() const; // the code the transfer failed with, 0 when none
    // Why its connections last failed when it failed (UF_CAUSE_..., or an HTTP status; 0: none).
    uint32_t FailureCause() const;
    // Why the transfer failed, for people ("certificate verification failed for host:443: ..."),
    // empty when the code says it all.
    const char* ErrorText() const;

    // Body bytes received from the network since creation (HTTP), for rate reporting.
    uint64_t ReceivedBytes() const;
    // Connections attempted since creation (HTTP), to show how retries are paced.
    uint32_t ConnectAttempts() const;

private:
    TransferStream() = default;
    ~TransferStream() = default;
    TransferStream(const TransferStream&) = delete;
    TransferStream& operator=(const TransferStream&) = delete;

    UFResult LocalSeek(int32_t origin, uint64_t distance);

    StreamKind kind_ = StreamKind::LocalFile;
    PoolAllocator* pool_ = nullptr;      // the pool everything lives in
    size_t poolMark_ = 0;                // pool cursor before Create, restored by Close
    unsigned char* ownRegion_ = nullptr; // heap region made at creation when no pool was given
    PoolAllocator* ownPool_ = nullptr;   // heap pool over ownRegion_, or null

    void* file_ = nullptr;            // local file (C stdio FILE*)
    TransferContext* http_ = nullptr; // HTTP transfer, in the pool
    NoloSlot* nolo_ = nullptr;        // "nolo://" transport, in the pool
    uint64_t position_ = 0;           // local and "nolo://" read position
};

// Owns a stream and closes it when it goes out of scope.
struct TransferStreamCloser {
    void operator()(TransferStream* stream) const { TransferStream::Close(stream); }
};
using TransferStreamPtr = std::unique_ptr<TransferStream, TransferStreamCloser>;

} // namespace kvhttp
