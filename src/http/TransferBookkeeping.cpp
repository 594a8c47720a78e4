// The transfer's request records and block buffers: making, releasing and dropping requests, and
// finding, linking and recycling blocks (the oldest behind the reader in sequential mode, else one
// no pending request needs). The pump that uses them is in TransferEngine.cpp.
#include "http/HttpConnection.h"
#include "http/TransferEngine.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace kvhttp {

namespace {

// Attempts that found only far-ahead blocks to recycle, counted over the whole process; such a
// block is taken only after this many attempts in a row.
std::atomic<uint32_t> gFarBlockAttempts{0};
constexpr uint32_t kFarBlockAttempts = 256;

} // namespace

// ---- requests ----

TransferContext::Request* TransferContext::AddRequest(uint64_t start, uint64_t length,
                                                      bool automatic) {
    Request* r = freeRequests;
    if (!r)
        return nullptr;
    freeRequests = r->next;
    r->inUse = true;
    r->automatic = automatic;
    r->start = start;
    r->length = length;
    r->next = nullptr;
    Request** tail = &pending;
    while (*tail)
        tail = &(*tail)->next;
    *tail = r;
    return r;
}

void TransferContext::ReleaseConsumedRequests() {
    Request** link = &pending;
    while (*link) {
        Request* r = *link;
        if (r->length != 0 && SaturatingAdd(r->start, r->length) <= position) {
            *link = r->next;
            r->inUse = false;
            r->next = freeRequests;
            freeRequests = r;
        } else {
            link = &r->next;
        }
    }
}

// After a seek the automatic requests (read-ahead windows, ranges reads asked for) describe a
// position the reader has left; dropping them lets the blocks they held be recycled at once.
void TransferContext::DropAutomaticRequests() {
    Request** link = &pending;
    while (*link) {
        Request* r = *link;
        if (r->automatic) {
            *link = r->next;
            r->inUse = false;
            r->next = freeRequests;
            freeRequests = r;
        } else {
            link = &r->next;
        }
    }
}

void TransferContext::DropAllRequests() {
    while (pending) {
        Request* r = pending;
        pending = r->next;
        r->inUse = false;
        r->next = freeRequests;
        freeRequests = r;
    }
    autoOutstanding = false;
    lastAutoEnd = 0;
}

// A read needs bytes that nothing asked for (read-ahead 0 leaves fetching to the callers): ask
// for them, so that a waiting read always ends.
void TransferContext::EnsureRequested(uint64_t offset, uint64_t length) {
    if (sequential || !headersKnown || failed)
        return;
    if (sizeKnown && offset >= totalSize)
        return;
    for (Request* r = pending; r; r = r->next)
        if (offset >= r->start && (r->length == 0 || offset - r->start < r->length))
            return;
    for (uint32_t i = 0; i < options.connections; ++i)
        if (slots[i].connection->QueuedEndAt(offset) != 0)
            return;
    uint64_t n = std::max<uint64_t>(length, blockSize);
    if (sizeKnown)
        n = std::min(n, totalSize - offset);
    AddRequest(offset, n, true);
}

// ---- blocks ----

TransferContext::Block* TransferContext::FindBlock(uint64_t offset) {
    if (cached && cached->inUse && offset >= cached->start &&
        offset - cached->start < cached->filled)
        return cached;
    for (Block* b = filled; b; b = b->next) {
        if (b->start > offset)
            break;
        if (offset - b->start < b->filled)
            return b;
    }
    return nullptr;
}

TransferContext::Block* TransferContext::FindBlockStartingAt(uint64_t start) {
    for (Block* b = filled; b; b = b->next) {
        if (b->start == start)
            return b;
        if (b->start > start)
            break;
    }
    return nullptr;
}

bool TransferContext::HeldAt(uint64_t offset) {
    return FindBlock(offset) != nullptr;
}

void TransferContext::UnlinkFilled(Block* block) {
    for (Block** link = &filled; *link; link = &(*link)->next) {
        if (*link == block) {
            *link = block->next;
            break;
        }
    }
    block->next = nullptr;
    if (cached == block)
        cached = nullptr;
}

void TransferContext::InsertFilled(Block* block) {
    Block** link = &filled;
    while (*link && (*link)->start < block->start)
        link = &(*link)->next;
    block->next = *link;
    *link = block;
}

// Whether a pending request still needs the block: the part of a request that lies behind the
// reader's current block has been consumed, so only what is ahead of that counts.
bool TransferContext::NeededByPending(const Block* block) const {
    uint64_t end = SaturatingAdd(block->start, blockSize);
    uint64_t readerBlock = position - position % blockSize;
    for (const Request* r = pending; r; r = r->next) {
        uint64_t rStart = std::max(r->start, readerBlock);
        uint64_t rEnd = r->length == 0 ? UINT64_MAX : SaturatingAdd(r->start, r->length);
        if (rStart < end && block->start < rEnd)
            return true;
    }
    return false;
}

TransferContext::Block* TransferContext::AllocateBlock() {
    Block* b = freeBlocks;
    if (b) {
        freeBlocks = b->next;
    } else if (sequential) {
        // The oldest block, once the reader has passed its end.
        Block* oldest = filled;
        if (oldest && oldest->filler < 0 && position >= oldest->start + oldest->filled)
            b = oldest;
    } else {
        Block* far = nullptr;
        uint64_t reach = SaturatingAdd(position, uint64_t(options.blockCount) * blockSize);
        for (Block* c = filled; c; c = c->next) {
            if (c->filler >= 0)
                continue;
            if (!NeededByPending(c)) {
                b = c;
                break;
            }
            if (c->start >= reach)
                far = c; // the list is sorted, so the last one found lies furthest ahead
        }
        if (!b && far) {
            if (gFarBlockAttempts.fetch_add(1) + 1 >= kFarBlockAttempts)
                b = far;
        } else if (!b) {
            gFarBlockAttempts = 0;
        }
    }
    if (!b)
        return nullptr;
    gFarBlockAttempts = 0;
    if (b->inUse)
        UnlinkFilled(b);
    b->inUse = true;
    b->filled = 0;
    b->filler = -1;
    b->next = nullptr;
    return b;
}

void TransferContext::ReleaseSlotBlock(Slot& slot) {
    if (slot.block) {
        slot.block->filler = -1;
        slot.block = nullptr;
    }
}

} // namespace kvhttp
