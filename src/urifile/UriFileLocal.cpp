/*
 * Puts a local file behind IUriFile by forwarding to the kvpm file-URL helpers, with one mutex
 * around each call. Open keeps the URL and the helper handle. ReadAt seeks the handle only when
 * the asked offset differs from position_, then reads and moves position_ forward. Read just reads
 * at position_. GetInfo stats the file again by its stored URL on each call. The abort flag only
 * turns reads that start after Abort into UF_WOULD_BLOCK; it is checked before the lock is taken.
 */
#include "urifile/UriFileLocal.h"

#include "os/MemoryPool.h"

using KorvoOS::CAutoMutex;

UriFileLocal::UriFileLocal() = default;

UriFileLocal::~UriFileLocal() {
    Close();
}

UFResult UriFileLocal::Open(const char16_t* url) {
    if (!url)
        return UF_INVALID_PARAM;
    CAutoMutex hold(&lock_);
    // Close takes lock_ again on the same thread that holds it here, and leaves file_, url_ and
    // position_ empty before the new open.
    Close();
    try {
        // Copying the URL can throw. No handle is open yet, so nothing needs undoing.
        url_ = url;
    } catch (const std::bad_alloc&) {
        return UF_NO_SPACE;
    }
    file_ = kvpm::FileUrlOpen(url, kvpm::kFileUrlRead, &kvpm::HeapMemoryPool::Instance());
    if (!file_) {
        // Clearing the URL keeps url_ and file_ paired: both are empty whenever no file is open.
        url_.clear();
        return UF_FAIL;
    }
    position_ = 0;
    return UF_OK;
}

void UriFileLocal::Close() {
    CAutoMutex hold(&lock_);
    kvpm::FileUrlClose(file_);
    file_ = nullptr;
    url_.clear();
    position_ = 0;
}

UFResult UriFileLocal::GetState(int32_t* state) {
    if (!state)
        return UF_INVALID_PARAM;
    *state = UF_STATE_COMPLETE;
    return UF_OK;
}

UFResult UriFileLocal::Seek(uint64_t distance, int32_t origin) {
    // The origin is checked before locking. Any value outside the four origins fails without
    // touching the handle.
    if (origin < SEEK_FORWARD || origin > SEEK_BACK_FROM_END)
        return UF_FAIL;
    CAutoMutex hold(&lock_);
    if (!file_)
        return UF_FAIL;
    // The helper uses the same four origins and numbering.
    if (kvpm::FileUrlSeek(file_, distance, origin) != 0)
        return UF_FAIL;
    // position_ is read back from the helper instead of computed, so origins relative to the end
    // still leave the true offset.
    if (kvpm::FileUrlTell(file_, &position_) != 0)
        return UF_FAIL;
    return UF_OK;
}

UFResult UriFileLocal::Tell(uint64_t* position) {
    if (!position)
        return UF_INVALID_PARAM;
    CAutoMutex hold(&lock_);
    *position = position_;
    return UF_OK;
}

UFResult UriFileLocal::ReadAt(uint64_t offset, void* buffer, uint32_t* length, bool) {
    if (!length || (!buffer && *length != 0))
        return UF_INVALID_PARAM;
    // A read that is already running under lock_ is not interrupted by this check. Only later
    // calls see the flag.
    if (aborted_) {
        *length = 0;
        return UF_WOULD_BLOCK;
    }
    CAutoMutex hold(&lock_);
    // *length is zeroed at once, so every early return reports no bytes read.
    const uint32_t capacity = *length;
    *length = 0;
    if (!file_)
        return UF_FAIL;
    // Sequential Read calls pass position_ itself, so they skip the helper seek.
    if (offset != position_) {
        if (kvpm::FileUrlSeek(file_, offset, kvpm::kFileUrlSeekFromStart) != 0 ||
            kvpm::FileUrlTell(file_, &position_) != 0)
            return UF_FAIL;
    }
    // A zero-length read still performs the seek above, so it can be used to move the position.
    if (capacity == 0)
        return UF_OK;
    size_t got = capacity;
    // Only helper status 0 moves position_ and sets *length. Every other status leaves both as
    // they were.
    switch (kvpm::FileUrlRead(file_, buffer, &got)) {
    case 0:
        break;
    case 3:
        return UF_END_OF_FILE;
    default:
        return UF_FAIL;
    }
    position_ += got;
    *length = static_cast<uint32_t>(got);
    return UF_OK;
}

UFResult UriFileLocal::Read(void* buffer, uint32_t* length, bool block) {
    // lock_ is held across reading position_ and the call, and ReadAt takes it again on this
    // thread, so no other thread moves the position in between.
    CAutoMutex hold(&lock_);
    return ReadAt(position_, buffer, length, block);
}

UFResult UriFileLocal::Abort() {
    aborted_ = true;
    return UF_OK;
}

UFResult UriFileLocal::ClearAbort() {
    aborted_ = false;
    return UF_OK;
}

UFResult UriFileLocal::RequestRange(uint64_t, uint64_t, int32_t) {
    return UF_OK;
}

UFResult UriFileLocal::CancelRequests() {
    return UF_OK;
}

UFResult UriFileLocal::FindMissingRange(uint64_t* offset, uint64_t* length) {
    if (!offset || !length)
        return UF_INVALID_PARAM;
    // Nothing of a local file is ever missing. Saturate rather than wrap at the top of the range.
    *offset = (*length > UINT64_MAX - *offset) ? UINT64_MAX : *offset + *length;
    *length = 0;
    return UF_OK;
}

UFResult UriFileLocal::SetInfo(int32_t, uint64_t) {
    return UF_NOT_SUPPORTED;
}

UFResult UriFileLocal::GetInfo(int32_t, uint64_t* value) {
    if (!value)
        return UF_INVALID_PARAM;
    CAutoMutex hold(&lock_);
    if (!file_)
        return UF_FAIL;
    kvpm::FileUrlStatus status{};
    if (kvpm::FileUrlStat(url_.c_str(), &status) != 0)
        return UF_FAIL;
    *value = (uint64_t(status.sizeHigh) << 32) | status.sizeLow;
    return UF_OK;
}

UFResult UriFileLocal::SetInfoString(int32_t, const std::u16string&) {
    return UF_NOT_SUPPORTED;
}

UFResult UriFileLocal::GetInfoString(int32_t, std::u16string*) {
    return UF_NOT_SUPPORTED;
}

UFResult UriFileLocal::SetInfoBlob(int32_t, const std::vector<uint8_t>&) {
    return UF_NOT_SUPPORTED;
}

UFResult UriFileLocal::GetInfoBlob(int32_t, std::vector<uint8_t>*) {
    return UF_NOT_SUPPORTED;
}

UFResult UriFileLocal::SetFetchMode(int32_t, int32_t) {
    return UF_NOT_SUPPORTED;
}

UFResult UriFileLocal::GetFetchMode(int32_t*) {
    return UF_NOT_SUPPORTED;
}
