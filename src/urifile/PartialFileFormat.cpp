/*
 * Parses and builds the byte images of the store's info and mask files, and supplies the
 * big-endian number codecs and bitmap scans they share. ParseInfo walks a 12-byte header and then
 * length-prefixed records, checking each length against the bytes left before it reads them;
 * BuildInfo sizes the whole image first and then writes the same layout. A mask header carries a
 * block size and a total size, from which MaskBlockCount and MaskBitmapBytes derive how much
 * bitmap must follow it. CountPresentBytes and FindBlock read that bitmap a whole byte at a time
 * where they can, and no function here touches a file.
 */
#include "urifile/PartialFileFormat.h"

#include <cstring>

namespace kvstore {

namespace {

constexpr uint8_t kInfoMagic[4] = {'O', 'F', 'N', 'D'};
constexpr uint8_t kMaskMagic[4] = {'K', 'S', 'M', 'D'};

} // namespace

void PutU16(uint8_t* out, uint16_t v) {
    out[0] = static_cast<uint8_t>(v >> 8);
    out[1] = static_cast<uint8_t>(v);
}

// Byte i takes bits 31-24 down to 7-0, so 0x01020304 is written as 01 02 03 04.
void PutU32(uint8_t* out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void PutU64(uint8_t* out, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

uint16_t GetU16(const uint8_t* in) {
    return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

// Shifts each byte in from the first, so 01 02 03 04 reads back as 0x01020304, undoing PutU32.
uint32_t GetU32(const uint8_t* in) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | in[i];
    return v;
}

uint64_t GetU64(const uint8_t* in) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | in[i];
    return v;
}

InfoParse ParseInfo(const uint8_t* data, size_t size, std::vector<InfoRecord>* records) {
    // Cleared first, so every early return below leaves the caller's vector empty.
    records->clear();
    // The size test runs first, so the magic and version reads never go past the 12 bytes the
    // header needs.
    if (size < kInfoHeaderBytes || std::memcmp(data, kInfoMagic, 4) != 0 ||
        GetU32(data + 4) != kInfoVersion)
        return InfoParse::BadHeader;
    const uint32_t count = GetU32(data + 8);
    if (count > kInfoMaxRecords)
        return InfoParse::BadRecords;
    std::vector<InfoRecord> out;
    size_t at = kInfoHeaderBytes;
    for (uint32_t i = 0; i < count; ++i) {
        // `at` never passes `size`: it moves only after the bytes it skips were checked to exist,
        // so this subtraction cannot wrap.
        if (size - at < kInfoRecordHeaderBytes)
            return InfoParse::BadRecords;
        const uint8_t key = data[at];
        const uint32_t length = GetU32(data + at + 1);
        at += kInfoRecordHeaderBytes;
        if (length > kInfoMaxValueBytes || size - at < length)
            return InfoParse::BadRecords;
        // A linear search by key: a repeated key overwrites the value but keeps the first
        // position, so keys 3, 5, 3 give two records, 3 (with the third value) and then 5.
        InfoRecord* slot = nullptr;
        for (InfoRecord& r : out)
            if (r.key == key)
                slot = &r;
        if (!slot) {
            out.emplace_back();
            slot = &out.back();
            slot->key = key;
        }
        slot->value.assign(data + at, data + at + length);
        at += length;
    }
    *records = std::move(out);
    return InfoParse::Ok;
}

std::vector<uint8_t> BuildInfo(const std::vector<InfoRecord>& records) {
    // The full length is summed first, so the image is allocated once and every later write lands
    // inside it.
    size_t total = kInfoHeaderBytes;
    for (const InfoRecord& r : records)
        total += kInfoRecordHeaderBytes + r.value.size();
    std::vector<uint8_t> out(total);
    std::memcpy(out.data(), kInfoMagic, 4);
    PutU32(out.data() + 4, kInfoVersion);
    PutU32(out.data() + 8, static_cast<uint32_t>(records.size()));
    size_t at = kInfoHeaderBytes;
    for (const InfoRecord& r : records) {
        out[at] = r.key;
        PutU32(out.data() + at + 1, static_cast<uint32_t>(r.value.size()));
        at += kInfoRecordHeaderBytes;
        // An empty value's data() need not point at storage, so the copy is skipped for it.
        if (!r.value.empty())
            std::memcpy(out.data() + at, r.value.data(), r.value.size());
        at += r.value.size();
    }
    return out;
}

uint64_t MaskBlockCount(uint64_t totalSize, uint16_t blockSize) {
    // Rounds up: 300 bytes in blocks of 128 give 2 + 1 = 3 blocks, and 0 bytes give 0. blockSize
    // must not be zero.
    return totalSize / blockSize + (totalSize % blockSize != 0 ? 1 : 0);
}

uint64_t MaskBitmapBytes(uint64_t totalSize, uint16_t blockSize) {
    const uint64_t blocks = MaskBlockCount(totalSize, blockSize);
    // Rounds up again at one bit per block: 3 blocks need 1 byte, 9 blocks need 2.
    return blocks / 8 + (blocks % 8 != 0 ? 1 : 0);
}

bool ParseMaskHeader(const uint8_t* data, size_t size, uint64_t fileSize, MaskHeader* header) {
    // fileSize is tested against the header length as well, so the subtraction below cannot wrap.
    if (size < kMaskHeaderBytes || fileSize < kMaskHeaderBytes ||
        std::memcmp(data, kMaskMagic, 4) != 0 || GetU32(data + 4) != kMaskVersion)
        return false;
    MaskHeader h;
    h.blockSize = GetU16(data + 8);
    h.totalSize = GetU64(data + kMaskTotalSizeOffset);
    // Rejected before MaskBitmapBytes divides by it.
    if (h.blockSize == 0)
        return false;
    // Extra bytes after the needed bitmap are allowed; too few make the mask unusable.
    if (fileSize - kMaskHeaderBytes < MaskBitmapBytes(h.totalSize, h.blockSize))
        return false;
    *header = h;
    return true;
}

void BuildMaskHeader(const MaskHeader& header, uint8_t out[kMaskHeaderBytes]) {
    std::memcpy(out, kMaskMagic, 4);
    PutU32(out + 4, kMaskVersion);
    PutU16(out + 8, header.blockSize);
    // Magic 4 + version 4 + block size 2 put the total size at offset 10, and its 8 bytes end the
    // 18-byte header.
    PutU64(out + kMaskTotalSizeOffset, header.totalSize);
}

uint64_t CountPresentBytes(const uint8_t* bitmap, const MaskHeader& header) {
    const uint64_t blocks = MaskBlockCount(header.totalSize, header.blockSize);
    if (blocks == 0)
        return 0;
    uint64_t present = 0;
    // With 300 bytes in blocks of 128 there are 3 blocks and whole is 2; all bits set gives 2 *
    // 128 + (300 - 256) = 300.
    const uint64_t whole = blocks - 1; // every block before the last is full-sized
    uint64_t b = 0;
    // Whole bitmap bytes are counted with popcount only while all 8 of their blocks lie before the
    // last block; b moves by 8 from 0, so b >> 3 is always the byte that starts at b.
    for (; b + 8 <= whole; b += 8) {
        const uint8_t byte = bitmap[b >> 3];
        present += static_cast<uint64_t>(__builtin_popcount(byte)) * header.blockSize;
    }
    // The remaining full-sized blocks, which share a byte with the last block, are tested one bit
    // at a time.
    for (; b < whole; ++b)
        if (BitIsSet(bitmap, b))
            present += header.blockSize;
    // The last block adds only its tail; when totalSize is a multiple of blockSize, that tail is a
    // full block.
    if (BitIsSet(bitmap, whole))
        present += header.totalSize - whole * header.blockSize;
    return present;
}

uint64_t FindBlock(const uint8_t* bitmap, uint64_t first, uint64_t end, bool set) {
    const uint8_t skip = set ? 0x00 : 0xFF; // a byte that holds no block we look for
    uint64_t b = first;
    while (b < end) {
        // A whole byte is skipped only from a byte boundary and only when all 8 of its blocks lie
        // inside the range; for example, a search for clear bits passes over a 0xFF byte in one
        // step.
        if ((b & 7) == 0 && end - b >= 8 && bitmap[b >> 3] == skip) {
            b += 8;
            continue;
        }
        if (BitIsSet(bitmap, b) == set)
            return b;
        ++b;
    }
    return end;
}

} // namespace kvstore
