// The transfer laid into its pool and taken down, and the pump: schedule, distribute, the
// progress watch, the deadlines waits sleep to and the validator of the first answer. The request
// records and block buffers are kept in TransferBookkeeping.cpp, receiving is in
// TransferCollect.cpp.
#include "http/TransferEngine.h"

#include "http/ConnectionSocket.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"
#include "http/PoolAllocator.h"
#include "os/KorvoTime.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kvhttp {

TransferContext* TransferContext::Create(PoolAllocator& pool, const char* url,
                                         const TransferOptions& opts) {
    void* memory = pool.Allocate(sizeof(TransferContext));
    if (!memory)
        return nullptr;
    TransferContext* t = new (memory) TransferContext();
    t->options = opts;
    t->options.referer = t->options.userAgent = t->options.cookie = nullptr;
    t->blockSize = opts.blockSize;
    t->sequential = opts.sequential != 0;
    t->position = opts.firstOffset;

    t->requests = pool.NewArray<Request>(opts.requestSlots);
    t->blocks = pool.NewArray<Block>(opts.blockCount);
    t->slots = pool.NewArray<Slot>(opts.connections);
    t->scratchSize = std::min<uint32_t>(opts.blockSize, 16384);
    t->scratch = static_cast<unsigned char*>(pool.Allocate(t->scratchSize));
    t->validator = static_cast<char*>(pool.Allocate(kHeaderBufferBytes));
    if ((opts.requestSlots && !t->requests) || !t->blocks || !t->slots || !t->scratch ||
        !t->validator) {
        t->Destroy();
        return nullptr;
    }
    t->options.ifRange = nullptr;
    t->options.proxy = t->options.noProxy = nullptr;
    if (!t->SetProxy(pool, opts)) {
        t->Destroy();
        return nullptr;
    }
    if (opts.ifRange) {
        // Sent with ranged requests until the first answer records the resource's own validator.
        const size_t n = std::strlen(opts.ifRange);
        if (n < kHeaderBufferBytes && IsHeaderSafe(opts.ifRange, n)) {
            std::memcpy(t->validator, opts.ifRange, n);
            t->validatorLength = n;
        }
    }
    for (uint32_t i = 0; i < opts.requestSlots; ++i) {
        t->requests[i].next = t->freeRequests;
        t->freeRequests = &t->requests[i];
    }
    for (uint32_t i = opts.blockCount; i-- > 0;) {
        Block& b = t->blocks[i];
        b.data = static_cast<unsigned char*>(pool.AllocateUnfilled(opts.blockSize));
        if (!b.data) {
            t->Destroy();
            return nullptr;
        }
        b.filler = -1;
        b.next = t->freeBlocks;
        t->freeBlocks = &b;
    }
    t->wake = ConnWakeCreate(); // without one, waits look at the abort flag every kAbortPollMs
    for (uint32_t i = 0; i < opts.connections; ++i) {
        Slot& s = t->slots[i];
        void* cm = pool.Allocate(sizeof(HttpConnection));
        if (!cm) {
            t->Destroy();
            return nullptr;
        }
        s.connection = new (cm) HttpConnection();
        if (!s.connection->Init(pool, url, opts.referer, opts.userAgent, opts.cookie,
                                opts.blockSize)) {
            t->Destroy();
            return nullptr;
        }
        s.connection->UseIfRange(t->validator, &t->validatorLength);
        s.connection->UseProxy(t->proxy);
    }
    return t;
}

void TransferContext::Destroy() {
    if (slots) {
        for (uint32_t i = 0; i < options.connections; ++i) {
            if (slots[i].connection) {
                slots[i].connection->Clear();
                slots[i].connection->~HttpConnection();
                slots[i].connection = nullptr;
            }
        }
    }
    if (wake >= 0)
        ConnSocketClose(wake);
    wake = -1;
    this->~TransferContext();
}

