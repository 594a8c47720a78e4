/*
 * Chooses which chunks a plug-in fetches next from the valid bitmap and the job's requested
 * bitmap, and measures the recent byte rate. The random-access scan and the wants-only pick both
 * set requested bits for the run they return and move the cursor to its start. The sequential walk
 * reads only the valid bitmap and moves the cursor past valid chunks.
 */
#include "engine/job/JobScheduler.h"

namespace {

// A chunk is handed out only when it lies inside the plug-in's inclusive range and is neither
// valid nor already requested.
bool Candidate(const uint8_t* valid, const uint8_t* requested, uint64_t i,
               const RangeRequest& request) {
    return i >= request.rangeMin && i <= request.rangeMax && !ChunkLayout::BitSet(valid, i) &&
           !ChunkLayout::BitSet(requested, i);
}

} // namespace

PYRPluginResult NextRangeRandom(const ChunkLayout& layout, const uint8_t* valid, uint8_t* requested,
                                uint64_t clientRequest, std::span<const uint64_t> wants,
                                SchedulerCursor* cursor, const RangeRequest& request,
                                uint64_t* first, uint64_t* count) {
    const uint64_t chunks = layout.ChunkCount();
    if (chunks == 0) {
        return PYR_PLUGIN_FAIL;
    }
    // An alignment of 0 is read as 1, so the modulo tests never divide by zero.
    const uint64_t alignment = request.alignment == 0 ? 1 : request.alignment;
    uint64_t start = cursor->next;
    bool wanted = false;
    for (const uint64_t want : wants) {
        if (want < chunks && Candidate(valid, requested, want, request)) {
            // Example: with alignment 4, a want of 10 starts the scan at 8; if chunk 8 is no
            // candidate, the scan walks on from there.
            start = want - want % alignment;
            wanted = true;
            break;
        }
    }
    // The shared word is consumed only when it chose the start: a want from a slot that came
    // first leaves it for the next call.
    if (!wanted && clientRequest != cursor->lastRequest) {
        start = clientRequest;
        cursor->lastRequest = clientRequest;
    }
    // A start at or past the last chunk, from a stale request or cursor, falls back to chunk 0.
    uint64_t i = start < chunks ? start : 0;
    // Each position passed over counts once, so the loop ends after one full cycle even when no
    // chunk is a candidate.
    for (uint64_t scanned = 0; scanned < chunks;) {
        if (!Candidate(valid, requested, i, request) || i % alignment != 0) {
            ++scanned;
            i = i + 1 < chunks ? i + 1 : 0;
            continue;
        }
        // Open a run at i; it never wraps past the last chunk.
        uint64_t length = 1;
        while (i + length < chunks && (request.wanted == 0 || length < request.wanted) &&
               Candidate(valid, requested, i + length, request)) {
            ++length;
        }
        // Example: alignment 4 with 6 candidates in a row keeps 4; with 3, length becomes 0 and
        // the scan steps on.
        length -= length % alignment;
        if (length != 0) {
            for (uint64_t k = 0; k < length; ++k) {
                ChunkLayout::SetBit(requested, i + k);
            }
            cursor->next = i;
            *first = i;
            *count = length;
            return PYR_PLUGIN_OK;
        }
        scanned += 1;
        i = i + 1 < chunks ? i + 1 : 0;
    }
    return PYR_PLUGIN_FAIL;
}

PYRPluginResult NextRangeWanted(const ChunkLayout& layout, const uint8_t* valid, uint8_t* requested,
                                std::span<const uint64_t> wants, SchedulerCursor* cursor,
                                const RangeRequest& request, uint64_t* first, uint64_t* count) {
    const uint64_t chunks = layout.ChunkCount();
    // Wants are tried in order, skipping indexes past the end; with no candidate among them the
    // result is PYR_PLUGIN_FAIL.
    for (const uint64_t want : wants) {
        if (want >= chunks || !Candidate(valid, requested, want, request)) {
            continue;
        }
        uint64_t length = 1;
        while (want + length < chunks && (request.wanted == 0 || length < request.wanted) &&
               Candidate(valid, requested, want + length, request)) {
            ++length;
        }
        for (uint64_t k = 0; k < length; ++k) {
            ChunkLayout::SetBit(requested, want + k);
        }
        cursor->next = want;
        *first = want;
        *count = length;
        return PYR_PLUGIN_OK;
    }
    return PYR_PLUGIN_FAIL;
}

PYRPluginResult NextRangeSequential(const ChunkLayout& layout, const uint8_t* valid,
                                    SchedulerCursor* cursor, uint64_t wanted, uint64_t* first,
                                    uint64_t* count) {
    const uint64_t chunks = layout.ChunkCount();
    uint64_t i = cursor->next;
    while (i < chunks && ChunkLayout::BitSet(valid, i)) {
        ++i;
    }
    cursor->next = i;
    if (i >= chunks) {
        return PYR_PLUGIN_FAIL;
    }
    // Example: 10 chunks, cursor at 7 and wanted 5 give n = 3, which the loop below may cut
    // further at a valid chunk 8 or 9.
    uint64_t n = wanted == 0 ? 1 : wanted;
    if (n > chunks - i) {
        n = chunks - i;
    }
    // Up to the next valid chunk: a resumed download never fetches what it holds again.
    for (uint64_t k = 1; k < n; ++k) {
        if (ChunkLayout::BitSet(valid, i + k)) {
            n = k;
            break;
        }
    }
    *first = i;
    *count = n;
    return PYR_PLUGIN_OK;
}

void RateWindow::Add(uint64_t tick, uint64_t bytes) {
    samples_.push_back({tick, bytes});
    bits_ += bytes * 8;
}

uint64_t RateWindow::Rate(uint64_t now) {
    // Expiry pops from the front only, stopping at the first sample still inside the window.
    while (!samples_.empty() &&
           (now < samples_.front().tick || now - samples_.front().tick > kWindowMs)) {
        bits_ -= samples_.front().bytes * 8;
        samples_.pop_front();
    }
    if (samples_.empty() || now - samples_.front().tick <= kMinimumAgeMs) {
        return 0;
    }
    // Example: 3,000,000 bytes with the oldest sample 2,000 ms old give 24,000,000 bits over 2 s,
    // so 12,000,000 bits per second.
    const uint64_t ageMs = now - samples_.front().tick;
    return static_cast<uint64_t>(static_cast<double>(bits_) /
                                 (static_cast<double>(ageMs) / 1000.0));
}

void RateWindow::Clear() {
    samples_.clear();
    bits_ = 0;
}
