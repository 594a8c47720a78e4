// The request/response exchange of a connection: building and sending a request, receiving the
// header block and acting on the response it holds (the body it announces, redirects, a 503, a
// 416 past the end, the proxy's 407). Body reception is in HttpConnectionBody.cpp.
#include "http/ConnectionSocket.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"
#include "http/LocationRewrite.h"

#include <cstdio>
#include <cstring>

namespace kvhttp {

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

bool HttpConnection::TakeNewResponse(ResponseFacts* facts) {
    if (!newResponse_)
        return false;
    newResponse_ = false;
    *facts = facts_;
    return true;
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

} // namespace kvhttp
