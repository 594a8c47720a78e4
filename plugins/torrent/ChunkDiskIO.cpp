/*
 * Serves as a libtorrent disk back end that keeps no files. Blocks from peers are held per piece
 * in memory. When libtorrent asks for a piece's hash, those blocks are joined and hashed, and a
 * piece whose v1 hash matches the torrent is written to the job with writeChunks and then dropped.
 * Uploads read one whole chunk back with readChunks into a one-chunk cache and copy the asked
 * range out of it. Every job takes lock_, does its work at once, and posts its handler to the
 * io_context instead of calling it inline.
 */
#include "ChunkDiskIO.h"

#include <boost/asio/post.hpp>
#include <cstring>
#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/storage_defs.hpp>
#include <libtorrent/torrent_info.hpp>
#include <map>
#include <mutex>
#include <vector>

namespace lt = libtorrent;

namespace korvo_torrent {
namespace {

// Size of each v2 block hash in async_hash. A 40000-byte piece has blocks at 0, 16384 and 32768,
// and the last one is 7232 bytes long.
constexpr int kBlockSize = 16 * 1024; // libtorrent's request size

// The blocks received of one piece, by offset. A piece is assembled only to be hashed and
// delivered, so memory follows the blocks in flight rather than whole pieces.
using PieceBlocks = std::map<int, std::vector<char>>;

// One instance serves one torrent. new_torrent always returns storage index 0, and every other job
// ignores the index it is given. The instance is also the allocator that takes back the read
// buffers it lends out.
class ChunkDiskIO final : public lt::disk_interface, public lt::buffer_allocator_interface {
public:
    ChunkDiskIO(lt::io_context& ioc, std::shared_ptr<PieceSink> sink)
        : ioc_(ioc), sink_(std::move(sink)) {}

    lt::storage_holder new_torrent(lt::storage_params const& p,
                                   std::shared_ptr<void> const&) override {
        std::lock_guard<std::mutex> hold(lock_);
        // Piece length and total size drive PieceSize, the bounds check of every read, write and
        // hash.
        pieceLength_ = p.files.piece_length();
        totalSize_ = p.files.total_size();
        // Blocks kept from an earlier torrent would not belong to this one's pieces.
        pieces_.clear();
        return lt::storage_holder(lt::storage_index_t(0), *this);
    }

    void remove_torrent(lt::storage_index_t) override {
        std::lock_guard<std::mutex> hold(lock_);
        pieces_.clear();
        // Forgetting cached_ before clearing stops a later read from trusting an empty cache.
        // shrink_to_fit hands back the chunk-sized capacity that clear keeps.
        cached_ = -1;
        cache_.clear();
        cache_.shrink_to_fit();
    }

    void async_read(lt::storage_index_t, lt::peer_request const& r,
                    std::function<void(lt::disk_buffer_holder, lt::storage_error const&)> handler,
                    lt::disk_job_flags_t) override {
        lt::storage_error error;
        char* buffer = nullptr;
        {
            std::lock_guard<std::mutex> hold(lock_);
            const int piece = static_cast<int>(r.piece);
            const int64_t length = PieceSize(piece);
            // A request must lie wholly inside its piece. With a piece length of 32768 and a total
            // of 40000, piece 1 is 7232 bytes, so start 0 with length 16384 fails here.
            if (r.start < 0 || r.length <= 0 || r.start + r.length > length) {
                error.ec = boost::asio::error::invalid_argument;
                error.operation = lt::operation_t::file_read;
            } else if (!LoadChunk(piece)) {
                error.ec = boost::asio::error::no_data;
                error.operation = lt::operation_t::file_read;
            } else {
                // A plain new[] that pairs with the delete[] in free_disk_buffer, which the holder
                // calls when libtorrent is done with the buffer.
                buffer = new (std::nothrow) char[static_cast<size_t>(r.length)];
                if (buffer == nullptr) {
                    error.ec = boost::asio::error::no_memory;
                    error.operation = lt::operation_t::alloc_cache_piece;
                } else {
                    std::memcpy(buffer, cache_.data() + r.start, static_cast<size_t>(r.length));
                }
            }
        }
        if (buffer != nullptr) {
            // The holder owns the buffer from here on. It is moved into the posted handler, so the
            // copy is freed even if the handler drops it.
            lt::disk_buffer_holder holder(*this, buffer, r.length);
            boost::asio::post(ioc_, [h = std::move(handler), b = std::move(holder)]() mutable {
                h(std::move(b), lt::storage_error());
            });
        } else {
            // On failure the handler gets an empty holder and the error chosen above.
            boost::asio::post(
                ioc_, [h = std::move(handler), error] { h(lt::disk_buffer_holder(), error); });
        }
    }

