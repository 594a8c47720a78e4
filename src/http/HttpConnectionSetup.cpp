// Setting up a connection and taking it down: the connect (direct, through a proxy, or a TLS
// tunnel through one), failures and the causes they note, resets and the retry pause after a
// failed attempt. The pump that drives them is in HttpConnection.cpp.
#include "http/ConnectionSocket.h"
#include "http/HttpConnection.h"
#include "http/Socket.h"

#include <cstdio>
#include <cstring>

namespace kvhttp {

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

} // namespace kvhttp
