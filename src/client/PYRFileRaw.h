// PYRFileRaw: a file read directly through the URI file layer: a local file for "file:" URIs, an
// in-memory HTTP transfer for anything else. No service, no chunks: the whole file counts as
// valid, pausing only sets a flag, and there is no output path or plug-in error.
#pragma once

#include "client/PYRFile.h"

class IUriFile;

class PYRFileRaw final : public PYRFile {
public:
    PYRFileRaw() = default;
    ~PYRFileRaw() override;
    PYRFileRaw(const PYRFileRaw&) = delete;
    PYRFileRaw& operator=(const PYRFileRaw&) = delete;

    // 0 when the URI file layer opened the URI, else PYR_FAIL. Names and options are ignored.
    PYRResult open_uri(const std::u16string& uri, const std::u16string& outFilename,
                       const std::u16string& outPath, const DescriptorStore& options) override;
    PYRResult check_open() override;
    PYRResult pause(int32_t value) override;
    bool is_paused() override { return paused_; }
    PYRResult close() override;
    PYRResult seek(int64_t offset, int32_t origin, uint64_t* newPosition) override;
    PYRResult get_position(uint64_t* position) override;
    PYRResult get_info(PYRFileInfo* info) override;
    // PYR_WOULD_BLOCK while part of the range has not arrived (HTTP); a read starting at the end
    // is PYR_FAIL, one running over the end delivers the shorter count. A local file delivers
    // the whole count up to its end; a transfer at most 1 MiB per read.
    PYRResult read(void* buffer, uint32_t size, uint32_t* count) override;
    PYRResult remove(int32_t, int32_t) override { return PYR_OK; }
    PYRResult get_output_path(std::u16string&) override { return PYR_NOTIMPL; }
    int32_t get_plugin_error() override { return PYR_NOTIMPL; }
    // Looks every millisecond whether the range the last read missed has arrived (the transfer
    // fills it in the background), up to `maxMs` or until `watch` is aborted.
    void wait_for_data(uint32_t maxMs, const PYRFile& watch) override;

private:
    static constexpr uint64_t kMaxRead = 1u << 20; // bytes one read asks a transfer for

    IUriFile* file_ = nullptr; // owned; null while closed
    bool local_ = false;       // a local file: reads are not capped
    bool paused_ = false;
    uint64_t waitOffset_ = 0; // the range the last read found missing (length 0: none)
    uint64_t waitLength_ = 0;
};
