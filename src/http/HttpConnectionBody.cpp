// Body reception of a connection: the body position and what is left, bytes carried over from
// the header block and then from the socket, chunk framing, and finishing a response so that the
// next one's bytes stay. The response that announces the body is handled in
// HttpConnectionExchange.cpp.
#include "http/ConnectionSocket.h"
#include "http/HttpConnection.h"

#include <cstring>

namespace kvhttp {

bool HttpConnection::InBody() const {
    return haveResponse_ && bodyRemaining_ != 0 &&
           (step_ == ExchangeStep::Body || step_ == ExchangeStep::SendingAhead);
}

bool HttpConnection::BodyIsWhole() const {
    return count_ > 0 && queue_[0].whole;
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

} // namespace kvhttp