void TransferContext::Fail(UFResult code) {
    if (!failed) {
        failed = true;
        error = code != UF_OK ? code : UF_FAIL;
        // The most recent thing that went wrong on any connection: what a person is told.
        uint32_t at = 0;
        for (uint32_t i = 0; slots != nullptr && i < options.connections; ++i) {
            if (slots[i].connection == nullptr)
                continue;
            const HttpConnection& c = *slots[i].connection;
            if (c.Cause() != UF_CAUSE_NONE &&
                (cause == UF_CAUSE_NONE || static_cast<int32_t>(c.CauseAt() - at) > 0)) {
                cause = c.Cause();
                at = c.CauseAt();
            }
        }
    }
}

// ---- pump ----

// Schedules, hands out and collects again for as long as data keeps arriving, so one pump takes
// everything the sockets hold, bounded only by the free blocks (a round that finds no room
// delivers nothing and ends the pump). The round limit only guards against a server that could
// keep a pump busy for ever. With `until`, the pump ends after the round that brought that
// offset's bytes.
void TransferContext::Pump(const uint64_t* until) {
    if (failed || needsAuthentication)
        return;
    uint32_t now = KorvoTick();
    uint32_t rounds = 4 * options.blockCount + 4;
    for (uint32_t round = 0; round < rounds; ++round) {
        if (round != 0)
            now = KorvoTick();
        uint64_t before = WorkSignature();
        Schedule();
        if (failed)
            return;
        Distribute();
        bool delivered = Collect(now);
        if (failed || needsAuthentication)
            break;
        if (until != nullptr && HeldAt(*until))
            break;
        // Another round when data came or the work changed hands (a response ended, the
        // transfer fell back to sequential mode, a request was made): the next round may have
        // something to send or to hand out.
        if (!delivered && WorkSignature() == before)
            break;
    }
    if (!failed && !needsAuthentication)
        Watch(now);
}

// Changes whenever requests are made, handed out or finished, or the mode changes.
uint64_t TransferContext::WorkSignature() const {
    uint64_t sig = (sequential ? 1u : 0u) | (headersKnown ? 2u : 0u) | (autoOutstanding ? 4u : 0u);
    uint64_t n = 0;
    for (const Request* r = pending; r; r = r->next)
        ++n;
    sig |= n << 3;
    for (uint32_t i = 0; i < options.connections; ++i) {
        const HttpConnection& c = *slots[i].connection;
        sig = sig * 31 + static_cast<uint64_t>(c.QueueLength()) * 8 +
              static_cast<uint64_t>(c.State()) * 64 + static_cast<uint64_t>(c.Step());
    }
    return sig;
}

void TransferContext::Abort() {
    aborted = true;
    ConnWakeSet(wake);
}

void TransferContext::ClearAbort() {
    aborted = false;
    ConnWakeClear(wake);
}

uint32_t TransferContext::NextDeadlineMs(uint32_t now) const {
    uint32_t next = kMaxWaitMs;
    bool wanting = false;
    for (uint32_t i = 0; i < options.connections; ++i) {
        const HttpConnection& c = *slots[i].connection;
        next = std::min(next, c.NextTimerMs(now));
        if (c.QueueLength() > 0)
            wanting = true;
        if (slots[i].blocked)
            next = std::min(next, kBlockedRetryMs);
    }
    if (wanting && watching) {
        uint32_t limit = unavailableSeen ? options.unavailableLimitMs : options.progressLimitMs;
        int32_t signedElapsed = static_cast<int32_t>(now - progressTick);
        uint32_t elapsed = signedElapsed < 0 ? 0 : static_cast<uint32_t>(signedElapsed);
        next = std::min(next, elapsed >= limit ? 0 : limit - elapsed + 1);
    }
    return next;
}