    bool async_write(lt::storage_index_t, lt::peer_request const& r, char const* buf,
                     std::shared_ptr<lt::disk_observer>,
                     std::function<void(lt::storage_error const&)> handler,
                     lt::disk_job_flags_t) override {
        lt::storage_error error;
        {
            std::lock_guard<std::mutex> hold(lock_);
            const int piece = static_cast<int>(r.piece);
            if (r.start < 0 || r.length <= 0 || r.start + r.length > PieceSize(piece)) {
                error.ec = boost::asio::error::invalid_argument;
                error.operation = lt::operation_t::file_write;
            } else {
                try {
                    // Blocks are keyed by start offset, so the map keeps them in order for
                    // AssemblePiece. A block sent again at the same offset replaces the earlier
                    // bytes.
                    pieces_[piece][r.start].assign(buf, buf + r.length);
                } catch (const std::bad_alloc&) {
                    error.ec = boost::asio::error::no_memory;
                    error.operation = lt::operation_t::alloc_cache_piece;
                }
            }
        }
        boost::asio::post(ioc_, [h = std::move(handler), error] { h(error); });
        // Returning false reports that the write queue is not full, so the session keeps handing
        // over blocks.
        return false;
    }

    void async_hash(
        lt::storage_index_t, lt::piece_index_t index, lt::span<lt::sha256_hash> v2,
        lt::disk_job_flags_t flags,
        std::function<void(lt::piece_index_t, lt::sha1_hash const&, lt::storage_error const&)>
            handler) override {
        lt::sha1_hash hash;
        lt::storage_error error;
        {
            std::lock_guard<std::mutex> hold(lock_);
            const int piece = static_cast<int>(index);
            std::vector<char> bytes;
            // Fails with no_data while blocks are still missing or leave gaps.
            if (!AssemblePiece(piece, &bytes)) {
                error.ec = boost::asio::error::no_data;
                error.operation = lt::operation_t::file_read;
            } else {
                // The v1 hash is computed only when the flag asks for it. Otherwise it stays
                // default-constructed.
                if (flags & lt::disk_interface::v1_hash) {
                    hash = lt::hasher(bytes.data(), static_cast<int>(bytes.size())).final();
                }
                // Fills one SHA-256 per 16 KiB slot of v2. Slots that start past the piece's end
                // are left as the caller passed them.
                for (size_t b = 0; b < static_cast<size_t>(v2.size()); ++b) {
                    const size_t begin = b * kBlockSize;
                    if (begin < bytes.size()) {
                        const size_t n = std::min<size_t>(kBlockSize, bytes.size() - begin);
                        v2[static_cast<std::ptrdiff_t>(b)] =
                            lt::hasher256(bytes.data() + begin, static_cast<int>(n)).final();
                    }
                }
                // Only pieces built from received blocks are delivered. A piece read back from the
                // job is just hashed. The blocks are erased whether or not the hash matched, so a
                // bad piece must be sent again in full.
                if (pieces_.count(piece) != 0) {
                    Deliver(piece, hash, bytes, &error);
                    pieces_.erase(piece);
                }
            }
        }
        boost::asio::post(ioc_,
                          [h = std::move(handler), index, hash, error] { h(index, hash, error); });
    }

    void async_hash2(
        lt::storage_index_t, lt::piece_index_t index, int offset, lt::disk_job_flags_t,
        std::function<void(lt::piece_index_t, lt::sha256_hash const&, lt::storage_error const&)>
            handler) override {
        lt::sha256_hash hash;
        lt::storage_error error;
        {
            std::lock_guard<std::mutex> hold(lock_);
            const int piece = static_cast<int>(index);
            std::vector<char> bytes;
            // Fails when the offset lies at or past the end of the piece.
            if (!AssemblePiece(piece, &bytes) || offset < 0 ||
                static_cast<size_t>(offset) >= bytes.size()) {
                error.ec = boost::asio::error::no_data;
                error.operation = lt::operation_t::file_read;
            } else {
                // Hashes one block from offset. For a 40000-byte piece, offset 32768 hashes 7232
                // bytes.
                const size_t n = std::min<size_t>(kBlockSize, bytes.size() - offset);
                hash = lt::hasher256(bytes.data() + offset, static_cast<int>(n)).final();
            }
        }
        boost::asio::post(ioc_,
                          [h = std::move(handler), index, hash, error] { h(index, hash, error); });
    }

