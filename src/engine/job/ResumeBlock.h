// The resume block of a download: the named shared block that the job keeps current and readers
// consult before reading the payload file. Shared by the job (writer) and the reader (client), so
// both sides use the same offsets.
//
//   [0, N)        chunk bitmap (ChunkLayout: N = floor(C / 8) + 1 bytes)
//   [N, N + 72)   the trailer below, little-endian
//   [W, W + 2056) the readers' wants (ResumeWants below), W the first multiple of 8 >= N + 72;
//                 only in blocks of jobs that keep it (older jobs make blocks of N + 72 bytes)
//
// Every access, by job or reader, is made while holding the download's named mutex. N is not a
// multiple of 8, so the trailer is never accessed through a struct pointer: ResumeBlockView copies
// each field in and out. The one exception are the readers' wake words in the reserved bytes
// (WakeWord below), atomic 32-bit words that waiting readers sleep on without the mutex.
#pragma once

#include "engine/descriptors/ChunkLayout.h"
#include "os/Futex.h"
#include "os/KorvoTime.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

static_assert(std::endian::native == std::endian::little, "the resume block is little-endian");

// Layout of the trailer (never instantiated in the block itself; offsets only).
struct ResumeBlockTrailer {
    uint64_t timestamp;      // tick of the last publication; 0 once the job closed (job)
    uint64_t requestedChunk; // the chunk a waiting reader needs first (reader)
    uint64_t validBytes;     // (job)
    uint64_t rate;           // bits per second (job)
    uint32_t flags;          // ResumeFlag bits
    uint32_t jobStatus;      // 0 while the job may still write; its failure code once it failed
                             // for good (job). Was a reserved word kept at 0, so 0 reads the same
                             // for blocks written before it existed
    uint32_t paused;         // 0 or 1 (job)
    float zero;              // 0.0 (job)
    uint64_t lastActivity;   // tick of the last stored chunk or of the last reader's wait
    uint8_t reserved1[16];   // zero, but for the wake words (see ResumeBlockView::WakeWord)
};
static_assert(offsetof(ResumeBlockTrailer, timestamp) == 0);
static_assert(offsetof(ResumeBlockTrailer, requestedChunk) == 8);
static_assert(offsetof(ResumeBlockTrailer, validBytes) == 16);
static_assert(offsetof(ResumeBlockTrailer, rate) == 24);
static_assert(offsetof(ResumeBlockTrailer, flags) == 32);
static_assert(offsetof(ResumeBlockTrailer, jobStatus) == 36);
static_assert(offsetof(ResumeBlockTrailer, paused) == 40);
static_assert(offsetof(ResumeBlockTrailer, zero) == 44);
static_assert(offsetof(ResumeBlockTrailer, lastActivity) == 48);
static_assert(offsetof(ResumeBlockTrailer, reserved1) == 56);
static_assert(sizeof(ResumeBlockTrailer) == 72);

enum ResumeFlag : uint32_t {
    kResumeFlagCanSeek = 1u << 0,         // random access possible (job)
    kResumeFlagRemove = 1u << 1,          // removal requested (reader, service)
    kResumeFlagPause = 1u << 2,           // pause requested (reader)
    kResumeFlagDeleteCompanion = 1u << 3, // delete ".ddp"/".ddr" at removal
    kResumeFlagDeleteOutput = 1u << 4,    // delete the output at removal
};

// In the wakes word while the job bumps the wake word; a job from before leaves both at 0.
inline constexpr uint32_t kResumeWakesMagic = 0x574b5231; // "1RKW"

