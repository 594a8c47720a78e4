// PYRFileProxy: the object behind every PYRFileHandle. It owns one implementation and forwards
// each operation to it after a readiness check. The first check makes a PYRFileDDI (a download
// the service manages); when the service answers that the target is not a download
// (PYR_INVALID_DDI), or cannot be reached (PYR_SERVICE_IPC_ERROR) and the open flags ask for it
// (PYR_OPEN_RAW_FALLBACK), the implementation is replaced by a PYRFileRaw that reads the target
// directly. So one open call serves both plain files and managed downloads.
//
// Threads: one thread at a time uses a proxy, except abort/is_aborted (the proxy's own flag, for a
// second thread ending a blocking loop). `lock_` guards only the replacement of the
// implementation. The reference count is a plain integer: callers sharing a handle serialise
// PYRFileAddRef and PYRFileClose.
#pragma once

#include "client/PYRFile.h"
#include "os/KorvoMutex.h"

#include <memory>
#include <vector>

class PYRFileProxy final : public PYRFile {
public:
    PYRFileProxy() = default;
    // The implementation must have been released by close() (PYRFileClose does that first).
    ~PYRFileProxy() override = default;
    PYRFileProxy(const PYRFileProxy&) = delete;
    PYRFileProxy& operator=(const PYRFileProxy&) = delete;

    // Closes what was open, keeps the three strings and runs check_open. `options` is ignored: the
    // proxy's own (Options()) are used.
    PYRResult open_uri(const std::u16string& uri, const std::u16string& outFilename,
                       const std::u16string& outPath, const DescriptorStore& options) override;
    PYRResult check_open() override;
    PYRResult pause(int32_t value) override;
    bool is_paused() override;
    // Closes and destroys the implementation (0 when there is none) and clears the open flags.
    PYRResult close() override;
    PYRResult seek(int64_t offset, int32_t origin, uint64_t* newPosition) override;
    PYRResult get_position(uint64_t* position) override;
    PYRResult get_info(PYRFileInfo* info) override;
    PYRResult read(void* buffer, uint32_t size, uint32_t* count) override;
    PYRResult remove(int32_t deleteDownloadFiles, int32_t deleteOutputFile) override;
    PYRResult get_output_path(std::u16string& path) override;
    // Reaches the implementation without the readiness check, so it answers even while the open
    // failed; PYR_INVALID_CALL when there is no implementation.
    int32_t get_plugin_error() override;
    void wait_for_data(uint32_t maxMs, const PYRFile& watch) override;

    DescriptorStore& Options() { return options_; }
    void SetOpenFlags(uint32_t flags) { openFlags_ = flags; }
    uint32_t OpenFlags() const { return openFlags_; }
    // A file list's reader: its download reader attaches only to a download the service knows.
    void SetKnownOnly(bool knownOnly) { knownOnly_ = knownOnly; }
    // Reference count; the open functions add the first reference.
    int32_t AddRef() { return ++refCount_; }
    int32_t Release() { return --refCount_; }

    // Test hook: the implementation currently installed (null before the first check).
    const PYRFile* Implementation() const { return impl_.get(); }

private:
    // The readiness check every forwarded operation starts with.
    PYRFile* Ready(PYRResult& result);
    // Replaces the implementation by a raw reader when `r` calls for it; returns the new result.
    PYRResult TryRawFallback(PYRResult r);

    std::u16string uri_;
    std::u16string outFilename_;
    std::u16string outPath_;
    std::unique_ptr<PYRFile> impl_; // null until the first check_open and after close
    // Download readers replaced by a raw reader: released to the service at once, destroyed at
    // close, since records handed out by get_info point into their mapped blocks.
    std::vector<std::unique_ptr<PYRFile>> replaced_;
    DescriptorStore options_; // plug-in options from the caller's option list
    int32_t refCount_ = 0;
    uint32_t openFlags_ = 0; // the open call's flags word; only PYR_OPEN_RAW_FALLBACK is used here
    bool knownOnly_ = false; // see SetKnownOnly
    KorvoOS::CKorvoMutex lock_; // guards installing a new implementation
};
