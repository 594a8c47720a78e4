// The receiving side of the transfer: each pump advances every connection and takes the body
// bytes it has into the blocks they belong to; a failure before any usable answer falls back to
// one request without ranges. The pump is in TransferEngine.cpp, the requests and blocks in
// TransferBookkeeping.cpp.
#include "http/HttpConnection.h"
#include "http/TransferEngine.h"

#include <cstdio>

namespace kvhttp {

void TransferContext::FallBackToSequential() {
    DropAllRequests();
    for (uint32_t i = 0; i < options.connections; ++i) {
        ReleaseSlotBlock(slots[i]);
        slots[i].connection->Clear();
    }
    watching = false; // the sequential attempt gets a limit of its own
    while (filled) {
        Block* b = filled;
        filled = b->next;
        b->inUse = false;
        b->filled = 0;
        b->next = freeBlocks;
        freeBlocks = b;
    }
    cached = nullptr;
    sequential = true;
}

bool TransferContext::Collect(uint32_t now) {
    bool delivered = false;
    for (uint32_t i = 0; i < options.connections; ++i) {
        bool stop = false;
        if (CollectOne(now, i, &stop))
            delivered = true;
        if (stop)
            return false;
    }
    return delivered;
}

bool TransferContext::CollectOne(uint32_t now, uint32_t index, bool* stop) {
    Slot& slot = slots[index];
    HttpConnection& c = *slot.connection;
    slot.blocked = false;
    c.Advance(now);

    switch (c.State()) {
    case ConnState::AuthRequired:
        needsAuthentication = true;
        *stop = true;
        return false;
    case ConnState::Failed:
        if (c.ErrorText()[0] != '\0')
            std::snprintf(errorText, sizeof(errorText), "%s", c.ErrorText());
        if (!headersKnown && !sequential && !FinalError(c.Error()) && !options.oneAttempt) {
            FallBackToSequential();
        } else {
            Fail(c.Error());
        }
        *stop = true;
        return false;
    default:
        break;
    }
    if (options.oneAttempt && !headersKnown && c.Failures() != 0) {
        // Refused, "503" or cut short before the first answer: no retry, no fall-back.
        Fail(c.TakeUnavailable() ? UF_GATEWAY_TIMEOUT : UF_FAIL);
        *stop = true;
        return false;
    }
    if (c.GaveUp()) {
        Fail(UF_FAIL);
        *stop = true;
        return false;
    }

    ResponseFacts facts;
    if (c.TakeNewResponse(&facts)) {
        if (!headersKnown) {
            headersKnown = true;
            sizeKnown = facts.sizeKnown;
            if (facts.sizeKnown)
                totalSize = facts.totalSize;
            RecordValidator(facts);
        } else if (!SameSource(facts)) {
            Fail(UF_FAIL); // another version of the resource: never mix its bytes with these
            *stop = true;
            return false;
        } else if (facts.sizeKnown) {
            if (sizeKnown && facts.totalSize != totalSize) {
                Fail(UF_FAIL); // the resource changed under the transfer
                *stop = true;
                return false;
            }
            if (!sizeKnown) {
                sizeKnown = true;
                totalSize = facts.totalSize;
            }
        }
    }

    if (!c.InBody()) {
        ReleaseSlotBlock(slot);
        return false;
    }

    // Find the block this body byte belongs to.
    uint64_t offset = c.BodyOffset();
    Block* b = slot.block;
    if (b &&
        !(offset >= b->start && offset - b->start < blockSize && offset - b->start <= b->filled)) {
        ReleaseSlotBlock(slot);
        b = nullptr;
    }
    bool discard = false;
    uint64_t blockStart = offset - offset % blockSize;
    if (!b) {
        Block* existing = FindBlockStartingAt(blockStart);
        if (existing) {
            if (existing->filler >= 0 || offset - existing->start > existing->filled) {
                slot.blocked = true;
                return false; // another connection is filling it: wait for it
            }
            b = existing;
        } else if (sequential && blockStart < position - position % blockSize) {
            discard = true; // re-sent bytes the reader has already passed
        } else {
            if (offset != blockStart) {
                Fail(UF_FAIL); // an answer that does not start on a block boundary
                *stop = true;
                return false;
            }
            b = AllocateBlock();
            if (!b) {
                starved = true; // the reader holds every block: not the server's delay
                slot.blocked = true;
                return false; // the data waits in the socket
            }
            b->start = blockStart;
            InsertFilled(b);
        }
        if (b) {
            b->filler = static_cast<int>(index);
            slot.block = b;
        }
    }

    uint64_t room = blockStart + blockSize - offset;
    if (discard)
        room = std::min<uint64_t>(room, scratchSize);
    if (sizeKnown) {
        if (offset >= totalSize) {
            Fail(UF_FAIL); // body beyond the resource's size
            *stop = true;
            return false;
        }
        room = std::min(room, totalSize - offset);
    }
    unsigned char* dst = discard ? scratch : b->data + (offset - b->start);
    // Receive until the room is full or the socket has nothing more for now.
    size_t want = static_cast<size_t>(room);
    size_t got = 0;
    HttpConnection::BodyResult r = HttpConnection::BodyResult::Nothing;
    while (got < want) {
        size_t n = 0;
        r = c.ReceiveBody(dst + got, want - got, &n);
        got += n;
        if (r != HttpConnection::BodyResult::Data || !c.InBody())
            break;
    }
    if (r == HttpConnection::BodyResult::Failed) {
        Fail(c.Error()); // malformed chunks, or more or fewer bytes than announced
        *stop = true;
        return false;
    }
    if (r == HttpConnection::BodyResult::Ended) {
        totalSize = offset + got; // the last chunk came: this is the end of the resource
        sizeKnown = true;
        Progress(now, c);
    }
    if (got != 0) {
        received += got;
        uint64_t reached = offset + got;
        if (!sizeKnown && reached > totalSize)
            totalSize = reached;
        if (b) {
            uint32_t fill = static_cast<uint32_t>(reached - b->start);
            if (fill > b->filled) {
                b->filled = fill;
                Progress(now, c);
            }
            if (b->filled == blockSize || (sizeKnown && b->start + b->filled >= totalSize))
                ReleaseSlotBlock(slot);
        } else if (reached > discardHigh) {
            discardHigh = reached; // bytes never passed through before
            Progress(now, c);
        }
    }
    if (r == HttpConnection::BodyResult::Ended) {
        ReleaseSlotBlock(slot);
        return got != 0;
    }
    if (r == HttpConnection::BodyResult::Closed) {
        ReleaseSlotBlock(slot);
        if (sizeKnown || c.Chunked()) {
            c.ResetAfterFailure(now); // the rest is requested again
        } else if (c.Truncated()) {
            // TLS cut without close_notify and nothing framing the body: its end is unknown,
            // so the bytes may be a truncation an attacker chose.
            Fail(UF_FAIL);
        } else {
            totalSize = offset + got; // the end of the data is the end of the resource
            sizeKnown = true;
            c.EndBodyAtClose();
        }
        return got != 0;
    }
    return got != 0;
}

} // namespace kvhttp
