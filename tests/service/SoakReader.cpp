// A reader process for the kill-loop soak:
//   soak_reader URI SIZE BOUND_MS DEADLINE_S READS [EXPECTED_FILE]
// Reads the resource from its start to its end in order with blocking reads, through a service it
// never starts: READS "64k" reads 64 KiB at a time, like a player; "cat" sizes each read as
// `korvo cat` does (the chunks there from the position, 256 KiB to 4 MiB). When the service goes
// away under it (a read or an open answers PYR_SERVICE_IPC_ERROR, or the handle was invalidated)
// it closes the handle, waits for a service to run again, opens the address again and goes on at
// its position. Every byte is compared with PatternBytes(SIZE, 7) as it arrives (or with
// EXPECTED_FILE's, when given).
//
// A blocking call that takes longer than BOUND_MS is a stall: a service that died ends a read
// within about a second (the reader's liveness check), so a call that takes longer while the
// service runs waits for bytes nobody fetches. Each stall is printed to stdout with its position
// and the call's result; a summary follows. A call that has not returned after DEADLINE_S ends
// the process from a watchdog thread.
//
// Exit status: 0 when every byte arrived right and no call stalled, 1 when a call stalled, 2 when
// a byte differed, 3 on bad arguments, 4 when a call failed with another code, 5 on the deadline,
// 6 when an open gave a handle that reads the source directly instead of the download.
#include "KorvoDownloadManager.h"
#include "fixtures/HttpFixtureServer.h"
#include "korvo/CatReads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::atomic<int64_t> callStartedMs{-1}; // ms since the start when the call in progress began
const Clock::time_point processStart = Clock::now();

} // namespace

