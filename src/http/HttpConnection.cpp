// The connection's buffers and texts taken from the pool, its request queue, and the pump
// (Advance) with the waits and timers it leaves. Connecting, failures and resets are in
// HttpConnectionSetup.cpp, requests and response headers in HttpConnectionExchange.cpp, body
// reception and chunk framing in HttpConnectionBody.cpp.
#include "http/HttpConnection.h"

#include "http/ConnectionSocket.h"
#include "http/HttpRequest.h"
#include "http/PoolAllocator.h"

#include <cstring>

namespace kvhttp {

namespace {

char* CopyText(PoolAllocator& pool, const char* text, size_t length) {
    char* copy = static_cast<char*>(pool.Allocate(length + 1));
    if (copy) {
        std::memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

bool Expired(uint32_t now, uint32_t start, uint32_t limit) {
    // Signed distance on the wrapping tick: a start noted after `now` was taken (a receive later
    // in the same pump) is no time at all, not a huge one.
    int32_t elapsed = static_cast<int32_t>(now - start);
    return elapsed > static_cast<int32_t>(limit);
}

} // namespace

bool HttpConnection::Init(PoolAllocator& pool, const char* url, const char* referer,
                          const char* userAgent, const char* cookie, uint32_t blockSize) {
    blockSize_ = blockSize;
    url_ = static_cast<char*>(pool.Allocate(kUrlBufferBytes));
    request_ = static_cast<char*>(pool.Allocate(kRequestBufferBytes));
    header_ = static_cast<char*>(pool.Allocate(kHeaderBufferBytes));
    server_ = static_cast<char*>(pool.Allocate(kHeaderBufferBytes));
    validators_ = static_cast<char*>(pool.Allocate(kHeaderBufferBytes));
    if (!url_ || !request_ || !header_ || !server_ || !validators_ || !url)
        return false;
    size_t urlLength = std::strlen(url);
    if (urlLength >= kUrlBufferBytes)
        return false;
    std::memcpy(url_, url, urlLength + 1);
    if (referer) {
        size_t n = std::strlen(referer);
        if (n >= kUrlBufferBytes || !(referer_ = CopyText(pool, referer, n)))
            return false;
    }
    if (userAgent) {
        size_t n = std::strlen(userAgent);
        if (n < kUserAgentBytes && !(userAgent_ = CopyText(pool, userAgent, n)))
            return false;
    }
    if (cookie) {
        size_t n = std::strlen(cookie);
        if (n < kCookieBytes && !(cookie_ = CopyText(pool, cookie, n)))
            return false;
    }
    return true;
}

bool HttpConnection::Queue(uint64_t start, uint64_t length, bool whole) {
    if (count_ >= kQueueEntries)
        return false;
    queue_[count_++] = Entry{start, length, whole};
    return true;
}

uint64_t HttpConnection::Outstanding() const {
    uint64_t total = 0;
    for (int i = 0; i < count_; ++i) {
        const Entry& e = queue_[i];
        uint64_t n = e.whole ? (i == 0 && haveResponse_ ? bodyRemaining_ : kUnlimited) : e.length;
        if (n == kUnlimited || total + n < total)
            return kUnlimited;
        total += n;
    }
    return total;
}

uint64_t HttpConnection::QueuedEndAt(uint64_t offset) const {
    for (int i = 0; i < count_; ++i) {
        const Entry& e = queue_[i];
        if (e.whole) {
            if (offset >= e.start)
                return kUnlimited;
        } else if (offset >= e.start && offset - e.start < e.length) {
            return e.start + e.length;
        }
    }
    return 0;
}

uint64_t HttpConnection::NextQueuedStartAfter(uint64_t offset) const {
    uint64_t next = kUnlimited;
    for (int i = 0; i < count_; ++i)
        if (queue_[i].start > offset && queue_[i].start < next)
            next = queue_[i].start;
    return next;
}

void HttpConnection::PopFront() {
    for (int i = 1; i < count_; ++i)
        queue_[i - 1] = queue_[i];
    if (count_ > 0)
        --count_;
    if (inFlight_ > 0)
        --inFlight_;
    haveResponse_ = false;
}

uint32_t HttpConnection::NextTimerMs(uint32_t now) const {
    auto left = [now](uint32_t start, uint32_t limit) -> uint32_t {
        int32_t elapsed = static_cast<int32_t>(now - start);
        if (elapsed < 0)
            return limit;
        return static_cast<uint32_t>(elapsed) > limit ? 0 : limit - elapsed + 1;
    };
    switch (state_) {
    case ConnState::Idle:
        return count_ > 0 ? RetryDelay(now) : UINT32_MAX;
    case ConnState::Connecting:
        return left(activity_, kConnectionTimeoutMs);
    case ConnState::Connected:
    case ConnState::CloseAfterResponse:
        if (step_ == ExchangeStep::Ready && count_ > 0)
            return 0;
        if (step_ == ExchangeStep::Body || step_ == ExchangeStep::SendingAhead)
            return UINT32_MAX; // the transfer's progress limit watches bodies
        return left(activity_, kConnectionTimeoutMs);
    default:
        return UINT32_MAX;
    }
}

bool HttpConnection::WaitInterest(ConnWait* wait) const {
    if (!transport_.IsOpen()) {
        return false;
    }
    if (chunked_ && haveResponse_ && bodyRemaining_ == 0) {
        // The end of a chunked body still to come.
        transport_.WaitFor(wait, true, false);
        return true;
    }
    if (state_ == ConnState::Connecting) {
        transport_.WaitFor(wait, false, true);
        return true;
    }
    if (state_ != ConnState::Connected && state_ != ConnState::CloseAfterResponse) {
        return false;
    }
    // A queued request that the next step sends counts as sending: the wait must not hold it back.
    bool sending = ((step_ == ExchangeStep::Sending || step_ == ExchangeStep::SendingAhead) &&
                    requestSent_ < requestTotal_) ||
                   (step_ == ExchangeStep::Ready && count_ > 0);
    // Response bytes matter in every step but the plain send of a request whose answer is next.
    transport_.WaitFor(wait, step_ != ExchangeStep::Sending || !sending, sending);
    return true;
}

void HttpConnection::Advance(uint32_t now) {
    switch (state_) {
    case ConnState::Idle:
        if (count_ > 0)
            StartConnect(now);
        return;
    case ConnState::Connecting: {
        int r = transport_.Continue();
        if (r == 1 && transport_.Error() != UF_OK) {
            FailTls(); // a certificate or handshake failure: the same again would fail again
            return;
        }
        if (r == 1) {
            NoteSocketCause();
            ResetAfterFailure(now); // refused: tried again after a pause
            return;
        }
        if (r == 0) {
            state_ = ConnState::Connected;
            step_ = ExchangeStep::Ready;
            activity_ = now;
        } else if (Expired(now, activity_, kConnectionTimeoutMs)) {
            NoteCause(UF_CAUSE_TIMED_OUT);
            ResetAfterFailure(now);
        }
        return;
    }
    case ConnState::Connected:
    case ConnState::CloseAfterResponse:
        break;
    default:
        return;
    }

    // Body data is watched by the transfer's stall timer; the activity limit covers the rest.
    bool inBody = step_ == ExchangeStep::Body || step_ == ExchangeStep::SendingAhead;
    if (!inBody && Expired(now, activity_, kConnectionTimeoutMs)) {
        NoteCause(UF_CAUSE_TIMED_OUT);
        ResetAfterFailure(now);
        return;
    }

    // 1. The current response is finished.
    if (step_ == ExchangeStep::Body && bodyRemaining_ == 0) {
        if (!ChunkTailDone())
            return;
        FinishResponseIfDone();
        step_ = ExchangeStep::Ready;
    }
    if (step_ == ExchangeStep::Ready && state_ == ConnState::CloseAfterResponse) {
        // The server closes after the response just finished: start over on a new socket.
        CloseSocket();
        headerUsed_ = carryPos_ = 0;
        inFlight_ = 0;
        state_ = ConnState::Idle;
        if (count_ > 0)
            StartConnect(now);
        return;
    }

    // 2. Build the next request: the first one, or one ahead while a body still arrives.
    if (step_ == ExchangeStep::Ready && count_ > 0) {
        if (!BuildRequest(queue_[0]))
            return;
        inFlight_ = 1;
        step_ = ExchangeStep::Sending;
    } else if (step_ == ExchangeStep::Body && state_ == ConnState::Connected && inFlight_ == 1 &&
               count_ > 1) {
        if (!BuildRequest(queue_[1]))
            return;
        inFlight_ = 2;
        step_ = ExchangeStep::SendingAhead;
    }

    // 3. Send what remains.
    if (step_ == ExchangeStep::Sending || step_ == ExchangeStep::SendingAhead) {
        if (!SendPending())
            return;
    }

    // 4. Transitions.
    if (step_ == ExchangeStep::SendingAhead && bodyRemaining_ == 0) {
        if (!ChunkTailDone())
            return;
        FinishResponseIfDone();
        step_ = ExchangeStep::Sending;
    }
    if (step_ == ExchangeStep::Sending && requestSent_ == requestTotal_)
        step_ = ExchangeStep::Headers;

    // 5. The header block.
    if (step_ == ExchangeStep::Headers)
        ReceiveHeaders();
}

} // namespace kvhttp