    void async_move_storage(
        lt::storage_index_t, std::string p, lt::move_flags_t,
        std::function<void(lt::status_t, std::string const&, lt::storage_error const&)> handler)
        override {
        // There are no files to move, so the move reports success with the path it was given.
        boost::asio::post(ioc_, [h = std::move(handler), p = std::move(p)] {
            h(lt::status_t::no_error, p, lt::storage_error());
        });
    }

    void async_release_files(lt::storage_index_t, std::function<void()> handler) override {
        Later(std::move(handler));
    }

    // The pieces held are given with the torrent (add_torrent_params::have_pieces), found by
    // the worker from the job's bitmap and checked against their hashes: nothing to check here.
    void async_check_files(
        lt::storage_index_t, lt::add_torrent_params const*,
        lt::aux::vector<std::string, lt::file_index_t>,
        std::function<void(lt::status_t, lt::storage_error const&)> handler) override {
        // Reports success at once without reading anything.
        boost::asio::post(
            ioc_, [h = std::move(handler)] { h(lt::status_t::no_error, lt::storage_error()); });
    }

    // A pause stops the torrent too; the blocks of unfinished pieces stay, since the session
    // counts them as written and will not ask peers for them again.
    void async_stop_torrent(lt::storage_index_t, std::function<void()> handler) override {
        Later(std::move(handler));
    }

    void async_rename_file(
        lt::storage_index_t, lt::file_index_t index, std::string name,
        std::function<void(std::string const&, lt::file_index_t, lt::storage_error const&)> handler)
        override {
        // There are no files, so the new name is echoed back as if applied.
        boost::asio::post(ioc_, [h = std::move(handler), index, name = std::move(name)] {
            h(name, index, lt::storage_error());
        });
    }

    // The payload belongs to the job: nothing of it is ever deleted from here.
    void async_delete_files(lt::storage_index_t, lt::remove_flags_t,
                            std::function<void(lt::storage_error const&)> handler) override {
        boost::asio::post(ioc_, [h = std::move(handler)] { h(lt::storage_error()); });
    }

    void async_set_file_priority(
        lt::storage_index_t, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
        std::function<void(lt::storage_error const&,
                           lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
            handler) override {
        // Priorities are handed back unchanged, since every chunk goes through the host alike.
        boost::asio::post(ioc_, [h = std::move(handler), prio = std::move(prio)]() mutable {
            h(lt::storage_error(), std::move(prio));
        });
    }

    void async_clear_piece(lt::storage_index_t, lt::piece_index_t index,
                           std::function<void(lt::piece_index_t)> handler) override {
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Drops any blocks held for the piece, so the next blocks start a fresh assembly.
            pieces_.erase(static_cast<int>(index));
        }
        boost::asio::post(ioc_, [h = std::move(handler), index] { h(index); });
    }

    void update_stats_counters(lt::counters&) const override {}
    std::vector<lt::open_file_state> get_status(lt::storage_index_t) const override { return {}; }
    // Jobs finish inside their own calls, so nothing is queued to abort or submit.
    void abort(bool) override {}
    void submit_jobs() override {}
    void settings_updated() override {}

    // Takes back buffers made by async_read's new[].
    void free_disk_buffer(char* b) override { delete[] b; }

private:
    void Later(std::function<void()> handler) {
        // An empty std::function is not posted, since calling it would throw.
        if (handler) {
            boost::asio::post(ioc_, std::move(handler));
        }
    }

    int64_t PieceSize(int piece) const {
        // A negative piece or an unset piece length counts as size 0, and every caller rejects
        // that.
        if (piece < 0 || pieceLength_ <= 0) {
            return 0;
        }
        const int64_t begin = static_cast<int64_t>(piece) * pieceLength_;
        if (begin >= totalSize_) {
            return 0;
        }
        // The last piece is short. With a length of 32768 and a total of 40000, piece 0 is 32768
        // bytes, piece 1 is 7232, and piece 2 is 0.
        return std::min<int64_t>(pieceLength_, totalSize_ - begin);
    }

