// The three on-disk formats of the partial-file store, as pure functions: bytes in, result out, no
// I/O. PartialFile reads and writes the files; these only parse and build their images, so that
// every reader can be tested and fuzzed alone. All multi-byte numbers are big-endian.
//
//   ".dnfo" info file: "OFND", version 1, record count, then records {key u8, length u32, value}.
//   ".dmsk" mask file: "KSMD", version 1, block size u16, total size u64, then the bitmap (bit i is
//                      block i, most significant bit first; 1 = present).
//   ".ddat" data file: the resource's bytes at their own offsets (no format).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvstore {

// ---- info file ----

constexpr size_t kInfoHeaderBytes = 12;
constexpr uint32_t kInfoVersion = 1;
constexpr uint32_t kInfoMaxRecords = 256;
constexpr uint32_t kInfoMaxValueBytes = 100000;
constexpr size_t kInfoRecordHeaderBytes = 5;

struct InfoRecord {
    uint8_t key = 0;
    std::vector<uint8_t> value;
};

enum class InfoParse {
    Ok,         // header and every counted record read
    BadHeader,  // too short, wrong magic or version
    BadRecords, // more than 256 records claimed, a value over 100,000 bytes, or a record cut short
};

// Parses an info file image. Bytes after the last counted record are ignored. On anything but Ok
// `records` is left empty. When a key appears more than once (a file not written by this store),
// the last record wins, as a scan that replaces on every match would give.
InfoParse ParseInfo(const uint8_t* data, size_t size, std::vector<InfoRecord>* records);

// The image of an info file holding `records` in their order (at most kInfoMaxRecords, each value
// at most kInfoMaxValueBytes; the caller keeps to both).
std::vector<uint8_t> BuildInfo(const std::vector<InfoRecord>& records);

// ---- mask file ----

constexpr size_t kMaskHeaderBytes = 18;
// Where the header keeps the resource's total size (8 bytes, little-endian): a growing resource
// rewrites only these bytes of it.
constexpr size_t kMaskTotalSizeOffset = 10;
constexpr uint32_t kMaskVersion = 1;
constexpr uint16_t kMaskDefaultBlockSize = 128;

struct MaskHeader {
    uint16_t blockSize = 0;
    uint64_t totalSize = 0;
};

// Number of blocks that cover `totalSize` bytes: ceil(totalSize / blockSize).
uint64_t MaskBlockCount(uint64_t totalSize, uint16_t blockSize);
// Bitmap bytes that cover `totalSize` bytes.
uint64_t MaskBitmapBytes(uint64_t totalSize, uint16_t blockSize);

// Checks magic, version and block size (non-zero) of a mask image and reads its sizes. `fileSize`
// is the length of the whole file: it must hold the header plus the bitmap the total size needs.
// False when the image is not a usable mask.
bool ParseMaskHeader(const uint8_t* data, size_t size, uint64_t fileSize, MaskHeader* header);

// The 18-byte header of a mask.
void BuildMaskHeader(const MaskHeader& header, uint8_t out[kMaskHeaderBytes]);

// Present bytes a bitmap claims for `header`: every set bit of a block below the block count adds
// the block size, the last block only the bytes up to the total size. `bitmap` holds at least
// MaskBitmapBytes(...) bytes; bits beyond the last block are not counted.
uint64_t CountPresentBytes(const uint8_t* bitmap, const MaskHeader& header);

// Bit helpers over a most-significant-bit-first bitmap.
inline bool BitIsSet(const uint8_t* bitmap, uint64_t block) {
    return (bitmap[block >> 3] & (0x80u >> (block & 7))) != 0;
}
inline void SetBit(uint8_t* bitmap, uint64_t block) {
    bitmap[block >> 3] = static_cast<uint8_t>(bitmap[block >> 3] | (0x80u >> (block & 7)));
}
// First block in [first, end) whose bit equals `set`, or `end` when none.
uint64_t FindBlock(const uint8_t* bitmap, uint64_t first, uint64_t end, bool set);

// ---- numbers ----

void PutU16(uint8_t* out, uint16_t v);
void PutU32(uint8_t* out, uint32_t v);
void PutU64(uint8_t* out, uint64_t v);
uint16_t GetU16(const uint8_t* in);
uint32_t GetU32(const uint8_t* in);
uint64_t GetU64(const uint8_t* in);

} // namespace kvstore