// The readers' wants: one slot per waiting reader, so that the job sees every reader's missing
// chunk, not only the last one written at N + 8 (which readers keep writing too, for jobs from
// before). A reader claims a free slot (or one whose want went stale) under the named mutex, keeps
// its missing chunk and two ticks in it while its reads wait, and frees it when a read finds its
// chunks or it closes. A reader that dies without freeing its slot stops refreshing it: the job
// ignores a want not refreshed for kResumeWantStaleMs, and the next reader takes the slot over.
// Everything in the table is attacker input to the job: chunks are bound-checked, ticks compared
// by difference only. Fields are naturally aligned (the table starts at a multiple of 8 in a
// mapping that starts at a page) and accessed atomically.
inline constexpr uint32_t kResumeWantSlots = 64;
struct ResumeWantSlot {
    uint64_t owner;     // the reader holding the slot (ResumeWantOwner), 0 when free
    uint64_t chunk;     // the first chunk its waiting read misses
    uint32_t since;     // millisecond tick when it began to wait for that chunk
    uint32_t refreshed; // millisecond tick of its last read that still missed it
    uint64_t reserved;  // zero
};
static_assert(sizeof(ResumeWantSlot) == 32);
struct ResumeWants {
    uint32_t magic; // kResumeWantsMagic, written by the job when it publishes the block
    uint32_t slots; // kResumeWantSlots (readers use no more than that, whatever it says)
    ResumeWantSlot slot[kResumeWantSlots];
};
static_assert(offsetof(ResumeWants, slot) == 8 && sizeof(ResumeWants) == 2056);
inline constexpr uint32_t kResumeWantsMagic = 0x534b5231; // "1RKS"
inline constexpr uint32_t kResumeWantStaleMs = 3000;
inline constexpr uint32_t kNoWantSlot = ~uint32_t{0};

// A reader's slot owner: the process id in the high half and a number unique in the process in
// the low half, never 0.
inline uint64_t ResumeWantOwner() {
    static std::atomic<uint32_t> next{0};
    return (uint64_t{KorvoOS::CurrentProcessId()} << 32) | (next.fetch_add(1) + 1);
}

inline constexpr const char* kResumeNamePrefix = "PYR0resumeName";
inline constexpr const char* kMutexNamePrefix = "PYR0mutexName";
inline std::string ResumeBlockName(uint64_t jobNumber) {
    return kResumeNamePrefix + std::to_string(jobNumber);
}
inline std::string ResumeMutexName(uint64_t jobNumber) {
    return kMutexNamePrefix + std::to_string(jobNumber);
}

// A view of a mapped block of a given layout. Holds no lock: the caller holds the named mutex.
class ResumeBlockView {
public:
    ResumeBlockView() = default;
    // `mappedBytes`: how much of the block is mapped; the wants table is used only when all of
    // it is (a job from before makes a shorter block).
    ResumeBlockView(uint8_t* base, const ChunkLayout& layout, uint64_t mappedBytes = 0)
        : base_(base), bitmapBytes_(layout.BitmapBytes()) {
        if (base != nullptr && mappedBytes >= FullBlockBytes(layout)) {
            wants_ = reinterpret_cast<ResumeWants*>(base + WantsOffset(layout));
        }
    }

    // L = N + 72: the bitmap and the trailer, what every job makes and every reader maps.
    static uint64_t BlockBytes(const ChunkLayout& layout) {
        return layout.BitmapBytes() + sizeof(ResumeBlockTrailer);
    }
    static uint64_t WantsOffset(const ChunkLayout& layout) {
        return (BlockBytes(layout) + 7) & ~7ull;
    }
    // The block with the readers' wants table, as this job makes it.
    static uint64_t FullBlockBytes(const ChunkLayout& layout) {
        return WantsOffset(layout) + sizeof(ResumeWants);
    }
    // What a reader maps of a block object of `objectBytes`: the wants table only when the job
    // made the block with it (a job from before makes the bitmap and trailer alone), and never
    // past the object's end.
    static uint64_t ReaderMapBytes(const ChunkLayout& layout, uint64_t objectBytes) {
        const uint64_t full = FullBlockBytes(layout);
        return objectBytes >= full ? full : BlockBytes(layout);
    }

    bool Valid() const { return base_ != nullptr; }
    uint8_t* Bitmap() const { return base_; }
    uint64_t BitmapBytes() const { return bitmapBytes_; }

    template <typename T, size_t Offset> T Get() const {
        T v;
        std::memcpy(&v, base_ + bitmapBytes_ + Offset, sizeof(T));
        return v;
    }
    template <typename T, size_t Offset> void Set(T v) const {
        std::memcpy(base_ + bitmapBytes_ + Offset, &v, sizeof(T));
    }

