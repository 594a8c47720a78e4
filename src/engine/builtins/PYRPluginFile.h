// PYRPluginFile: the built-in plug-in of kind "File". A worker thread waits for the file named by
// the option "filename" (a path or a "file:" URL) to exist, reports its size when the job knows
// none, and delivers chunks in the order the job asks for them. A chunk is delivered only when all
// of its bytes were read: a failed or short read gives the rest of the range back, to be tried
// again on a later pass (the file may still be growing).
//
// Lock: stateLock_, held by the worker for each pass and by Init. Pause and resume set the flag
// without it; the worker reads it between ranges and keeps the file open while paused.
#pragma once

#include "KorvoPlugin.h"
#include "os/KorvoEvent.h"
#include "os/KorvoThread.h"

#include <atomic>
#include <mutex>
#include <string>

class PYRPluginFile : public KorvoOS::CKorvoThread {
public:
    PYRPluginFile() = default;
    ~PYRPluginFile() override;

    // 5 when already initialised; the getOption result (1) without "filename"; setSeekable's
    // failure.
    PYRPluginResult Init(PYRPluginHostServices* services);
    void Pause() { paused_.store(1); }
    void Resume() {
        paused_.store(0);
        wake_.Set();
    }

private:
    static void WorkerMain(const KorvoOS::StopFlag* stop, void* user, uintptr_t);
    void Worker(const KorvoOS::StopFlag* stop);

    std::mutex stateLock_;
    PYRPluginHostServices* services_ = nullptr;
    std::u16string fileName_; // local path
    std::atomic<uint8_t> paused_{0};
    KorvoOS::CKorvoEvent wake_{false};
};
