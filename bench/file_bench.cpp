// Reading through the exported file functions (the shared library, as an application uses it),
// against a running download service:
//
//   korvo_file_bench prepare URL          opens URL, waits until the download is complete and
//                                         prints the output file's path
//   korvo_file_bench read URL BLOCK       opens the completed download and reads it whole with
//                                         PYRFileRead of BLOCK bytes; prints "<seconds> <MiB/s>"
//   korvo_file_bench ahead URL OFFSET     opens URL (a new download), then times a blocking read of
//                                         64 KiB at OFFSET while the download runs from the start;
//                                         prints "<milliseconds>"; asks for the download's removal
//
// bench/file-bench.sh runs it beside dd and curl.
#include "KorvoDownloadManager.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

int Fail(const char* what, PYRResult r) {
    std::fprintf(stderr, "korvo_file_bench: %s: %d\n", what, static_cast<int>(r));
    return 1;
}

PYRFileHandle Open(const std::string& url, PYRResult& r) {
    PYRFileHandle h = nullptr;
    r = PYRFileOpenURI(Wide(url).c_str(), &h, PYR_OPEN_BLOCKING);
    return r == PYR_OK ? h : nullptr;
}

// Waits until every byte is there.
PYRResult WaitComplete(PYRFileHandle h) {
    for (;;) {
        PYRFileInfo info{};
        const PYRResult r = PYRFileGetInfo(h, &info);
        if (r != PYR_OK || info.validBytes == info.totalSize) {
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int Prepare(const std::string& url) {
    PYRResult r;
    PYRFileHandle h = Open(url, r);
    if (h == nullptr) {
        return Fail("open", r);
    }
    if ((r = WaitComplete(h)) != PYR_OK) {
        return Fail("download", r);
    }
    uint32_t size = 0;
    PYRFileGetOutputPath(h, nullptr, &size);
    std::u16string path(size / 2, u'\0');
    if ((r = PYRFileGetOutputPath(h, path.data(), &size)) != PYR_OK) {
        return Fail("output path", r);
    }
    path.resize(size / 2 - 1);
    std::printf("%s\n", std::string(path.begin(), path.end()).c_str());
    PYRFileClose(h);
    return 0;
}

int Read(const std::string& url, uint32_t block) {
    PYRResult r;
    PYRFileHandle h = Open(url, r);
    if (h == nullptr) {
        return Fail("open", r);
    }
    if ((r = WaitComplete(h)) != PYR_OK) {
        return Fail("download", r);
    }
    std::vector<char> buffer(block);
    uint64_t total = 0;
    const Clock::time_point t0 = Clock::now();
    for (;;) {
        uint32_t n = 0;
        r = PYRFileRead(h, buffer.data(), block, &n, PYR_READ_NONBLOCKING);
        if (r == PYR_INVALID_PARAM) {
            break; // at the end
        }
        if (r != PYR_OK) {
            return Fail("read", r);
        }
        total += n;
    }
    const double s = Seconds(t0);
    std::printf("%.4f %.1f\n", s, static_cast<double>(total) / 1048576.0 / s);
    PYRFileClose(h);
    return 0;
}

int Ahead(const std::string& url, uint64_t offset) {
    PYRResult r;
    PYRFileHandle h = Open(url, r);
    if (h == nullptr) {
        return Fail("open", r);
    }
    std::vector<char> buffer(65536);
    uint32_t n = 0;
    const Clock::time_point t0 = Clock::now();
    r = PYRFileSeekAndRead(h, buffer.data(), offset, 65536, &n, PYR_READ_BLOCKING);
    const double s = Seconds(t0);
    if (r != PYR_OK || n != 65536) {
        return Fail("read ahead", r);
    }
    PYRFileInfo info{};
    PYRFileGetInfo(h, &info);
    std::printf("%.2f\n", s * 1000.0);
    std::fprintf(stderr, "korvo_file_bench: %llu of %llu bytes there at the time\n",
                 static_cast<unsigned long long>(info.validBytes),
                 static_cast<unsigned long long>(info.totalSize));
    PYRFileRemove(h, 1, 1);
    PYRFileClose(h);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "prepare" && argc == 3) {
        return Prepare(argv[2]);
    }
    if (mode == "read" && argc == 4) {
        return Read(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    }
    if (mode == "ahead" && argc == 4) {
        return Ahead(argv[2], std::strtoull(argv[3], nullptr, 10));
    }
    std::fprintf(stderr,
                 "usage: korvo_file_bench prepare URL | read URL BLOCK | ahead URL OFFSET\n");
    return 2;
}
