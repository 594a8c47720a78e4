// A reader process for the stress test:
//   reader_stress_peer SECONDS THREADS URL SIZE [URL SIZE ...]
// Each thread, until SECONDS have passed, opens one of the addresses (without starting a service),
// checks it, reads at random offsets (non-blocking and blocking), and closes it; a helper thread
// aborts handles that are in blocking reads now and then. Every resource holds the bytes of
// PatternBytes(SIZE, 7). Exit status: 0 when every call returned within the bound with the right
// bytes or a code, 1 when a call took longer, 2 when a read delivered wrong bytes, 3 on bad
// arguments. Each finding is printed to stderr; a summary of the codes seen to stdout.
#include "KorvoDownloadManager.h"
#include "fixtures/HttpFixtureServer.h"
#include "os/ClientToken.h"
#include "os/TextConvert.h"
#include "service/CommandChannel.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// No call may take longer: a command's time-out (5 s) with room for a loaded machine.
constexpr auto kBound = std::chrono::seconds(12);

struct Resource {
    std::u16string uri;
    std::string body;
};

std::atomic<int> status{0};
std::mutex codesLock;
std::map<std::string, int> codes;

void Note(const std::string& call, PYRResult r) {
    std::lock_guard hold(codesLock);
    ++codes[call + "=" + std::to_string(r)];
}

// Handles in blocking reads, for the aborter; a handle leaves before it is closed.
std::mutex readingLock;
std::vector<PYRFileHandle> reading;

template <typename F> PYRResult Timed(const char* call, F f) {
    const auto t0 = Clock::now();
    const PYRResult r = f();
    const auto took = Clock::now() - t0;
    if (took > kBound) {
        std::fprintf(stderr, "%s took %lld ms (result %d)\n", call,
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                     r);
        status = 1;
    }
    Note(call, r);
    return r;
}

void Check(const Resource& res, uint64_t offset, const std::vector<char>& got, uint32_t n) {
    if (offset + n > res.body.size() || res.body.compare(offset, n, got.data(), n) != 0) {
        std::fprintf(stderr, "wrong bytes: %u at %llu\n", n,
                     static_cast<unsigned long long>(offset));
        status = 2;
    }
}

void Reader(const std::vector<Resource>& resources, Clock::time_point end, unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<char> buffer(256 * 1024);
    while (Clock::now() < end) {
        const Resource& res = resources[random() % resources.size()];
        PYRFileHandle h = nullptr;
        const PYRResult opened = Timed("open", [&] {
            return PYRFileOpenURI(res.uri.c_str(), &h,
                                  PYR_OPEN_NONBLOCKING | PYR_OPEN_NO_SERVICE_START);
        });
        if (opened != PYR_OK && opened != PYR_WOULD_BLOCK) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        for (int op = 0; op < 20 && Clock::now() < end; ++op) {
            const uint64_t offset = random() % res.body.size();
            const uint32_t size = 1 + static_cast<uint32_t>(random() % buffer.size());
            uint32_t n = 0;
            switch (random() % 4) {
            case 0:
                Timed("check", [&] { return PYRFileCheck(h); });
                break;
            case 1: {
                PYRFileInfo info{};
                if (Timed("info", [&] { return PYRFileGetInfo(h, &info); }) == PYR_OK &&
                    info.chunkBitmap != nullptr) {
                    uint64_t valid = 0;
                    PYRGetFileValidBytes(&info, 0, info.totalSize, &valid, 1);
                }
                break;
            }
            case 2: {
                const PYRResult r = Timed("read", [&] {
                    return PYRFileSeekAndRead(h, buffer.data(), offset, size, &n,
                                              PYR_READ_NONBLOCKING);
                });
                if (r == PYR_OK) {
                    Check(res, offset, buffer, n);
                }
                break;
            }
            default: {
                {
                    std::lock_guard hold(readingLock);
                    reading.push_back(h);
                }
                const PYRResult r = Timed("blocking-read", [&] {
                    return PYRFileSeekAndRead(h, buffer.data(), offset, size, &n,
                                              PYR_READ_BLOCKING);
                });
                {
                    std::lock_guard hold(readingLock);
                    std::erase(reading, h);
                }
                if (r == PYR_OK) {
                    Check(res, offset, buffer, n);
                }
                break;
            }
            }
        }
        Timed("close", [&] { return PYRFileClose(h); });
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5 || (argc - 3) % 2 != 0) {
        return 3;
    }
    const int seconds = std::atoi(argv[1]);
    const int threads = std::atoi(argv[2]);
    std::vector<Resource> resources;
    for (int i = 3; i + 1 < argc; i += 2) {
        Resource res;
        kvpm::Utf8ToUtf16(argv[i], res.uri);
        res.body = korvo::test::PatternBytes(std::strtoull(argv[i + 1], nullptr, 10), 7);
        resources.push_back(std::move(res));
    }
    CommandChannel::Instance();
    KorvoOS::ClientToken::ForThisProcess();
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::atomic<bool> done{false};
    std::thread aborter([&] {
        std::mt19937 random(static_cast<unsigned>(::getpid()));
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 700));
            std::lock_guard hold(readingLock);
            if (!reading.empty()) {
                Timed("abort", [&] { return PYRFileAbort(reading[random() % reading.size()]); });
            }
        }
    });
    std::vector<std::thread> readers;
    for (int i = 0; i < threads; ++i) {
        readers.emplace_back(Reader, std::cref(resources), end,
                             static_cast<unsigned>(::getpid()) * 31u + static_cast<unsigned>(i));
    }
    for (std::thread& t : readers) {
        t.join();
    }
    done = true;
    aborter.join();
    for (const auto& [code, count] : codes) {
        std::printf("%s:%d ", code.c_str(), count);
    }
    std::printf("\n");
    return status.load();
}
