// Chunk arithmetic of a download: how a total size splits into chunks, and the size of the chunk
// bitmap (".ddr" file and the head of the resume block). Shared by the descriptor code, the job,
// the reader and the tests, so the formulas live in one place.
//
//   C = floor(totalSize / chunkSize)           (the index of the last chunk when the size is not a
//                                               multiple of the chunk size)
//   N = floor(C / 8) + 1                        bytes of bitmap
//   chunk i = [i * chunkSize, min((i + 1) * chunkSize, totalSize))
//   chunk i is valid when bit (i mod 8) of byte floor(i / 8) is set, least significant bit first.
#pragma once

#include <cstddef>
#include <cstdint>

struct ChunkLayout {
    uint64_t totalSize = 0; // bytes; 0 while unknown
    uint64_t chunkSize = 0; // bytes; never 0 in a layout that passed Valid()

    // The largest bitmap a download may have (64 MiB of bits: half a billion chunks). A layout
    // needing more is refused, so hostile sizes cannot make the job allocate without bound.
    static constexpr uint64_t kMaxBitmapBytes = uint64_t{64} << 20;

    // The largest chunk a download may have. Every torrent piece length in use fits; a larger one
    // could only serve to make a reader or the service allocate without need.
    static constexpr uint64_t kMaxChunkSize = uint64_t{64} << 20;

    bool Valid() const {
        return chunkSize != 0 && chunkSize <= kMaxChunkSize && BitmapBytes() <= kMaxBitmapBytes;
    }

    // C. Requires chunkSize != 0.
    uint64_t LastChunkIndex() const { return totalSize / chunkSize; }
    // Number of chunks that hold bytes: ceil(totalSize / chunkSize).
    uint64_t ChunkCount() const { return totalSize / chunkSize + (totalSize % chunkSize != 0); }
    // N.
    uint64_t BitmapBytes() const { return chunkSize == 0 ? 0 : LastChunkIndex() / 8 + 1; }

    // Byte range of chunk i: [ChunkBegin, ChunkEnd); empty for chunks at or past the end.
    uint64_t ChunkBegin(uint64_t i) const { return i >= ChunkCount() ? totalSize : i * chunkSize; }
    uint64_t ChunkEnd(uint64_t i) const {
        if (i >= ChunkCount()) {
            return totalSize;
        }
        const uint64_t begin = i * chunkSize; // below totalSize, as i < ChunkCount()
        return chunkSize < totalSize - begin ? begin + chunkSize : totalSize;
    }
    uint64_t ChunkLength(uint64_t i) const { return ChunkEnd(i) - ChunkBegin(i); }

    static bool BitSet(const uint8_t* bitmap, uint64_t i) {
        return (bitmap[i / 8] >> (i % 8)) & 1u;
    }
    static void SetBit(uint8_t* bitmap, uint64_t i) {
        bitmap[i / 8] = static_cast<uint8_t>(bitmap[i / 8] | (1u << (i % 8)));
    }
    static void ClearBit(uint8_t* bitmap, uint64_t i) {
        bitmap[i / 8] = static_cast<uint8_t>(bitmap[i / 8] & ~(1u << (i % 8)));
    }
};
