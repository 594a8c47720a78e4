// Fuzz target: the ".dmsk" mask file reader. Any bytes are checked as a mask without reading past
// them; a mask that loads never claims more bytes than its size, and the block search agrees with
// the bits one by one.
#include "urifile/PartialFileFormat.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvstore::MaskHeader h;
    if (!kvstore::ParseMaskHeader(data, size, size, &h))
        return 0;
    const uint8_t* bitmap = data + kvstore::kMaskHeaderBytes;
    if (kvstore::CountPresentBytes(bitmap, h) > h.totalSize)
        std::abort();
    const uint64_t blocks = kvstore::MaskBlockCount(h.totalSize, h.blockSize);
    uint64_t present = 0;
    for (uint64_t b = 0; b < blocks;) {
        const uint64_t set = kvstore::FindBlock(bitmap, b, blocks, true);
        for (uint64_t i = b; i < set; ++i)
            if (kvstore::BitIsSet(bitmap, i))
                std::abort();
        if (set == blocks)
            break;
        const uint64_t clear = kvstore::FindBlock(bitmap, set, blocks, false);
        for (uint64_t i = set; i < clear; ++i)
            if (!kvstore::BitIsSet(bitmap, i))
                std::abort();
        present += clear - set;
        b = clear;
    }
    (void)present;
    return 0;
}
