#include "http/HttpConnection.h"

#include "http/ConnectionSocket.h"
#include "http/HttpRequest.h"
#include "http/LocationRewrite.h"
#include "http/PoolAllocator.h"
#include "http/Socket.h"

#include <cstdio>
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

void HttpConnection::CloseSocket() {
    transport_.Close();
}

void HttpConnection::FailTls() {
    std::memcpy(errorText_, transport_.ErrorText(), sizeof(errorText_));
    errorText_[sizeof(errorText_) - 1] = '\0';
    Fail(transport_.Error());
}

void HttpConnection::NoteCause(uint32_t cause) {
    cause_ = cause;
    causeAt_ = KorvoTick();
}

void HttpConnection::NoteSocketCause() {
    switch (KorvoNet::LastSocketFailure()) {
    case KorvoNet::SocketFailure::kUnresolved:
        NoteCause(UF_CAUSE_UNRESOLVED);
        break;
    case KorvoNet::SocketFailure::kRefused:
        NoteCause(UF_CAUSE_REFUSED);
        break;
    case KorvoNet::SocketFailure::kUnreachable:
        NoteCause(UF_CAUSE_UNREACHABLE);
        break;
    case KorvoNet::SocketFailure::kTimedOut:
        NoteCause(UF_CAUSE_TIMED_OUT);
        break;
    case KorvoNet::SocketFailure::kReset:
    case KorvoNet::SocketFailure::kOther:
        NoteCause(UF_CAUSE_RESET);
        break;
    }
}

void HttpConnection::NoteReceiveEnd(int result) {
    if (result == 0) {
        NoteCause(UF_CAUSE_CLOSED); // an orderly close before the answer ended
    } else {
        NoteSocketCause();
    }
}

void HttpConnection::Fail(UFResult code) {
    CloseSocket();
    state_ = ConnState::Failed;
    error_ = code;
}

void HttpConnection::Reset() {
    CloseSocket();
    // In-flight requests go back to the front of the queue as they are: they were never removed.
    // A ranged request partly received restarts at the start of its block, so that its answer
    // lands on a block boundary again.
    if (count_ > 0 && !queue_[0].whole && haveResponse_) {
        uint64_t aligned = queue_[0].start - queue_[0].start % blockSize_;
        queue_[0].length += queue_[0].start - aligned;
        queue_[0].start = aligned;
    }
    inFlight_ = 0;
    haveResponse_ = false;
    newResponse_ = false;
    headerUsed_ = 0;
    carryPos_ = 0;
    requestSent_ = requestTotal_ = 0;
    bodyRemaining_ = 0;
    chunked_ = false;
    chunk_.Reset();
    step_ = ExchangeStep::Ready;
    if (state_ != ConnState::Failed && state_ != ConnState::AuthRequired)
        state_ = ConnState::Idle;
}

void HttpConnection::ResetAfterFailure(uint32_t now) {
    Reset();
    ++failures_;
    uint32_t shift = failures_ - 1 < 10 ? failures_ - 1 : 10;
    uint32_t delay = kFirstRetryDelayMs << shift;
    retryAt_ = now + (delay < kMaxRetryDelayMs ? delay : kMaxRetryDelayMs);
}