int main(int argc, char** argv) {
    if ((argc != 6 && argc != 7) ||
        (std::strcmp(argv[5], "64k") != 0 && std::strcmp(argv[5], "cat") != 0)) {
        std::fprintf(stderr,
                     "usage: soak_reader URI SIZE BOUND_MS DEADLINE_S 64k|cat [EXPECTED_FILE]\n");
        return 3;
    }
    std::u16string uri;
    for (const char* p = argv[1]; *p != 0; ++p) {
        uri.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    }
    const uint64_t size = std::strtoull(argv[2], nullptr, 10);
    const int64_t boundMs = std::atoll(argv[3]);
    const int64_t deadlineS = std::atoll(argv[4]);
    if (size == 0 || boundMs <= 0 || deadlineS <= 0) {
        return 3;
    }
    std::string body;
    const bool catReads = std::strcmp(argv[5], "cat") == 0;
    if (argc == 7) {
        std::ifstream in(argv[6], std::ios::binary);
        body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        body = korvo::test::PatternBytes(static_cast<size_t>(size), 7);
    }
    if (body.size() != size) {
        return 3;
    }

    // The watchdog: a call that never returns is a stall too, reported before the test's own
    // time-out kills this process.
    std::thread([deadlineS] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const int64_t started = callStartedMs.load();
            const int64_t now = MsSince(processStart);
            if (now > deadlineS * 1000 ||
                (started >= 0 && now - started > std::min<int64_t>(deadlineS * 1000, 60000))) {
                std::printf("deadline: a call running for %lld ms\n",
                            static_cast<long long>(started >= 0 ? now - started : -1));
                std::fflush(stdout);
                std::_Exit(5);
            }
        }
    }).detach();

    const uint32_t kRead = catReads ? 4u << 20 : 64u << 10;
    std::vector<uint8_t> buffer(kRead);
    uint64_t position = 0;
    PYRFileHandle file = nullptr;
    int reopens = 0, stalls = 0, ipcErrors = 0, reads = 0;
    int64_t longestRead = 0, longestOpen = 0;
    int status = 0;
    auto timed = [&](auto call, int64_t* took) {
        callStartedMs.store(MsSince(processStart));
        const Clock::time_point t0 = Clock::now();
        const PYRResult r = call();
        *took = MsSince(t0);
        callStartedMs.store(-1);
        return r;
    };
    while (position < size && status == 0) {
        if (file == nullptr) {
            if (PYRServiceIsRunning() != 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            int64_t took = 0;
            const PYRResult r = timed(
                [&] {
                    return PYRFileOpenURI(uri.c_str(), &file,
                                          PYR_OPEN_BLOCKING | PYR_OPEN_NO_SERVICE_START);
                },
                &took);
            longestOpen = std::max(longestOpen, took);
            if (took > boundMs) {
                ++stalls;
                std::printf("stall: open at %llu took %lld ms (result %d), at %lld ms\n",
                            static_cast<unsigned long long>(position), static_cast<long long>(took),
                            r, static_cast<long long>(MsSince(processStart)));
            }
            if (r != PYR_OK) {
                if (file != nullptr) {
                    PYRFileClose(file);
                    file = nullptr;
                }
                if (r != PYR_SERVICE_IPC_ERROR) {
                    std::printf("open at %llu failed: %d\n",
                                static_cast<unsigned long long>(position), r);
                    status = 4;
                }
                continue; // the service went away meanwhile: wait for the next one
            }
            ++reopens;
            PYRFileInfo info{};
            if (PYRFileGetInfo(file, &info) == PYR_OK && info.chunkSize == 0) {
                // The handle left the service for the source itself: the download no longer
                // serves this reader, and no kill ever reaches it again.
                std::printf("the open at %llu reads the source directly\n",
                            static_cast<unsigned long long>(position));
                status = 6;
            }
            if (PYRFileSeek(file, static_cast<int64_t>(position), PYR_SEEK_FROM_START, nullptr) !=
                PYR_OK) {
                PYRFileClose(file);
                file = nullptr;
                continue;
            }
        }
        uint32_t got = 0;
        uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kRead, size - position));
        PYRFileInfo info{};
        if (catReads && PYRFileGetInfo(file, &info) == PYR_OK) {
            want = korvo::cli::CatReadSize(info, position, size - position, 256u << 10, kRead);
        }
        int64_t took = 0;
        const PYRResult r = timed(
            [&] { return PYRFileRead(file, buffer.data(), want, &got, PYR_READ_BLOCKING); }, &took);
        ++reads;
        longestRead = std::max(longestRead, took);
        if (took > boundMs) {
            ++stalls;
            std::printf("stall: read at %llu took %lld ms (result %d), at %lld ms\n",
                        static_cast<unsigned long long>(position), static_cast<long long>(took), r,
                        static_cast<long long>(MsSince(processStart)));
        }
        if (r == PYR_SERVICE_IPC_ERROR || r == PYR_INVALID_FILE_HANDLE) {
            ++ipcErrors;
            PYRFileClose(file);
            file = nullptr;
            continue;
        }
        if (r != PYR_OK || got == 0 || got > want) {
            std::printf("read at %llu: result %d, %u of %u bytes\n",
                        static_cast<unsigned long long>(position), r, got, want);
            status = 4;
            break;
        }
        if (std::memcmp(buffer.data(), body.data() + position, got) != 0) {
            std::printf("wrong bytes in the read at %llu\n",
                        static_cast<unsigned long long>(position));
            status = 2;
            break;
        }
        position += got;
    }
    if (file != nullptr) {
        PYRFileClose(file);
    }
    if (status == 0 && stalls != 0) {
        status = 1;
    }
    std::printf("reader: %llu of %llu bytes in %lld ms, %d reads, %d opens after the first, %d "
                "reads ended by a gone service, longest read %lld ms, longest open %lld ms, %d "
                "stalls\n",
                static_cast<unsigned long long>(position), static_cast<unsigned long long>(size),
                static_cast<long long>(MsSince(processStart)), reads, reopens - 1, ipcErrors,
                static_cast<long long>(longestRead), static_cast<long long>(longestOpen), stalls);
    std::fflush(stdout);
    return status;
}
