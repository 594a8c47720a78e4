// Downloads a whole resource through the transfer stream and prints its throughput.
//
// Usage: korvo_transfer_bench URL CONNECTIONS [BLOCK_COUNT [BLOCK_SIZE [WINDOW [CHUNK]]]]
//   BLOCK_COUNT, BLOCK_SIZE  block buffers of the stream (default: the stream's own defaults,
//                            32 x 64 KiB)
//   WINDOW                   bytes kept requested ahead of the reader (default half the blocks)
//   CHUNK                    size of each requested range (default 4 blocks)
// The reader asks for ranges of CHUNK bytes up to WINDOW ahead of its position, so that they
// spread over the connections, and reads with blocking reads of 256 KiB (a quarter of the default
// window, so that the window is topped up while the rest of it still arrives).
// Output, one line: "bytes <n> seconds <s> MiB/s <rate>" (the last field is the rate).
#include "http/PoolAllocator.h"
#include "http/TransferStream.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace kvhttp;

namespace {

uint64_t Arg(int argc, char** argv, int index, uint64_t fallback) {
    if (index >= argc)
        return fallback;
    char* end = nullptr;
    unsigned long long v = std::strtoull(argv[index], &end, 10);
    return (end && *end == '\0' && v > 0) ? v : fallback;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s URL CONNECTIONS [BLOCK_COUNT [BLOCK_SIZE [WINDOW [CHUNK]]]]\n",
                     argv[0]);
        return 2;
    }
    TransferOptions o;
    o.connections = static_cast<uint32_t>(Arg(argc, argv, 2, 1));
    o.blockCount = static_cast<uint32_t>(Arg(argc, argv, 3, 32));
    o.blockSize = static_cast<uint32_t>(Arg(argc, argv, 4, 65536));
    uint64_t blockBytes = uint64_t(o.blockCount) * o.blockSize;
    uint64_t window = Arg(argc, argv, 5, blockBytes / 2);
    uint64_t chunk = Arg(argc, argv, 6, 4ull * o.blockSize);

    std::vector<unsigned char> region(blockBytes + 2 * 1024 * 1024 + o.connections * 16384ull);
    PoolAllocator pool(region.data(), region.size());
    auto start = std::chrono::steady_clock::now();
    TransferStream* s = TransferStream::Create(argv[1], &pool, &o);
    if (!s) {
        std::fprintf(stderr, "transfer_bench: cannot create a stream for %s\n", argv[1]);
        return 1;
    }
    uint64_t size = 0;
    bool known = false;
    UFResult r = s->Size(&size, &known, true);
    if (r != UF_OK) {
        std::fprintf(stderr, "transfer_bench: %s\n", UFResultName(r));
        TransferStream::Close(s);
        return 1;
    }
    bool sequential = false;
    s->Sequential(&sequential, true);

    std::vector<unsigned char> buffer(256 * 1024);
    uint64_t done = 0;
    uint64_t requested = 0;
    for (;;) {
        if (!sequential && known) {
            while (requested < size && requested < done + window) {
                uint64_t n = std::min(chunk, size - requested);
                if (s->RequestRange(requested, n) != UF_OK)
                    break;
                requested += n;
            }
        }
        uint32_t n = static_cast<uint32_t>(buffer.size());
        r = s->Read(buffer.data(), &n, true);
        if (r == UF_END_OF_FILE)
            break;
        if (r != UF_OK) {
            std::fprintf(stderr, "transfer_bench: read at %llu: %s\n",
                         static_cast<unsigned long long>(done), UFResultName(r));
            TransferStream::Close(s);
            return 1;
        }
        done += n;
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    TransferStream::Close(s);
    std::printf("bytes %llu seconds %.3f MiB/s %.1f\n", static_cast<unsigned long long>(done),
                seconds, seconds > 0 ? done / 1048576.0 / seconds : 0.0);
    return 0;
}
