/*
 * Implements a reader handle over a shared IUriFile, where most calls pass straight through and
 * fail with UF_FAIL when the shared file is null. The read position, the abort mark and the count
 * of reads in flight are kept per handle. ReadAt retries UF_WOULD_BLOCK answers every kPollMs and
 * counts itself in readsInProgress_. Abort uses that count: it marks this handle, aborts the
 * shared file, waits for the handle's reads to leave, then clears the shared mark.
 */
#include "urifile/UriFileHandle.h"

#include "os/KorvoTime.h"

using KorvoOS::CAutoMutex;

UriFileHandle::UriFileHandle(IUriFile* shared) : shared_(shared) {}

UriFileHandle::~UriFileHandle() = default;

void UriFileHandle::SetShareCount(uint32_t count) {
    CAutoMutex hold(&stateLock_);
    shareCount_ = count;
}

uint32_t UriFileHandle::GetShareCount() const {
    CAutoMutex hold(&stateLock_);
    return shareCount_;
}

bool UriFileHandle::IsAborted() {
    CAutoMutex hold(&stateLock_);
    return aborted_;
}

UFResult UriFileHandle::GetState(int32_t* state) {
    return shared_ ? shared_->GetState(state) : UF_FAIL;
}

UFResult UriFileHandle::Seek(uint64_t distance, int32_t origin) {
    if (!shared_)
        return UF_FAIL;
    CAutoMutex hold(&positionLock_);
    uint64_t size = 0;
    // The total size is fetched again on every seek, and a seek fails whenever the shared file
    // cannot report it.
    if (shared_->GetInfo(UF_INFO_TOTAL_SIZE, &size) != UF_OK)
        return UF_FAIL;
    // Every origin must land in [0, size]; the checks are written so that nothing can wrap.
    uint64_t target = 0;
    switch (origin) {
    // Example: size 1000, position 900, distance 200 fails because 200 exceeds the 100 bytes left,
    // while distance 100 lands exactly at 1000.
    case SEEK_FORWARD:
        if (position_ > size || distance > size - position_)
            return UF_FAIL;
        target = position_ + distance;
        break;
    case SEEK_BACKWARD:
        if (distance > position_ || position_ - distance > size)
            return UF_FAIL;
        target = position_ - distance;
        break;
    case SEEK_FROM_START:
        if (distance > size)
            return UF_FAIL;
        target = distance;
        break;
    case SEEK_BACK_FROM_END:
        // Distance 0 lands at the end (target equals size); distance equal to size lands at 0.
        if (distance > size)
            return UF_FAIL;
        target = size - distance;
        break;
    default:
        return UF_FAIL;
    }
    position_ = target;
    return UF_OK;
}

UFResult UriFileHandle::Tell(uint64_t* position) {
    if (!position)
        return UF_INVALID_PARAM;
    CAutoMutex hold(&positionLock_);
    *position = position_;
    return UF_OK;
}

UFResult UriFileHandle::ReadAt(uint64_t offset, void* buffer, uint32_t* length, bool block) {
    if (!shared_)
        return UF_FAIL;
    if (!length)
        return UF_INVALID_PARAM;
    CAutoMutex holdPosition(&positionLock_);
    {
        CAutoMutex hold(&stateLock_);
        ++readsInProgress_;
    }
    const uint32_t capacity = *length;
    UFResult result = UF_WOULD_BLOCK;
    *length = 0;
    // The shared file answers UF_WOULD_BLOCK while another handle's Abort holds it aborted; such a
    // read waits for that abort to pass, unless this handle is aborted itself.
    while (!IsAborted()) {
        // Reset each attempt because the shared file's ReadAt overwrites the count even when it
        // answers UF_WOULD_BLOCK.
        uint32_t got = capacity;
        result = shared_->ReadAt(offset, buffer, &got, block);
        if (result != UF_WOULD_BLOCK) {
            *length = got;
            break;
        }
        // Checked again after the attempt so an abort set meanwhile ends the wait without sleeping
        // first; if the handle was aborted before any attempt, the result stays UF_WOULD_BLOCK
        // with length 0.
        if (IsAborted())
            break;
        KorvoOS::SleepMs(kPollMs);
    }
    // The position moves only on success, e.g. offset 4096 with 1000 bytes read leaves it at 5096.
    if (result == UF_OK)
        position_ = offset + *length;
    {
        CAutoMutex hold(&stateLock_);
        --readsInProgress_;
    }
    return result;
}

