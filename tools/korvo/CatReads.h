// How large `korvo cat` makes its next read. A blocking read returns only once every byte it asks
// for is there, so a fixed large read holds back bytes that arrived long ago while it waits for
// the last of them. Instead each read takes the chunks that are there in a row from the position
// (up to the buffer), and asks for a little more only when less than that is there: output flows
// as the download arrives, and reads stay large when the download is ahead.
#pragma once

#include "KorvoDownloadManager.h"

#include <algorithm>
#include <cstdint>

namespace korvo::cli {

// `info` as PYRFileGetInfo gave it (its bitmap is the live one of the download's shared block;
// a bit, once set while the reader holds the download, stays set). Never more than `remaining`
// or `maxBytes`, never less than min(`remaining`, `minBytes`), and never 0 while bytes remain.
inline uint32_t CatReadSize(const PYRFileInfo& info, uint64_t position, uint64_t remaining,
                            uint32_t minBytes, uint32_t maxBytes) {
    const uint64_t most = std::min<uint64_t>(remaining, maxBytes);
    const uint64_t least = std::max<uint64_t>(std::min<uint64_t>(most, minBytes), most != 0);
    if (info.validBytes >= info.totalSize || info.chunkBitmap == nullptr || info.chunkSize == 0 ||
        position >= info.totalSize) {
        return static_cast<uint32_t>(most);
    }
    // Whole chunks there from the position on, as far as the most this read may take.
    uint64_t there = 0;
    for (uint64_t chunk = position / info.chunkSize; there < most; ++chunk) {
        const uint8_t byte = __atomic_load_n(&info.chunkBitmap[chunk / 8], __ATOMIC_ACQUIRE);
        if ((byte & (1u << (chunk % 8))) == 0) {
            break;
        }
        const uint64_t chunkEnd = std::min(info.totalSize, (chunk + 1) * info.chunkSize);
        there = chunkEnd - position;
        if (chunkEnd >= info.totalSize) {
            break;
        }
    }
    return static_cast<uint32_t>(std::clamp(there, least, most));
}

} // namespace korvo::cli
