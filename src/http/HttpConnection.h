// One persistent HTTP connection of a transfer: its request queue, the request/response exchange
// with one request pipelined ahead, redirects and resets. Non-blocking; advanced by Advance().
//
// The connection never touches block buffers itself: the transfer asks it for the current
// response's body position and has it receive body bytes straight into the block it chose.
// All buffers live in the transfer's pool (Init); nothing is allocated afterwards.
#pragma once

#include "http/ChunkedDecoder.h"
#include "http/ConnectionSocket.h"
#include "http/HttpResponseParser.h"
#include "http/Transport.h"
#include "http/UriFileResult.h"

#include <cstddef>
#include <cstdint>

namespace kvhttp {

class PoolAllocator;

// Limits of the connection's fixed buffers.
constexpr size_t kUrlBufferBytes = 4096;
constexpr size_t kUserAgentBytes = 2048;
constexpr size_t kCookieBytes = 65536;
constexpr size_t kMaxHostChars = 511;
constexpr uint32_t kConnectionTimeoutMs = 15000;
constexpr int kRedirectLimit = 20;
constexpr int kQueueEntries = 7;

// "Until the server closes" as a remaining body length.
constexpr uint64_t kUnlimited = UINT64_MAX;

enum class ConnState : int32_t {
    Idle = 0,
    AuthRequired = 1,
    Connecting = 2,
    Connected = 3,
    CloseAfterResponse = 4,
    Failed = 5,
};

// Exchange steps of a connected connection.
enum class ExchangeStep : int32_t {
    Ready = 0,        // ready to send the next request
    Sending = 1,      // sending a request; its response is next
    Headers = 2,      // receiving the header block
    Body = 3,         // receiving the body
    SendingAhead = 4, // sending the next request while the current body still arrives
};

// Longest pause before a connection is tried again after a failed attempt.
constexpr uint32_t kMaxRetryDelayMs = 1000;
constexpr uint32_t kFirstRetryDelayMs = 25;

// What a new response told the transfer. The validator texts point into the connection and stay
// valid until its next response.
struct ResponseFacts {
    uint64_t totalSize = 0;
    bool sizeKnown = false;
    HeaderValue etag;
    HeaderValue lastModified;
};

class HttpConnection {
public:
    // Result of a body receive.
    //   Data     bytes were delivered
    //   Nothing  nothing to deliver now
    //   Closed   the connection closed or broke inside the body
    //   Ended    a body of unknown length ended (its last chunk arrived)
    //   Failed   malformed body framing or more data than the response announced; State() is
    //            Failed and Error() holds the code
    enum class BodyResult { Data, Nothing, Closed, Ended, Failed };

    // Copies the URL and the optional header values (referer null or shorter than 4096 bytes;
    // a userAgent of 2048 or a cookie of 65536 characters or more is ignored) and takes its
    // buffers from `pool`. False when the pool is too small or a text does not fit.
    // Ranged requests carry "If-Range:" with the `*length` bytes at `text` while *length is not 0
    // (the transfer's validator, which it keeps current).
    // The proxy settings (texts owned by the transfer, alive as long as this connection).
    void UseProxy(const ProxySettings& settings) { proxy_ = settings; }
    void UseIfRange(const char* text, const size_t* length) {
        ifRange_ = text;
        ifRangeLength_ = length;
    }
    bool Init(PoolAllocator& pool, const char* url, const char* referer, const char* userAgent,
              const char* cookie, uint32_t blockSize);

    // One step of the exchange; `now` is the millisecond tick.
    void Advance(uint32_t now);

    ConnState State() const { return state_; }
    ExchangeStep Step() const { return step_; }
    bool GaveUp() const { return gaveUp_; }
    UFResult Error() const { return error_; }
    // Why the connection failed, for people (a TLS failure names the host and the reason); empty
    // when there is nothing to add to the code.
    const char* ErrorText() const { return errorText_; }
    // Why its last attempt failed (UF_CAUSE_..., or an HTTP status), and the tick it did; kept
    // through later resets until another failure says more.
    uint32_t Cause() const { return cause_; }
    uint32_t CauseAt() const { return causeAt_; }
    // Decrypted response bytes are held: readable without waiting on the socket.
    bool Buffered() const { return transport_.Buffered(); }
    // The response stream was cut without the TLS close_notify.
    bool Truncated() const { return transport_.Truncated(); }

    // Queues [start, start + length); whole = the whole resource (start 0, length unknown).
    // False when the queue of 7 is full.
    bool Queue(uint64_t start, uint64_t length, bool whole);
    // Bytes queued and not yet received (a whole request of unknown size counts as kUnlimited).
    uint64_t Outstanding() const;
    int QueueLength() const { return count_; }
    // If a queued range holds `offset`, its end (kUnlimited for an open one); else 0.
    uint64_t QueuedEndAt(uint64_t offset) const;
    // The lowest queued start above `offset`, or kUnlimited.
    uint64_t NextQueuedStartAfter(uint64_t offset) const;

