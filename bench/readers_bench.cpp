// Many readers at random places of one download, through the exported file functions against a
// running download service:
//
//   korvo_readers_bench URL PROCESSES THREADS [BYTES]
//
// Starts PROCESSES processes of THREADS threads each; every thread opens URL (the same download)
// and reads BYTES (default 65536) at random offsets with blocking PYRFileSeekAndRead until the
// download is complete. Prints "<reads> <worst wait in ms> <median wait in ms> <seconds>": the
// reads of all threads, the longest and the median single read, and the time until every
// process ended.
#include "KorvoDownloadManager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// One thread's reads; the waits in ms, or empty after a failure (reported on stderr).
std::vector<double> ReadAtRandom(const std::string& url, uint32_t bytes, unsigned seed) {
    std::vector<double> waits;
    PYRFileHandle h = nullptr;
    PYRResult r = PYRFileOpenURI(Wide(url).c_str(), &h, PYR_OPEN_BLOCKING);
    if (r != PYR_OK) {
        std::fprintf(stderr, "korvo_readers_bench: open: %d\n", static_cast<int>(r));
        return waits;
    }
    std::mt19937_64 random(seed);
    std::vector<char> buffer(bytes);
    for (;;) {
        PYRFileInfo info{};
        if ((r = PYRFileGetInfo(h, &info)) != PYR_OK) {
            std::fprintf(stderr, "korvo_readers_bench: info: %d\n", static_cast<int>(r));
            break;
        }
        if (info.validBytes == info.totalSize || info.totalSize <= bytes) {
            break;
        }
        const uint64_t offset = random() % (info.totalSize - bytes);
        uint32_t n = 0;
        const Clock::time_point t0 = Clock::now();
        r = PYRFileSeekAndRead(h, buffer.data(), offset, bytes, &n, PYR_READ_BLOCKING);
        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r != PYR_OK || n != bytes) {
            std::fprintf(stderr, "korvo_readers_bench: read at %llu: %d (%u bytes)\n",
                         static_cast<unsigned long long>(offset), static_cast<int>(r), n);
            break;
        }
    }
    PYRFileClose(h);
    return waits;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: korvo_readers_bench URL PROCESSES THREADS [BYTES]\n");
        return 2;
    }
    const std::string url = argv[1];
    const int processes = std::atoi(argv[2]);
    const int threads = std::atoi(argv[3]);
    const uint32_t bytes =
        argc > 4 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 65536;
    if (processes < 1 || threads < 1 || bytes == 0) {
        return 2;
    }
    int pipes[2];
    if (pipe(pipes) != 0) {
        return 1;
    }
    const Clock::time_point t0 = Clock::now();
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = fork();
        if (pid < 0) {
            return 1;
        }
        if (pid == 0) {
            close(pipes[0]);
            std::mutex lock;
            std::vector<double> all;
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t) {
                workers.emplace_back([&, t] {
                    std::vector<double> w =
                        ReadAtRandom(url, bytes, static_cast<unsigned>(p * 1000 + t + 1));
                    std::lock_guard<std::mutex> hold(lock);
                    all.insert(all.end(), w.begin(), w.end());
                });
            }
            for (std::thread& w : workers) {
                w.join();
            }
            // One line per wait, through the pipe (writes of a line are atomic).
            for (double w : all) {
                char line[64];
                const int n = std::snprintf(line, sizeof line, "%.3f\n", w);
                if (write(pipes[1], line, static_cast<size_t>(n)) != n) {
                    _exit(1);
                }
            }
            _exit(0);
        }
    }
    close(pipes[1]);
    std::vector<double> waits;
    FILE* in = fdopen(pipes[0], "r");
    double w = 0;
    while (in != nullptr && std::fscanf(in, "%lf", &w) == 1) {
        waits.push_back(w);
    }
    int failed = 0;
    for (int p = 0; p < processes; ++p) {
        int status = 0;
        wait(&status);
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::sort(waits.begin(), waits.end());
    const double worst = waits.empty() ? 0 : waits.back();
    const double median = waits.empty() ? 0 : waits[waits.size() / 2];
    std::printf("%zu %.1f %.1f %.2f\n", waits.size(), worst, median, seconds);
    return failed == 0 ? 0 : 1;
}
