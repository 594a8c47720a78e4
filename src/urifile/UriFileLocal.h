// UriFileLocal: an IUriFile over a local file named by a "file:" URL, read through the file-URL
// helpers. Always complete (UF_STATE_COMPLETE); reads never wait, and the block flag is ignored.
//
// Info: GetInfo answers every key with the file's current size on disk, so the size serves as the
// total size and, being non-zero, as the seekable mark. Strings, blobs, SetInfo and the fetch
// mode are UF_NOT_SUPPORTED; range requests do nothing and nothing is ever missing.
//
// Lock: lock_ is held for the whole of each operation. The abort mark is atomic and needs none,
// so Abort never waits behind a read.
#pragma once

#include "os/FileUrl.h"
#include "os/KorvoMutex.h"
#include "urifile/IUriFile.h"

#include <atomic>
#include <string>

class UriFileLocal : public IUriFile {
public:
    UriFileLocal();
    ~UriFileLocal() override;
    UriFileLocal(const UriFileLocal&) = delete;
    UriFileLocal& operator=(const UriFileLocal&) = delete;

    // Closes what is open, then opens `url` (NUL-terminated "file:" URL) for reading; the file
    // must exist. UF_INVALID_PARAM for a null URL, UF_FAIL when the file cannot be opened.
    UFResult Open(const char16_t* url);
    void Close();

    UFResult GetState(int32_t* state) override;
    UFResult Seek(uint64_t distance, int32_t origin) override;
    UFResult Tell(uint64_t* position) override;
    UFResult ReadAt(uint64_t offset, void* buffer, uint32_t* length, bool block) override;
    UFResult Read(void* buffer, uint32_t* length, bool block) override;
    UFResult Abort() override;
    UFResult ClearAbort() override;
    UFResult RequestRange(uint64_t offset, uint64_t length, int32_t reserved) override;
    UFResult CancelRequests() override;
    UFResult FindMissingRange(uint64_t* offset, uint64_t* length) override;
    UFResult SetInfo(int32_t key, uint64_t value) override;
    UFResult GetInfo(int32_t key, uint64_t* value) override;
    UFResult SetInfoString(int32_t key, const std::u16string& value) override;
    UFResult GetInfoString(int32_t key, std::u16string* value) override;
    UFResult SetInfoBlob(int32_t key, const std::vector<uint8_t>& value) override;
    UFResult GetInfoBlob(int32_t key, std::vector<uint8_t>* value) override;
    UFResult SetFetchMode(int32_t mode, int32_t kick) override;
    UFResult GetFetchMode(int32_t* mode) override;

private:
    KorvoOS::CKorvoMutex lock_;
    kvpm::FileUrlHandle* file_ = nullptr; // open file, null while closed (lock_)
    std::u16string url_;                  // URL of the open file, for its size (lock_)
    uint64_t position_ = 0;               // mirror of the helper's position (lock_)
    std::atomic<bool> aborted_{false};    // set by Abort, cleared only by ClearAbort
};