    // Reads a whole chunk of the job into the one-chunk cache (uploads ask block by block).
    bool LoadChunk(int piece) {
        // Only one chunk is cached at a time, so alternating pieces reload each time.
        if (cached_ == piece) {
            return true;
        }
        // The cache is marked invalid before it changes, so a failed resize or read leaves no
        // piece claimed.
        cached_ = -1;
        try {
            // The buffer is sized to a full chunk even for the short last piece, since readChunks
            // fills a whole chunk.
            cache_.resize(static_cast<size_t>(pieceLength_));
        } catch (const std::bad_alloc&) {
            return false;
        }
        PYRPluginHostServices* s = sink_->services;
        // Once destroy has begun, no more host calls are made from here.
        if (sink_->closed.load() || s->readChunks(s->host, static_cast<uint64_t>(piece), 1,
                                                  cache_.data()) != PYR_PLUGIN_OK) {
            return false;
        }
        cached_ = piece;
        return true;
    }

    // The piece's bytes: from the blocks received when all of them are here, else read back
    // from the job (a piece it holds).
    bool AssemblePiece(int piece, std::vector<char>* out) {
        const int64_t size = PieceSize(piece);
        if (size <= 0) {
            return false;
        }
        auto it = pieces_.find(piece);
        if (it == pieces_.end()) {
            if (!LoadChunk(piece)) {
                return false;
            }
            // Only the piece's own bytes are copied. For the last piece this drops the chunk's
            // tail beyond the total size.
            out->assign(cache_.begin(), cache_.begin() + size);
            return true;
        }
        try {
            out->assign(static_cast<size_t>(size), 0);
        } catch (const std::bad_alloc&) {
            return false;
        }
        // The blocks must tile the piece exactly. With blocks at 0 and 16384 of 16384 bytes each,
        // a 32768-byte piece is covered. With only the first block, covered stays 16384 and the
        // result is false.
        int64_t covered = 0;
        for (const auto& [offset, block] : it->second) {
            if (offset != covered || offset + static_cast<int64_t>(block.size()) > size) {
                return false; // a gap or an overlap: not a whole piece
            }
            std::memcpy(out->data() + offset, block.data(), block.size());
            covered += static_cast<int64_t>(block.size());
        }
        return covered == size;
    }

    // Hands a piece whose hash matches the torrent to the job. A mismatch is not delivered; the
    // session fails the piece and bans the peer that sent it.
    void Deliver(int piece, const lt::sha1_hash& hash, std::vector<char>& bytes,
                 lt::storage_error* error) {
        const lt::torrent_info& ti = *sink_->torrent;
        // Compares against the v1 hash only, so the caller must have asked for v1_hash for a match
        // to be possible.
        if (hash != ti.hash_for_piece(lt::piece_index_t(piece))) {
            sink_->rejected.fetch_add(1);
            return;
        }
        // Checked after the hash, so a mismatch is still counted after close.
        if (sink_->closed.load()) {
            return;
        }
        const size_t size = bytes.size();
        bytes.resize(static_cast<size_t>(pieceLength_)); // the host reads a whole chunk's room
        PYRPluginHostServices* s = sink_->services;
        if (s->writeChunks(s->host, static_cast<uint64_t>(piece), 1, bytes.data()) !=
            PYR_PLUGIN_OK) {
            // The job refused a verified piece. The worker sees the flag, and the session sees a
            // write error.
            sink_->writeFailed.store(true);
            error->ec =
                boost::system::errc::make_error_code(boost::system::errc::no_space_on_device);
            error->operation = lt::operation_t::file_write;
            return;
        }
        // Counts the piece's real size, not the padding added for the host.
        sink_->delivered.fetch_add(size);
    }

    lt::io_context& ioc_;
    std::shared_ptr<PieceSink> sink_;
    std::mutex lock_;
    int pieceLength_ = 0;
    int64_t totalSize_ = 0;
    std::map<int, PieceBlocks> pieces_;
    int cached_ = -1;
    std::vector<char> cache_;
};

} // namespace

// Each session that builds a disk back end with this constructor gets a new ChunkDiskIO, and all
// of them share the one PieceSink.
lt::disk_io_constructor_type ChunkDiskIOConstructor(std::shared_ptr<PieceSink> sink) {
    return [sink](lt::io_context& ioc, lt::settings_interface const&, lt::counters&) {
        return std::unique_ptr<lt::disk_interface>(new ChunkDiskIO(ioc, sink));
    };
}

} // namespace korvo_torrent