UFResult UriFileHandle::Read(void* buffer, uint32_t* length, bool block) {
    // The position lock is recursive: ReadAt takes it again and advances the position.
    CAutoMutex hold(&positionLock_);
    // Passes the current position; ReadAt advances it on success.
    return ReadAt(position_, buffer, length, block);
}

UFResult UriFileHandle::Abort() {
    if (!shared_)
        return UF_FAIL;
    // Held for the whole abort so a ClearAbort of this handle cannot reset aborted_ while the wait
    // below is still running.
    CAutoMutex holdAbort(&abortLock_);
    {
        CAutoMutex hold(&stateLock_);
        aborted_ = true;
    }
    shared_->Abort();
    for (;;) {
        {
            CAutoMutex hold(&stateLock_);
            if (readsInProgress_ == 0)
                break;
        }
        KorvoOS::SleepMs(kPollMs);
        // The shared file's mark is a single flag: another handle finishing its own Abort may
        // have cleared it while a read of this handle still waits inside. Set it again.
        shared_->Abort();
    }
    // Only the shared file's mark is cleared here; this handle's aborted_ stays set, so its later
    // reads return at once until ClearAbort.
    shared_->ClearAbort();
    return UF_OK;
}

UFResult UriFileHandle::ClearAbort() {
    if (!shared_)
        return UF_FAIL;
    CAutoMutex holdAbort(&abortLock_);
    {
        CAutoMutex hold(&stateLock_);
        aborted_ = false;
    }
    return shared_->ClearAbort();
}

UFResult UriFileHandle::RequestRange(uint64_t offset, uint64_t length, int32_t reserved) {
    return shared_ ? shared_->RequestRange(offset, length, reserved) : UF_FAIL;
}

UFResult UriFileHandle::CancelRequests() {
    if (!shared_)
        return UF_FAIL;
    // Other handles may still be waiting for what was requested.
    if (GetShareCount() > 1)
        return UF_OK;
    return shared_->CancelRequests();
}

UFResult UriFileHandle::FindMissingRange(uint64_t* offset, uint64_t* length) {
    return shared_ ? shared_->FindMissingRange(offset, length) : UF_FAIL;
}

UFResult UriFileHandle::SetInfo(int32_t key, uint64_t value) {
    return shared_ ? shared_->SetInfo(key, value) : UF_FAIL;
}

UFResult UriFileHandle::GetInfo(int32_t key, uint64_t* value) {
    return shared_ ? shared_->GetInfo(key, value) : UF_FAIL;
}

UFResult UriFileHandle::SetInfoString(int32_t key, const std::u16string& value) {
    return shared_ ? shared_->SetInfoString(key, value) : UF_FAIL;
}

UFResult UriFileHandle::GetInfoString(int32_t key, std::u16string* value) {
    return shared_ ? shared_->GetInfoString(key, value) : UF_FAIL;
}

UFResult UriFileHandle::SetInfoBlob(int32_t key, const std::vector<uint8_t>& value) {
    return shared_ ? shared_->SetInfoBlob(key, value) : UF_FAIL;
}

UFResult UriFileHandle::GetInfoBlob(int32_t key, std::vector<uint8_t>* value) {
    return shared_ ? shared_->GetInfoBlob(key, value) : UF_FAIL;
}

UFResult UriFileHandle::SetFetchMode(int32_t mode, int32_t kick) {
    return shared_ ? shared_->SetFetchMode(mode, kick) : UF_FAIL;
}

UFResult UriFileHandle::GetFetchMode(int32_t* mode) {
    return shared_ ? shared_->GetFetchMode(mode) : UF_FAIL;
}