    // Closes the socket and puts in-flight requests back at the front of the queue (ranged
    // ones from the start of their block); state idle. Keeps the queue.
    void Reset();
    // Reset after a failed attempt (refused or broken connection, an answer cut short, a 503):
    // the next connect waits a delay that doubles with every failure in a row, up to
    // kMaxRetryDelayMs.
    void ResetAfterFailure(uint32_t now);
    // The transfer gained new body bytes from this connection: the next failure retries at once.
    void NoteProgress() { failures_ = 0; }
    // Failed attempts since the last progress.
    uint32_t Failures() const { return failures_; }
    // Milliseconds until an idle connection with queued requests may connect again (0: now).
    uint32_t RetryDelay(uint32_t now) const;
    // Milliseconds until the connection's own timers need a pump (a retry pause ending, a
    // connect or inactivity limit passing); 0 when it needs one now; UINT32_MAX when none runs.
    uint32_t NextTimerMs(uint32_t now) const;
    // A "503 Service Unavailable" arrived since the last call.
    bool TakeUnavailable() {
        bool u = unavailable_;
        unavailable_ = false;
        return u;
    }
    // Connection attempts made so far.
    uint32_t Attempts() const { return attempts_; }
    // The current response's body is framed in chunks.
    bool Chunked() const { return chunked_; }
    // Reset plus an empty queue, a cleared redirect count and error; leaves a failed state.
    void Clear();

    // A new response arrived since the last call: its facts, once.
    bool TakeNewResponse(ResponseFacts* facts);
    // True while body bytes of the current response are expected.
    bool InBody() const;
    uint64_t BodyOffset() const { return bodyOffset_; }
    uint64_t BodyRemaining() const { return bodyRemaining_; }
    bool BodyIsWhole() const;
    // Receives up to `max` body bytes into `dst` (carried-over header bytes first).
    BodyResult ReceiveBody(void* dst, size_t max, size_t* got);
    // The server closed a response of unknown length: the body ends here.
    void EndBodyAtClose();

    // What the connection is waiting for on its socket: completion of a connect, room to send the
    // rest of a request, or response bytes. False when it has no socket to wait on.
    bool WaitInterest(ConnWait* wait) const;

    const char* Url() const { return url_; }
    const char* Server() const { return server_; }

private:
    struct Entry {
        uint64_t start;
        uint64_t length;
        bool whole;
    };

    void StartConnect(uint32_t now);
    void CloseSocket();
    void Fail(UFResult code);
    void FailTls(); // Fail with the transport's TLS code and text
    void PopFront();
    bool BuildRequest(const Entry& entry);
    bool SendPending();
    void ReceiveHeaders();
    void OnResponse(UFResult result, const HttpResponse& response);
    void KeepFacts(const HttpResponse& response, uint64_t totalSize, bool sizeKnown);
    void FinishResponseIfDone();
    void TookBody(size_t n);
    BodyResult ReceiveChunked(void* dst, size_t max, size_t* got);
    enum class Framing { Data, Wait, Done, Closed, Error };
    Framing AdvanceFraming();
    bool ChunkTailDone();

    ConnState state_ = ConnState::Idle;
    ExchangeStep step_ = ExchangeStep::Ready;
    UFResult error_ = UF_OK;
    bool gaveUp_ = false;
    ConnTransport transport_;    // plain TCP or TLS
    ProxySettings proxy_;        // which proxy each connect goes through
    bool viaProxy_ = false;      // plain http through a proxy: absolute-form requests
    std::string_view proxyUser_; // the proxy's user part (into the settings' text)
    char errorText_[ConnTransport::kErrorTextBytes] = {}; // why the connection failed, or empty
    uint32_t blockSize_ = 65536;

    char* url_ = nullptr;                   // kUrlBufferBytes, current URL (redirects change it)
    char* referer_ = nullptr;               // copy, or null
    char* userAgent_ = nullptr;             // copy, or null (default agent)
    char* cookie_ = nullptr;                // copy, or null
    const char* ifRange_ = nullptr;         // the transfer's validator, or null
    const size_t* ifRangeLength_ = nullptr; // its current length
    char* request_ = nullptr;               // kRequestBufferBytes
    size_t requestSent_ = 0;
    size_t requestTotal_ = 0;
    char* header_ = nullptr; // kHeaderBufferBytes; after a header block, its tail is body carry
    size_t headerUsed_ = 0;
    size_t carryPos_ = 0;    // next carried-over body byte in header_
    char* server_ = nullptr; // kHeaderBufferBytes, "Server:" of the last response, NUL-terminated
    char* validators_ = nullptr; // kHeaderBufferBytes, ETag then Last-Modified of the last response

    Entry queue_[kQueueEntries] = {};
    int count_ = 0;             // queued entries, oldest first
    int inFlight_ = 0;          // entries at the front whose request was (being) sent: 0, 1 or 2
    bool haveResponse_ = false; // entry 0's header block has arrived
    bool newResponse_ = false;
    ResponseFacts facts_;
    uint64_t bodyOffset_ = 0;
    uint64_t bodyRemaining_ = 0;

    bool chunked_ = false; // the current response's body comes in chunks
    ChunkedDecoder chunk_;

    int redirects_ = 0;
    uint32_t activity_ = 0; // restarted on every successful receive and on connect
    uint32_t failures_ = 0; // failed attempts since the last progress
    uint32_t retryAt_ = 0;  // tick before which no new connect starts (while failures_ != 0)
    uint32_t attempts_ = 0;
    bool unavailable_ = false;
    uint32_t cause_ = 0; // UF_CAUSE_... or an HTTP status
    uint32_t causeAt_ = 0;

    void NoteCause(uint32_t cause);
    void NoteSocketCause();           // from the socket call that just failed
    void NoteReceiveEnd(int result);  // a receive that ended the answer: closed (0) or failed
};

} // namespace kvhttp
