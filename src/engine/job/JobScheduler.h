// The download job's choice of the chunks a plug-in fetches next, and its rate window. Pure: the
// job calls them under the resume block's named mutex with the block's bitmap and its own
// requested map, so they can be tested as tables.
#pragma once

#include "KorvoPlugin.h"
#include "engine/descriptors/ChunkLayout.h"

#include <cstdint>
#include <deque>
#include <span>

struct SchedulerCursor {
    uint64_t next = 0;        // where a scan starts when the reader asked for nothing new
    uint64_t lastRequest = 0; // the reader's request seen last
};

struct RangeRequest {
    uint64_t rangeMin = 0; // the plug-in's allowed chunks, inclusive
    uint64_t rangeMax = ~uint64_t{0};
    uint64_t wanted = 0;    // largest count wanted, 0 for any
    uint64_t alignment = 1; // runs start on and span multiples of it (0 counts as 1)
};

// Random-access mode. Scans at most one cycle of the download's chunks, starting at the first of
// the readers' `wants` (most urgent first, each below the chunk count) that is still a candidate,
// rounded down to the alignment; else at the reader's request `clientRequest` when it changed
// since the last call (the one word every reader writes); else at the cursor; chunks past the
// last one wrap to chunk 0. A candidate is neither valid nor requested and lies in the plug-in's
// range; the first aligned candidate opens a run, which ends at the first non-candidate, at the
// wanted count or at the end of the download, and is cut to a multiple of the alignment (a run
// cut to nothing lets the scan go on). 0 with the run (cursor = its start, requested bits set), or
// PYR_PLUGIN_FAIL when there is nothing to hand out.
PYRPluginResult NextRangeRandom(const ChunkLayout& layout, const uint8_t* valid, uint8_t* requested,
                                uint64_t clientRequest, std::span<const uint64_t> wants,
                                SchedulerCursor* cursor, const RangeRequest& request,
                                uint64_t* first, uint64_t* count);

// Readers' wants only (random-access mode), for a connection kept for them: a run that opens at
// the first of `wants` (most urgent first) that is a candidate, grown as NextRangeRandom grows
// one, alignment ignored. 0 with the run (cursor = its start, so the other connections go on
// after it; requested bits set), or PYR_PLUGIN_FAIL when no want is a candidate.
PYRPluginResult NextRangeWanted(const ChunkLayout& layout, const uint8_t* valid, uint8_t* requested,
                                std::span<const uint64_t> wants, SchedulerCursor* cursor,
                                const RangeRequest& request, uint64_t* first, uint64_t* count);

// Sequential mode: from the cursor, skips valid chunks; PYR_PLUGIN_FAIL at the end, else 0 with
// the cursor and up to `wanted` chunks (at least 1, never past the end nor over a valid chunk).
// Ignores the plug-in's range and the requested map.
PYRPluginResult NextRangeSequential(const ChunkLayout& layout, const uint8_t* valid,
                                    SchedulerCursor* cursor, uint64_t wanted, uint64_t* first,
                                    uint64_t* count);

// Bytes stored over the last minute, as (tick, bytes) samples. Ticks are 64-bit milliseconds; a
// tick below a sample's (the clock went backwards or wrapped) counts as that sample having expired.
class RateWindow {
public:
    static constexpr uint64_t kWindowMs = 60000;
    static constexpr uint64_t kMinimumAgeMs = 1000;

    void Add(uint64_t tick, uint64_t bytes);
    // Drops expired samples, then: 0 while the oldest sample is at most one second old, else the
    // window's bits divided by the oldest sample's age in seconds.
    uint64_t Rate(uint64_t now);
    void Clear();
    bool Empty() const { return samples_.empty(); }

private:
    struct Sample {
        uint64_t tick;
        uint64_t bytes;
    };
    std::deque<Sample> samples_;
    uint64_t bits_ = 0;
};
