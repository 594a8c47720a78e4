// How much of a byte range is downloaded, according to the chunk bitmap of a file's state record.
#include "KorvoDownloadManager.h"

extern "C" {

PYR_API PYRResult PYRGetFileValidBytes(const PYRFileInfo* info, uint64_t offset, uint64_t length,
                                       uint64_t* count, int32_t mode) {
    if (info == nullptr || info->chunkBitmap == nullptr || info->chunkSize == 0) {
        return PYR_INVALID_PARAM;
    }
    const uint64_t chunkSize = info->chunkSize;
    // A range running past the end (or past 2^64) is cut at the total size.
    const uint64_t end = length > info->totalSize || offset > info->totalSize - length
                             ? info->totalSize
                             : offset + length;
    uint64_t valid = 0;
    uint64_t position = offset;
    uint64_t chunk = offset / chunkSize;
    uint64_t step = chunkSize - offset % chunkSize;
    while (position < end) {
        const bool present = (info->chunkBitmap[chunk / 8] >> (chunk % 8)) & 1u;
        if (present) {
            if (step > end - position) {
                valid += end - position;
                break;
            }
            valid += step;
        } else if (mode != PYR_VALID_BYTES_ALL || step >= end - position) {
            break;
        }
        ++chunk;
        position += step;
        step = chunkSize;
    }
    if (count != nullptr) {
        *count = valid;
    }
    return PYR_OK;
}

} // extern "C"
