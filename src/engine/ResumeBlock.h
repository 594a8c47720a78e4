// The resume block of a download: the named shared block that the job keeps current and readers
// consult before reading the payload file. Shared by the job (writer) and the reader (client), so
// both sides use the same offsets.
//
//   [0, N)        chunk bitmap (ChunkLayout: N = floor(C / 8) + 1 bytes)
//   [N, N + 72)   the trailer below, little-endian
//
// Every access, by job or reader, is made while holding the download's named mutex. N is not a
// multiple of 8, so the trailer is never accessed through a struct pointer: ResumeBlockView copies
// each field in and out. The one exception are the readers' wake words in the reserved bytes
// (WakeWord below), atomic 32-bit words that waiting readers sleep on without the mutex.
#pragma once

#include "engine/ChunkLayout.h"
#include "os/Futex.h"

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
    ResumeBlockView(uint8_t* base, const ChunkLayout& layout)
        : base_(base), bitmapBytes_(layout.BitmapBytes()) {}

    // L = N + 72.
    static uint64_t BlockBytes(const ChunkLayout& layout) {
        return layout.BitmapBytes() + sizeof(ResumeBlockTrailer);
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
    bool JobWakes() const { return KorvoOS::WakeWordLoad(WakesWord()) == kResumeWakesMagic; }
    // Job side: wakes every reader waiting on this block, in any process.
    void WakeReaders() const {
        __atomic_store_n(WakesWord(), kResumeWakesMagic, __ATOMIC_RELAXED);
        KorvoOS::WakeWordBump(WakeWord());
    }

private:
    uint8_t* base_ = nullptr;
    uint64_t bitmapBytes_ = 0;
};
// The wake words stay inside the reserved bytes whatever N is.
static_assert(offsetof(ResumeBlockTrailer, reserved1) + 3 + 8 <= sizeof(ResumeBlockTrailer));