// Ends a transfer that waits for bytes and gets none, however its connections come and go: the
// limit counts from the last new body byte, while requests are outstanding and there is room
// for their bytes.
void TransferContext::Watch(uint32_t now) {
    bool wanting = false;
    for (uint32_t i = 0; i < options.connections; ++i) {
        HttpConnection& c = *slots[i].connection;
        if (c.TakeUnavailable())
            unavailableSeen = true;
        if (c.QueueLength() > 0)
            wanting = true;
    }
    uint32_t gap = watching ? now - lastWatch : 0;
    lastWatch = now;
    uint32_t waited = waitedMs;
    waitedMs = 0;
    if (!watching || !wanting || starved) {
        watching = true;
        progressTick = now;
        starved = false;
        return;
    }
    // Time outside this transfer's own waits is time the owner did not pump: not the server's
    // delay.
    uint32_t unpumped = gap > waited ? gap - waited : 0;
    if (unpumped > kUnpumpedGapMs)
        progressTick += unpumped;
    uint32_t limit = unavailableSeen ? options.unavailableLimitMs : options.progressLimitMs;
    // Signed: a progress tick taken after `now` (within this pump) is no time at all.
    int32_t elapsed = static_cast<int32_t>(now - progressTick);
    if (elapsed >= 0 && static_cast<uint32_t>(elapsed) >= limit)
        Fail(unavailableSeen ? UF_GATEWAY_TIMEOUT : UF_FAIL);
}

void TransferContext::Progress(uint32_t now, HttpConnection& connection) {
    progressTick = now;
    unavailableSeen = false;
    connection.NoteProgress();
}

uint32_t TransferContext::ConnectAttempts() const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < options.connections; ++i)
        n += slots[i].connection->Attempts();
    return n;
}

void TransferContext::RecordValidator(const ResponseFacts& facts) {
    const HeaderValue* v = nullptr;
    if (facts.etag.data && facts.etag.length != 0 &&
        !(facts.etag.length >= 2 && facts.etag.data[0] == 'W' && facts.etag.data[1] == '/')) {
        validatorKind = kEtag;
        v = &facts.etag;
    } else if (facts.lastModified.data && facts.lastModified.length != 0) {
        validatorKind = kLastModified;
        v = &facts.lastModified;
    }
    if (v && v->length <= kHeaderBufferBytes) {
        std::memcpy(validator, v->data, v->length);
        validatorLength = v->length;
    } else {
        validatorKind = kNoValidator;
        validatorLength = 0; // nothing to send as If-Range either
    }
}

// Whether a later response describes the same version of the resource as the first one: a
// validator of the recorded kind, when the response carries one, must be the same text.
bool TransferContext::SameSource(const ResponseFacts& facts) const {
    const HeaderValue* v = nullptr;
    if (validatorKind == kEtag)
        v = &facts.etag;
    else if (validatorKind == kLastModified)
        v = &facts.lastModified;
    if (!v || !v->data)
        return true;
    return v->length == validatorLength && std::memcmp(v->data, validator, v->length) == 0;
}

TransferContext::Slot* TransferContext::LeastLoaded() {
    Slot* best = nullptr;
    uint64_t bestLoad = 0;
    for (uint32_t i = 0; i < options.connections; ++i) {
        HttpConnection* c = slots[i].connection;
        if (c->State() == ConnState::Failed || c->State() == ConnState::AuthRequired)
            continue;
        uint64_t load = c->Outstanding();
        if (!best || load < bestLoad) {
            best = &slots[i];
            bestLoad = load;
        }
    }
    return best;
}

