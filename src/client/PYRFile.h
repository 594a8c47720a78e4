// PYRFile: the operations behind every file handle. A handle is a PYRFileProxy, which forwards to
// one implementation: PYRFileDDI (a download the service manages) or PYRFileRaw (a file read
// directly through the URI file layer).
//
// Every operation that returns a PYRResult returns a code of the exported interface. Operations
// are called by one thread at a time per object; abort and is_aborted are the exception: they
// touch only the abort flag and may come from another thread while a blocking loop runs.
#pragma once

#include "KorvoDownloadManager.h"
#include "engine/descriptors/DescriptorStore.h"

#include <atomic>
#include <cstdint>
#include <string>

class PYRFile {
public:
    virtual ~PYRFile() = default;

    // Opens `uri`. `outFilename` is a file name only, `outPath` an absolute directory (both may be
    // empty); `options` holds plug-in options (section = plug-in name, key = option name).
    virtual PYRResult open_uri(const std::u16string& uri, const std::u16string& outFilename,
                               const std::u16string& outPath, const DescriptorStore& options) = 0;
    // 0 ready, PYR_WOULD_BLOCK not ready yet, else the failure.
    virtual PYRResult check_open() = 0;
    virtual PYRResult abort() {
        aborted_.store(true);
        return PYR_OK;
    }
    virtual bool is_aborted() const { return aborted_.load(); }
    // 1 pauses, any other value resumes.
    virtual PYRResult pause(int32_t value) = 0;
    virtual bool is_paused() = 0;
    virtual PYRResult close() = 0;
    // origin 0 from the start, 1 from the current position, 2 back from the end.
    virtual PYRResult seek(int64_t offset, int32_t origin, uint64_t* newPosition) = 0;
    virtual PYRResult get_position(uint64_t* position) = 0;
    virtual PYRResult get_info(PYRFileInfo* info) = 0;
    virtual PYRResult read(void* buffer, uint32_t size, uint32_t* count) = 0;
    virtual PYRResult remove(int32_t deleteDownloadFiles, int32_t deleteOutputFile) = 0;
    virtual PYRResult get_output_path(std::u16string& path) = 0;
    virtual int32_t get_plugin_error() = 0;

    // Waits up to `maxMs` for a read that returned PYR_WOULD_BLOCK to be worth repeating (the
    // blocking loops call it between attempts). May return early when the awaited bytes may have
    // arrived or `watch` (the handle the caller loops on) is aborted; the default simply sleeps.
    virtual void wait_for_data(uint32_t maxMs, const PYRFile& watch);

private:
    std::atomic<bool> aborted_{false};
};