    uint64_t Timestamp() const { return Get<uint64_t, offsetof(ResumeBlockTrailer, timestamp)>(); }
    void SetTimestamp(uint64_t v) const {
        Set<uint64_t, offsetof(ResumeBlockTrailer, timestamp)>(v);
    }
    uint64_t RequestedChunk() const {
        return Get<uint64_t, offsetof(ResumeBlockTrailer, requestedChunk)>();
    }
    void SetRequestedChunk(uint64_t v) const {
        Set<uint64_t, offsetof(ResumeBlockTrailer, requestedChunk)>(v);
    }
    uint64_t ValidBytes() const {
        return Get<uint64_t, offsetof(ResumeBlockTrailer, validBytes)>();
    }
    void SetValidBytes(uint64_t v) const {
        Set<uint64_t, offsetof(ResumeBlockTrailer, validBytes)>(v);
    }
    uint64_t Rate() const { return Get<uint64_t, offsetof(ResumeBlockTrailer, rate)>(); }
    void SetRate(uint64_t v) const { Set<uint64_t, offsetof(ResumeBlockTrailer, rate)>(v); }
    uint32_t Flags() const { return Get<uint32_t, offsetof(ResumeBlockTrailer, flags)>(); }
    void SetFlags(uint32_t v) const { Set<uint32_t, offsetof(ResumeBlockTrailer, flags)>(v); }
    // A failed job's code: a reader waiting for chunks gets it instead of waiting for ever.
    uint32_t JobStatus() const { return Get<uint32_t, offsetof(ResumeBlockTrailer, jobStatus)>(); }
    void SetJobStatus(uint32_t v) const {
        Set<uint32_t, offsetof(ResumeBlockTrailer, jobStatus)>(v);
    }
    uint32_t Paused() const { return Get<uint32_t, offsetof(ResumeBlockTrailer, paused)>(); }
    void SetPaused(uint32_t v) const { Set<uint32_t, offsetof(ResumeBlockTrailer, paused)>(v); }
    void SetZero() const { Set<float, offsetof(ResumeBlockTrailer, zero)>(0.0f); }
    uint64_t LastActivity() const {
        return Get<uint64_t, offsetof(ResumeBlockTrailer, lastActivity)>();
    }
    void SetLastActivity(uint64_t v) const {
        Set<uint64_t, offsetof(ResumeBlockTrailer, lastActivity)>(v);
    }

    // The readers' wake word: the 32-bit word at the first multiple of 4 at or after N + 56 (in
    // the reserved bytes), and the wakes word after it. The job bumps the wake word after each
    // change a waiting reader looks for (chunk bits set, validBytes, timestamp, failure), and
    // keeps kResumeWakesMagic in the wakes word. Readers only sleep on it, bounded, and check
    // the block under the mutex after: nothing in it is trusted. The mapping starts at a page,
    // so an offset that is a multiple of 4 is an aligned address.
    uint32_t* WakeWord() const {
        const uint64_t offset =
            (bitmapBytes_ + offsetof(ResumeBlockTrailer, reserved1) + 3) & ~3ull;
        return reinterpret_cast<uint32_t*>(base_ + offset);
    }
    uint32_t* WakesWord() const { return WakeWord() + 1; }
    // The want word, after the wakes word (still in the reserved bytes: it ends at most at
    // N + 71). A reader bumps it when its read starts to wait for a chunk it posted as a want, so
    // that the job can see a new want at once instead of at a connection's next claim. Only a
    // hint: the job reads the wants table under the mutex after every wake. A job from before
    // leaves it alone.
    uint32_t* WantWord() const { return WakeWord() + 2; }
    void RingWant() const { KorvoOS::WakeWordBump(WantWord()); }
    bool JobWakes() const { return KorvoOS::WakeWordLoad(WakesWord()) == kResumeWakesMagic; }
    // Job side: wakes every reader waiting on this block, in any process.
    void WakeReaders() const {
        __atomic_store_n(WakesWord(), kResumeWakesMagic, __ATOMIC_RELAXED);
        KorvoOS::WakeWordBump(WakeWord());
    }

