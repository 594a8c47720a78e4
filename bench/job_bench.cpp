// Download job benchmark: korvo_job_bench URL DIRECTORY [far]
//
// Without "far": downloads URL through a job with the built-in URI plug-in into DIRECTORY (the
// ".ddp" is written there and renamed when complete) and prints
//   "<wall seconds> <CPU seconds of this process> <bytes>".
// With "far": starts the download, and once 16 MiB have arrived asks, as a reader would through
// the resume block, for the chunk at 7/8 of the file; prints the milliseconds until that chunk's
// bit was set, then stops and deletes the download.
#include "engine/job/PYRServiceFileDDI.h"
#include "engine/job/ResumeBlock.h"
#include "os/KorvoMutex.h"
#include "os/KorvoTime.h"
#include "os/SharedMemory.h"
#include "os/TextConvert.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Wait(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: korvo_job_bench URL DIRECTORY [far]\n");
        return 2;
    }
    const bool far = argc > 3 && std::strcmp(argv[3], "far") == 0;
    PYRJobNumbers numbers;
    PYRServiceFileDDI job(&numbers, nullptr);
    JobStartParams params;
    kvpm::Utf8ToUtf16(argv[1], params.source);
    kvpm::Utf8ToUtf16(argv[2], params.downloadDirectory);
    params.workDirectory = params.downloadDirectory;
    const Clock::time_point start = Clock::now();
    job.Start(params);
    while (job.Status() == PYR_WOULD_BLOCK) {
        Wait(1);
    }
    if (job.Status() != PYR_OK) {
        std::fprintf(stderr, "job_bench: the job failed with %d\n", job.Status());
        return 1;
    }
    if (!far) {
        while (job.ValidBytes() != job.TotalSize() && job.Status() == PYR_OK) {
            Wait(1);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (job.Status() != PYR_OK) {
            return 1;
        }
        std::printf("%.3f %.2f %llu\n", seconds, CpuSeconds(),
                    static_cast<unsigned long long>(job.TotalSize()));
        job.Close(false, false);
        return 0;
    }
    DescriptorStore answer;
    while (job.Describe(&answer, "file", true) == PYR_WOULD_BLOCK) {
        Wait(1);
    }
    const ChunkLayout layout{answer.GetU64("file", "totalSize"),
                             answer.GetU64("file", "chunkSize")};
    KorvoOS::CKorvoMutex mutex(answer.GetText("file", "mutex_name").c_str());
    KorvoOS::SharedMemory memory;
    if (!memory.Open(answer.GetText("file", "resume_name"))) {
        return 1;
    }
    KorvoOS::MappedRegion region(memory, static_cast<size_t>(ResumeBlockView::BlockBytes(layout)));
    if (region.Address() == nullptr) {
        return 1;
    }
    const ResumeBlockView view(region.Address(), layout);
    while (job.ValidBytes() < (uint64_t{16} << 20)) {
        Wait(1);
    }
    const uint64_t chunk = layout.ChunkCount() * 7 / 8;
    mutex.Lock();
    const Clock::time_point asked = Clock::now();
    view.SetRequestedChunk(chunk);
    mutex.Unlock();
    for (;;) {
        mutex.Lock();
        const bool there = ChunkLayout::BitSet(view.Bitmap(), chunk);
        mutex.Unlock();
        if (there) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::printf("%.1f\n", std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    job.Close(true, true);
    return 0;
}
