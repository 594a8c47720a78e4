// A libtorrent disk back end with no files of its own: verified pieces go to the job's payload
// through the host's writeChunks, uploads are read back with readChunks. Blocks of pieces in
// progress are the only bytes it holds.
#pragma once

#include "KorvoPlugin.h"

#include <atomic>
#include <libtorrent/fwd.hpp>
#include <libtorrent/session_params.hpp>
#include <memory>

namespace korvo_torrent {

// What the disk back end shares with the worker that made it.
struct PieceSink {
    PYRPluginHostServices* services = nullptr;
    std::shared_ptr<const libtorrent::torrent_info> torrent; // piece hashes to check against
    std::atomic<bool> closed{false};      // destroy began: nothing more is delivered
    std::atomic<bool> writeFailed{false}; // the job refused a verified piece
    std::atomic<uint64_t> delivered{0};   // bytes delivered to the job
    std::atomic<uint64_t> rejected{0};    // pieces whose hash did not match
};

// True when `ti` can serve a download of `chunkSize` chunks and `totalSize` bytes (0: unknown):
// a single-file torrent with v1 hashes, piece length = chunk size, length = total size.
bool ValidateTorrent(const libtorrent::torrent_info& ti, uint64_t chunkSize, uint64_t totalSize);

// The constructor to put into session_params::disk_io_constructor.
libtorrent::disk_io_constructor_type ChunkDiskIOConstructor(std::shared_ptr<PieceSink> sink);

} // namespace korvo_torrent