uint32_t HttpConnection::RetryDelay(uint32_t now) const {
    if (failures_ == 0)
        return 0;
    // Signed distance: a tick counter that wrapped still compares correctly.
    int32_t left = static_cast<int32_t>(retryAt_ - now);
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

void HttpConnection::Clear() {
    state_ = ConnState::Idle;
    Reset();
    count_ = 0;
    redirects_ = 0;
    gaveUp_ = false;
    error_ = UF_OK;
    errorText_[0] = '\0';
    failures_ = 0;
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

void HttpConnection::StartConnect(uint32_t now) {
    CloseSocket();
    if (RetryDelay(now) != 0)
        return; // backing off after a failed attempt
    ConnUrl parts;
    if (!ConnParseUrl(url_, &parts)) {
        Fail(UF_INVALID_PARAM);
        return;
    }
    if (parts.hostLength > kMaxHostChars) {
        Fail(UF_FAIL);
        return;
    }
    char host[kMaxHostChars + 1];
    std::memcpy(host, parts.host, parts.hostLength);
    host[parts.hostLength] = '\0';
    state_ = ConnState::Connecting;
    activity_ = now;
    ++attempts_;
    viaProxy_ = false;
    proxyUser_ = {};
    int r = 0;
    const std::string_view proxy = ChooseProxy(proxy_, parts.tls, std::string_view(host));
    if (proxy.empty()) {
        r = transport_.Open(host, parts.port, parts.tls);
    } else {
        ProxyEndpoint endpoint;
        if (ParseProxyUrl(proxy, &endpoint) != UF_OK) {
            // Never a silent fall-back to a direct connection the user did not ask for.
            std::snprintf(errorText_, sizeof(errorText_), "unusable proxy setting for %.200s",
                          host);
            Fail(UF_PROXY_FAILED);
            return;
        }
        char proxyHost[kMaxHostChars + 1];
        std::memcpy(proxyHost, endpoint.host.data(), endpoint.host.size());
        proxyHost[endpoint.host.size()] = '\0';
        proxyUser_ = endpoint.user;
        if (parts.tls) {
            r = transport_.OpenTunnel(proxyHost, endpoint.port, endpoint.user, host, parts.port);
        } else {
            viaProxy_ = true;
            r = transport_.Open(proxyHost, endpoint.port, false);
        }
    }
    if (r == 0) {
        state_ = ConnState::Connected;
        step_ = ExchangeStep::Ready;
    } else if (r != 2 && transport_.Error() != UF_OK) {
        FailTls();
    } else if (r != 2) {
        // Refused or unresolvable: a connection never made says nothing about the server's
        // answers, so it is tried again after a pause; the transfer's progress limit ends it.
        NoteSocketCause();
        ResetAfterFailure(now);
    }
}

bool HttpConnection::BuildRequest(const Entry& entry) {
    ConnUrl parts;
    if (!ConnParseUrl(url_, &parts)) {
        Fail(UF_INVALID_PARAM);
        return false;
    }
    HttpRequestParams p;
    p.target = parts.target;
    p.targetLength = parts.targetLength;
    p.host = parts.host;
    p.hostLength = parts.hostLength;
    p.port = parts.port;
    p.defaultPort = parts.tls ? 443 : 80;
    if (viaProxy_) {
        p.absoluteForm = true;
        p.proxyUser = proxyUser_.data();
        p.proxyUserLength = proxyUser_.size();
    }
    p.user = parts.user;
    p.userLength = parts.userLength;
    p.userAgent = userAgent_;
    p.cookie = cookie_;
    p.referer = referer_;
    p.start = entry.whole ? 0 : entry.start;
    p.length = entry.whole ? 0 : entry.length;
    if (ifRange_ && ifRangeLength_) {
        p.ifRange = ifRange_;
        p.ifRangeLength = *ifRangeLength_;
    }
    size_t written = 0;
    UFResult r = BuildHttpRequest(p, request_, kRequestBufferBytes, &written);
    if (r != UF_OK) {
        Fail(r);
        return false;
    }
    requestSent_ = 0;
    requestTotal_ = written;
    return true;
}

bool HttpConnection::SendPending() {
    while (requestSent_ < requestTotal_) {
        size_t n = requestTotal_ - requestSent_;
        int r = transport_.Send(request_ + requestSent_, &n);
        if (r == 2)
            return true; // would block: the rest goes with a later pump
        if (r != 0) {
            NoteSocketCause();
            ResetAfterFailure(KorvoTick());
            return false;
        }
        requestSent_ += n;
        if (n == 0)
            return true;
    }
    return true;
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

bool HttpConnection::InBody() const {
    return haveResponse_ && bodyRemaining_ != 0 &&
           (step_ == ExchangeStep::Body || step_ == ExchangeStep::SendingAhead);
}

bool HttpConnection::BodyIsWhole() const {
    return count_ > 0 && queue_[0].whole;
}

bool HttpConnection::TakeNewResponse(ResponseFacts* facts) {
    if (!newResponse_)
        return false;
    newResponse_ = false;
    *facts = facts_;
    return true;
}

void HttpConnection::TookBody(size_t n) {
    bodyOffset_ += n;
    if (bodyRemaining_ != kUnlimited)
        bodyRemaining_ -= n;
    if (!queue_[0].whole) {
        queue_[0].start += n;
        queue_[0].length -= n;
    }
}

// Consumes chunk framing (carried-over bytes first, then the socket into the header buffer)
// until chunk data is next or the body ended.
HttpConnection::Framing HttpConnection::AdvanceFraming() {
    for (;;) {
        if (chunk_.DataRemaining() != 0)
            return Framing::Data;
        if (chunk_.Finished())
            return Framing::Done;
        if (chunk_.Failed())
            return Framing::Error;
        if (carryPos_ < headerUsed_) {
            size_t used = 0;
            chunk_.Step(header_ + carryPos_, headerUsed_ - carryPos_, &used);
            carryPos_ += used;
            continue;
        }
        headerUsed_ = carryPos_ = 0;
        size_t n = kHeaderBufferBytes;
        int r = transport_.Receive(header_, &n);
        if (r == 2)
            return Framing::Wait;
        if (r != 0 || n == 0) {
            NoteReceiveEnd(r);
            return Framing::Closed;
        }
        headerUsed_ = n;
        activity_ = KorvoTick();
    }
}

HttpConnection::BodyResult HttpConnection::ReceiveChunked(void* dst, size_t max, size_t* got) {
    switch (AdvanceFraming()) {
    case Framing::Wait:
        return BodyResult::Nothing;
    case Framing::Closed:
        return BodyResult::Closed; // cut before the last chunk: never taken as the end
    case Framing::Error:
        Fail(UF_FAIL);
        return BodyResult::Failed;
    case Framing::Done:
        if (bodyRemaining_ == kUnlimited) {
            bodyRemaining_ = 0;
            return BodyResult::Ended;
        }
        Fail(UF_FAIL); // fewer bytes than the response announced
        return BodyResult::Failed;
    case Framing::Data:
        break;
    }
    uint64_t avail = chunk_.DataRemaining();
    if (bodyRemaining_ != kUnlimited && avail > bodyRemaining_) {
        Fail(UF_FAIL); // more bytes than the response announced
        return BodyResult::Failed;
    }
    size_t n = avail < max ? static_cast<size_t>(avail) : max;
    if (carryPos_ < headerUsed_) {
        if (n > headerUsed_ - carryPos_)
            n = headerUsed_ - carryPos_;
        std::memcpy(dst, header_ + carryPos_, n);
        carryPos_ += n;
    } else {
        int r = transport_.Receive(dst, &n);
        if (r == 2)
            return BodyResult::Nothing;
        if (r != 0 || n == 0) {
            NoteReceiveEnd(r);
            return BodyResult::Closed;
        }
        activity_ = KorvoTick();
    }
    chunk_.ConsumeData(n);
    TookBody(n);
    *got = n;
    return BodyResult::Data;
}

// For a chunked body whose data is complete: consumes the framing up to its end. True when the
// response is finished; false while its end is still to come or when the connection failed or
// was reset.
bool HttpConnection::ChunkTailDone() {
    if (!chunked_)
        return true;
    switch (AdvanceFraming()) {
    case Framing::Done:
        chunked_ = false;
        return true;
    case Framing::Wait:
        return false;
    case Framing::Closed:
        // Every byte of the answer is here; only its end marker is missing. Take the answer and
        // send what follows it on a new connection.
        chunked_ = false;
        FinishResponseIfDone();
        ResetAfterFailure(KorvoTick());
        return false;
    case Framing::Data:
    case Framing::Error:
        Fail(UF_FAIL);
        return false;
    }
    return false;
}

HttpConnection::BodyResult HttpConnection::ReceiveBody(void* dst, size_t max, size_t* got) {
    *got = 0;
    if (!InBody() || max == 0)
        return BodyResult::Nothing;
    if (chunked_)
        return ReceiveChunked(dst, max, got);
    if (bodyRemaining_ != kUnlimited && max > bodyRemaining_)
        max = static_cast<size_t>(bodyRemaining_);
    size_t n = 0;
    if (carryPos_ < headerUsed_) {
        n = headerUsed_ - carryPos_;
        if (n > max)
            n = max;
        std::memcpy(dst, header_ + carryPos_, n);
        carryPos_ += n;
    } else {
        n = max;
        int r = transport_.Receive(dst, &n);
        if (r == 2)
            return BodyResult::Nothing;
        if (r != 0 || n == 0) {
            NoteReceiveEnd(r);
            return BodyResult::Closed;
        }
        activity_ = KorvoTick();
    }
    *got = n;
    TookBody(n);
    return BodyResult::Data;
}

void HttpConnection::EndBodyAtClose() {
    bodyRemaining_ = 0;
    CloseSocket();
    // The response is complete; the connection cannot carry another one.
    PopFront();
    inFlight_ = 0;
    headerUsed_ = carryPos_ = 0;
    step_ = ExchangeStep::Ready;
    state_ = ConnState::Idle;
}

void HttpConnection::FinishResponseIfDone() {
    // Keep body bytes of a following response that arrived with this one's header block.
    size_t leftover = headerUsed_ - carryPos_;
    if (leftover != 0 && carryPos_ != 0)
        std::memmove(header_, header_ + carryPos_, leftover);
    headerUsed_ = leftover;
    carryPos_ = 0;
    PopFront();
}

// The facts of a usable answer that the transfer takes: the server's name, the size and the
// validators, copied (the header buffer is reused for the body).
void HttpConnection::KeepFacts(const HttpResponse& r, uint64_t totalSize, bool sizeKnown) {
    size_t serverLength = r.server.length < kHeaderBufferBytes ? r.server.length : 0;
    std::memcpy(server_, r.server.data ? r.server.data : "", serverLength);
    server_[serverLength] = '\0';
    facts_.totalSize = totalSize;
    facts_.sizeKnown = sizeKnown;
    size_t etagLength = r.etag.length;
    size_t lastModifiedLength = r.lastModified.length;
    if (etagLength + lastModifiedLength > kHeaderBufferBytes)
        etagLength = lastModifiedLength = 0; // cannot happen: both lie in one header block
    if (etagLength)
        std::memcpy(validators_, r.etag.data, etagLength);
    if (lastModifiedLength)
        std::memcpy(validators_ + etagLength, r.lastModified.data, lastModifiedLength);
    facts_.etag = HeaderValue{r.etag.data ? validators_ : nullptr, etagLength};
    facts_.lastModified =
        HeaderValue{r.lastModified.data ? validators_ + etagLength : nullptr, lastModifiedLength};
    newResponse_ = true;
}

void HttpConnection::OnResponse(UFResult result, const HttpResponse& r) {
    if (viaProxy_ && r.headerLength != 0 && r.status == 407) {
        // The proxy's own refusal (the origin never saw the request): credentials are missing
        // or wrong, which asking again cannot mend.
        std::snprintf(errorText_, sizeof(errorText_), "proxy %.200s:%u asks for credentials (407)",
                      transport_.PeerHost(), static_cast<unsigned>(transport_.PeerPort()));
        Fail(UF_PROXY_AUTH_REQUIRED);
        return;
    }
    if (result == UF_FAIL && r.status == 416 && r.hasUnsatisfiedRange && count_ > 0 &&
        !queue_[0].whole && queue_[0].start >= r.unsatisfiedTotal) {
        // A range at or past the end: the answer still tells the size. Its body is not read: the
        // socket closes, and requests sent behind this one go again on a new connection.
        PopFront();
        Reset();
        redirects_ = 0;
        KeepFacts(r, r.unsatisfiedTotal, true);
        return;
    }
    switch (result) {
    case UF_PENDING:
        if (r.headerLength != 0) {
            // A whole "503 Service Unavailable": ask again later on a new connection. The
            // transfer bounds how long it keeps asking.
            unavailable_ = true;
            NoteCause(static_cast<uint32_t>(r.status));
            ResetAfterFailure(KorvoTick());
        }
        return;
    case UF_OK:
        break;
    case UF_REDIRECT: {
        if (r.location.length >= kUrlBufferBytes) {
            Fail(UF_FAIL);
            return;
        }
        char rewritten[kUrlBufferBytes];
        if (RewriteLocation(r.location.data, r.location.length, rewritten, sizeof rewritten) !=
            UF_OK) {
            Fail(UF_FAIL);
            return;
        }
        // From https to plain http would hand the rest of the transfer to anyone on the path.
        if (std::strncmp(url_, "https://", 8) == 0 && std::strncmp(rewritten, "https://", 8) != 0) {
            std::snprintf(errorText_, sizeof(errorText_), "refused redirect from https to %.200s",
                          rewritten);
            Fail(UF_INSECURE_REDIRECT);
            return;
        }
        std::memcpy(url_, rewritten, std::strlen(rewritten) + 1);
        int redirects = redirects_ + 1;
        Reset(); // the requests stay queued and go to the new URL
        redirects_ = redirects;
        if (redirects_ >= kRedirectLimit)
            gaveUp_ = true;
        return;
    }
    case UF_HTTP_UNAUTHORIZED:
        CloseSocket();
        state_ = ConnState::AuthRequired;
        return;
    default:
        if (r.headerLength != 0 && r.status >= 100 && r.status <= 599)
            NoteCause(static_cast<uint32_t>(r.status));
        Fail(result);
        return;
    }

    // A usable answer: it must fit the request it answers.
    const Entry& e = queue_[0];
    if (e.whole) {
        if (r.hasContentRange) {
            Fail(UF_FAIL);
            return;
        }
        bodyOffset_ = 0;
        bodyRemaining_ = r.totalSize != 0 ? r.totalSize : kUnlimited;
    } else {
        bool exact = r.hasContentRange && r.rangeStart == e.start && r.rangeLength == e.length;
        bool finalPiece = r.hasContentRange && r.rangeStart == e.start &&
                          r.rangeLength < e.length && r.rangeStart + r.rangeLength == r.totalSize;
        if (!exact && !finalPiece) {
            Fail(UF_FAIL);
            return;
        }
        bodyOffset_ = e.start;
        bodyRemaining_ = r.rangeLength;
        if (finalPiece)
            queue_[0].length = r.rangeLength;
    }
    KeepFacts(r, r.totalSize, r.totalSize != 0);
    chunked_ = r.chunked;
    chunk_.Reset();
    haveResponse_ = true;
    carryPos_ = r.headerLength;
    redirects_ = 0;
    if (r.willClose)
        state_ = ConnState::CloseAfterResponse;
    step_ = ExchangeStep::Body;
    if (bodyRemaining_ == 0) {
        FinishResponseIfDone();
        step_ = ExchangeStep::Ready;
    }
}

void HttpConnection::ReceiveHeaders() {
    HttpResponse response;
    // Bytes of this response may already be here, carried over from the previous one.
    if (headerUsed_ != 0) {
        UFResult result = ParseHttpResponse(header_, headerUsed_, &response);
        if (result != UF_PENDING || response.headerLength != 0) {
            OnResponse(result, response);
            return;
        }
    }
    if (headerUsed_ >= kHeaderBufferBytes) {
        Fail(UF_FAIL); // no end of the header block within the buffer
        return;
    }
    size_t n = kHeaderBufferBytes - headerUsed_;
    int r = transport_.Receive(header_ + headerUsed_, &n);
    if (r == 2)
        return;
    if (r != 0 || n == 0) {
        // Closed or broken: the request is retried on a new connection, after a pause.
        NoteReceiveEnd(r);
        ResetAfterFailure(KorvoTick());
        return;
    }
    headerUsed_ += n;
    activity_ = KorvoTick();
    UFResult result = ParseHttpResponse(header_, headerUsed_, &response);
    if (result == UF_PENDING && headerUsed_ >= kHeaderBufferBytes) {
        Fail(UF_FAIL);
        return;
    }
    OnResponse(result, response);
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
