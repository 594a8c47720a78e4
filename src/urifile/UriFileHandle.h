// UriFileHandle: a second (third, ...) reader on an IUriFile, with a position and an abort mark of
// its own, so that several readers can share one open file.
//
// Ownership: the shared file is borrowed. The handle never destroys it; its owner keeps it alive
// until every handle over it is gone.
//
// Share count: the number of handles that currently share the file. The handle only reads it
// (CancelRequests is passed on only while it is at most 1); whoever adds or removes a handle on a
// file sets the new count on every handle of that file.
//
// Locks, never held across each other except as stated:
//   - positionLock_: held for the whole of Read, ReadAt, Seek and Tell, so reads through one handle
//     do not overlap; different handles read the shared file concurrently.
//   - abortLock_: serialises Abort/ClearAbort of this handle.
//   - stateLock_: the counters and marks (aborted_, readsInProgress_, shareCount_); held briefly,
//     never while calling into the shared file.
// Abort is taken without positionLock_ so that it can end a read another thread is waiting in.
#pragma once

#include "os/KorvoMutex.h"
#include "urifile/IUriFile.h"

#include <atomic>
#include <cstdint>

class UriFileHandle : public IUriFile {
public:
    explicit UriFileHandle(IUriFile* shared);
    ~UriFileHandle() override;
    UriFileHandle(const UriFileHandle&) = delete;
    UriFileHandle& operator=(const UriFileHandle&) = delete;

    void SetShareCount(uint32_t count);
    uint32_t GetShareCount() const;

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
    // Retry interval of a read that the shared file answered with UF_WOULD_BLOCK, and of Abort's
    // wait for this handle's reads to end, in ms.
    static constexpr uint32_t kPollMs = 25;

    bool IsAborted();

    IUriFile* shared_; // borrowed; null makes every operation fail
    mutable KorvoOS::CKorvoMutex stateLock_;
    KorvoOS::CKorvoMutex abortLock_;
    KorvoOS::CKorvoMutex positionLock_;
    uint64_t position_ = 0;        // this handle's read position (positionLock_)
    bool aborted_ = false;         // set by Abort, cleared only by ClearAbort (stateLock_)
    uint32_t readsInProgress_ = 0; // ReadAt calls of this handle inside the shared file
    uint32_t shareCount_ = 1;      // handles sharing the file, kept current by the sharer
};
