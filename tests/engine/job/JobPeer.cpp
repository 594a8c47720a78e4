// A second process for the job tests:
//   engine_job_peer reader RESUME MUTEX TOTAL CHUNK FAR MARKER
//     attaches to a resume block as a reader does, asks for chunk FAR (once in the shared word
//     and, when the block has one, in a slot of its wants table, kept fresh while it waits as a
//     waiting reader's reads keep it), creates MARKER + ".asked", waits (up to 20 s) for FAR's bit
//     and writes into MARKER how many chunks below FAR were valid when it asked and when it saw
//     FAR, whether every chunk from FAR to the end was valid then, and how many chunks in all were
//     valid then ("ASKED ARRIVED 1|0 ALL"). Exit 0, or 1 on a failure.
//   engine_job_peer hold MUTEX MARKER
//     a reader that stops while it holds the block's mutex: creates MARKER + ".ready", waits for
//     SIGUSR1, takes the mutex, creates MARKER, stops itself (SIGSTOP) and, once continued,
//     releases the mutex. Exit 0, or 1 on a failure.
//   engine_job_peer job SOURCE PLUGINDIR DOWNLOADDIR DDI SAVE_MS
//     runs a download job from SOURCE, saving its descriptor to DDI every SAVE_MS while open,
//     until the download is complete. Exit 0, or the job's failure status.
#include "engine/job/PYRServiceFileDDI.h"
#include "engine/job/ResumeBlock.h"
#include "os/KorvoMutex.h"
#include "os/KorvoTime.h"
#include "os/SharedMemory.h"
#include "os/TextConvert.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::u16string U16(const char* s) {
    std::u16string out;
    kvpm::Utf8ToUtf16(s, out);
    return out;
}

bool Touch(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    std::fputs(text.c_str(), f);
    return std::fclose(f) == 0;
}

int Reader(char** argv) {
    const ChunkLayout layout{std::strtoull(argv[4], nullptr, 10),
                             std::strtoull(argv[5], nullptr, 10)};
    const uint64_t far = std::strtoull(argv[6], nullptr, 10);
    const std::string marker = argv[7];
    KorvoOS::CKorvoMutex mutex(argv[3]);
    KorvoOS::SharedMemory memory;
    if (!memory.Open(argv[2])) {
        return 1;
    }
    const uint64_t bytes = ResumeBlockView::ReaderMapBytes(layout, memory.Size());
    KorvoOS::MappedRegion region(memory, static_cast<size_t>(bytes));
    if (region.Address() == nullptr) {
        return 1;
    }
    ResumeBlockView view(region.Address(), layout, bytes);
    const uint64_t owner = ResumeWantOwner();
    uint32_t slot = kNoWantSlot;
    auto ask = [&] { slot = view.PostWant(slot, owner, far, KorvoOS::GetTickCount()); };
    const auto below = [&] {
        uint64_t n = 0;
        for (uint64_t c = 0; c < far; ++c) {
            n += ChunkLayout::BitSet(view.Bitmap(), c);
        }
        return n;
    };
    mutex.Lock();
    view.SetRequestedChunk(far);
    view.SetLastActivity(KorvoOS::GetTickCount());
    ask();
    const uint64_t asked = below();
    mutex.Unlock();
    if (!Touch(marker + ".asked", "")) {
        return 1;
    }
    for (int i = 0; i < 20000; ++i) {
        mutex.Lock();
        if (ChunkLayout::BitSet(view.Bitmap(), far)) {
            view.ClearWant(slot, owner);
            const uint64_t arrived = below();
            bool restFromFar = true;
            uint64_t all = arrived;
            for (uint64_t c = far; c < layout.ChunkCount(); ++c) {
                const bool valid = ChunkLayout::BitSet(view.Bitmap(), c);
                restFromFar = restFromFar && valid;
                all += valid;
            }
            mutex.Unlock();
            return Touch(marker, std::to_string(asked) + " " + std::to_string(arrived) + " " +
                                     (restFromFar ? "1" : "0") + " " + std::to_string(all))
                       ? 0
                       : 1;
        }
        if (i % 10 == 0) {
            ask();
        }
        mutex.Unlock();
        KorvoOS::SleepMs(1);
    }
    return 1;
}

int Hold(char** argv) {
    const std::string marker = argv[3];
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    if (sigprocmask(SIG_BLOCK, &usr1, nullptr) != 0) {
        return 1;
    }
    KorvoOS::CKorvoMutex mutex(argv[2]);
    if (!Touch(marker + ".ready", "")) {
        return 1;
    }
    int signal = 0;
    if (sigwait(&usr1, &signal) != 0 || mutex.Lock() != 0) {
        return 1;
    }
    const bool touched = Touch(marker, "");
    raise(SIGSTOP);
    mutex.Unlock();
    return touched ? 0 : 1;
}

int Job(char** argv) {
    PYRJobNumbers numbers;
    PYRServiceFileDDI job(&numbers, nullptr);
    JobStartParams params;
    params.source = U16(argv[2]);
    params.pluginDirectory = U16(argv[3]);
    params.workDirectory = U16(argv[4]);
    params.downloadDirectory = U16(argv[4]);
    // Each run after a kill starts from the record the last one saved, as the service restarts
    // its own downloads: their files are resumed, never made afresh beside them.
    params.absolutePaths = true;
    const std::u16string ddi = U16(argv[5]);
    const uint32_t saveMs = static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 10));
    job.Start(params);
    for (;;) {
        const PYRResult status = job.Status();
        if (status != PYR_OK && status != PYR_WOULD_BLOCK) {
            return status;
        }
        if (status == PYR_OK) {
            const bool done = job.ValidBytes() == job.TotalSize();
            if (job.SaveDescriptor(ddi) != PYR_OK) {
                return 1;
            }
            if (done) {
                job.Close(false, false);
                return 0;
            }
        }
        KorvoOS::SleepMs(saveMs);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::strcmp(argv[1], "reader") == 0) {
        return Reader(argv);
    }
    if (argc == 4 && std::strcmp(argv[1], "hold") == 0) {
        return Hold(argv);
    }
    if (argc == 7 && std::strcmp(argv[1], "job") == 0) {
        return Job(argv);
    }
    std::fprintf(stderr, "usage: engine_job_peer reader RESUME MUTEX TOTAL CHUNK FAR MARKER | "
                         "hold MUTEX MARKER | job SOURCE PLUGINDIR DOWNLOADDIR DDI SAVE_MS\n");
    return 2;
}