void TransferContext::Schedule() {
    if (sequential) {
        if (autoOutstanding)
            return;
        Slot* s = LeastLoaded();
        if (!s)
            return; // every connection failed: Collect reports it
        if (!AddRequest(0, 0, true)) {
            Fail(UF_NO_SPACE);
            return;
        }
        if (s->connection->Queue(0, 0, true))
            autoOutstanding = true;
        return;
    }
    if (!headersKnown) {
        // The first request asks for what the caller wants first (by default the first block);
        // its answer tells the size, the version and whether ranges work.
        const uint64_t start = options.firstOffset - options.firstOffset % blockSize;
        const uint64_t end = SaturatingAdd(
            options.firstOffset, options.firstLength != 0 ? options.firstLength : blockSize);
        if (!autoOutstanding && AddRequest(start, end - start, true)) {
            autoOutstanding = true;
            lastAutoEnd = end;
        }
        return;
    }
    uint64_t ahead = options.readAhead;
    if (ahead == 0)
        return;
    if (autoOutstanding && SaturatingAdd(position, ahead / 2) < lastAutoEnd)
        return;
    if (position >= totalSize || (autoOutstanding && lastAutoEnd >= totalSize))
        return;
    uint64_t end = std::min(SaturatingAdd(position, ahead), totalSize);
    if (AddRequest(position, end - position, true)) {
        lastAutoEnd = end;
        autoOutstanding = true;
    }
}

bool TransferContext::HandOver(uint64_t start, uint64_t end) {
    uint64_t s = start - start % blockSize;
    uint64_t e = end % blockSize ? SaturatingAdd(end - end % blockSize, blockSize) : end;
    if (sizeKnown && e > totalSize)
        e = totalSize;
    if (e <= s)
        return true;
    Slot* slot = LeastLoaded();
    return slot && slot->connection->Queue(s, e - s, false);
}

void TransferContext::Distribute() {
    if (sequential)
        return;
    // Several connections take new ranges only when one runs low, so that the work is spread
    // over them; a single connection takes them at once, so it sends the next request while the
    // previous answer still arrives instead of idling a round trip between the two.
    bool room = options.connections == 1;
    for (uint32_t i = 0; i < options.connections; ++i)
        if (slots[i].connection->Outstanding() < 2ull * blockSize)
            room = true;
    if (!room)
        return;
    uint32_t handOvers = 0;
    uint32_t limit = 3 * options.connections;
    // The part of a request behind the reader's block has been read: its blocks may have been
    // recycled already (NeededByPending), and asking for it again would fetch bytes nobody reads.
    const uint64_t readerBlock = position - position % blockSize;
    for (Request* r = pending; r && handOvers < limit; r = r->next) {
        if (r->length == 0)
            continue;
        uint64_t cur = std::max(r->start, readerBlock);
        uint64_t end = SaturatingAdd(r->start, r->length);
        if (sizeKnown)
            end = std::min(end, totalSize);
        // `cur` only grows, and the filled list is sorted by start: one walk of the list serves
        // the whole request. Blocks behind `scan` start at or before `cur` and end before it.
        Block* scan = filled;
        while (cur < end && handOvers < limit) {
            // Skip what blocks hold and what connections already have queued.
            bool moved = true;
            while (moved && cur < end) {
                moved = false;
                while (scan && scan->start <= cur && cur - scan->start >= scan->filled)
                    scan = scan->next;
                if (scan && scan->start <= cur) {
                    cur = scan->start + scan->filled;
                    moved = true;
                    continue;
                }
                for (uint32_t i = 0; i < options.connections; ++i) {
                    uint64_t q = slots[i].connection->QueuedEndAt(cur);
                    if (q != 0) {
                        cur = q;
                        moved = true;
                        break;
                    }
                }
            }
            if (cur >= end)
                break;
            // The first block after `cur` that holds bytes ends the hand-over (the list is sorted).
            uint64_t stop = end;
            for (Block* b = scan; b && b->start < stop; b = b->next)
                if (b->filled != 0 && b->start > cur)
                    stop = b->start;
            for (uint32_t i = 0; i < options.connections; ++i)
                stop = std::min(stop, slots[i].connection->NextQueuedStartAfter(cur));
            if (!HandOver(cur, stop))
                return; // every queue is full: not an error
            ++handOvers;
            cur = stop;
        }
    }
}

} // namespace kvhttp