    // Job side, at publication (the block is cleared before): marks the wants table as kept.
    void InitWants() const {
        if (wants_ != nullptr) {
            __atomic_store_n(&wants_->slots, kResumeWantSlots, __ATOMIC_RELAXED);
            __atomic_store_n(&wants_->magic, kResumeWantsMagic, __ATOMIC_RELEASE);
        }
    }
    // True when the block is mapped whole and its job reads the wants table.
    bool HasWants() const {
        return wants_ != nullptr &&
               __atomic_load_n(&wants_->magic, __ATOMIC_ACQUIRE) == kResumeWantsMagic;
    }

    // Reader side, under the named mutex: records that `owner`'s read waits for `chunk`, in the
    // slot `hint` when the owner still holds it, else in a free or stale slot it claims. Returns
    // the slot used, kNoWantSlot when the block has no table or every slot is live.
    uint32_t PostWant(uint32_t hint, uint64_t owner, uint64_t chunk, uint32_t now) const {
        if (!HasWants() || owner == 0) {
            return kNoWantSlot;
        }
        ResumeWantSlot* slot = nullptr;
        if (hint < kResumeWantSlots && Load(wants_->slot[hint].owner) == owner) {
            slot = &wants_->slot[hint];
        }
        for (uint32_t i = 0; slot == nullptr && i < kResumeWantSlots; ++i) {
            ResumeWantSlot& s = wants_->slot[i];
            const uint64_t held = Load(s.owner);
            if (held == 0 || held == owner || now - Load(s.refreshed) > kResumeWantStaleMs) {
                slot = &s;
                hint = i;
                Store(s.chunk, ~uint64_t{0}); // a new want: since is set below
            }
        }
        if (slot == nullptr) {
            return kNoWantSlot;
        }
        if (Load(slot->chunk) != chunk) {
            Store(slot->since, now);
        }
        Store(slot->chunk, chunk);
        Store(slot->refreshed, now);
        Store(slot->owner, owner);
        return hint;
    }
    // Reader side, under the named mutex: frees the slot if `owner` still holds it.
    void ClearWant(uint32_t index, uint64_t owner) const {
        if (wants_ == nullptr || index >= kResumeWantSlots) {
            return;
        }
        ResumeWantSlot& s = wants_->slot[index];
        if (Load(s.owner) == owner) {
            Store(s.owner, uint64_t{0});
            Store(s.chunk, uint64_t{0});
        }
    }
    // Job side: the live wants for chunks below `chunkCount`, longest waiting first, into `out`
    // (room for kResumeWantSlots). Returns how many. Stale slots, chunks past the end and
    // waits that claim to start in the future are left out.
    size_t CollectWants(uint64_t chunkCount, uint32_t now, uint64_t* out) const {
        if (!HasWants()) {
            return 0;
        }
        struct Want {
            uint32_t age;
            uint64_t chunk;
        };
        Want found[kResumeWantSlots];
        size_t n = 0;
        for (const ResumeWantSlot& s : wants_->slot) {
            const uint64_t chunk = Load(s.chunk);
            // Signed differences: a tick after `now` is forged or from another clock.
            const int32_t fresh = static_cast<int32_t>(now - Load(s.refreshed));
            const int32_t age = static_cast<int32_t>(now - Load(s.since));
            if (Load(s.owner) == 0 || chunk >= chunkCount || fresh < 0 ||
                fresh > static_cast<int32_t>(kResumeWantStaleMs) || age < fresh) {
                continue;
            }
            found[n++] = Want{static_cast<uint32_t>(age), chunk};
        }
        std::stable_sort(found, found + n,
                         [](const Want& a, const Want& b) { return a.age > b.age; });
        for (size_t i = 0; i < n; ++i) {
            out[i] = found[i].chunk;
        }
        return n;
    }

private:
    template <typename T> static T Load(const T& field) {
        return __atomic_load_n(&field, __ATOMIC_RELAXED);
    }
    template <typename T> static void Store(T& field, T v) {
        __atomic_store_n(&field, v, __ATOMIC_RELAXED);
    }

    uint8_t* base_ = nullptr;
    uint64_t bitmapBytes_ = 0;
    ResumeWants* wants_ = nullptr; // the wants table when mapped, whatever its magic says
};
// The wake words stay inside the reserved bytes whatever N is.
static_assert(offsetof(ResumeBlockTrailer, reserved1) + 3 + 8 <= sizeof(ResumeBlockTrailer));
