#include "client/PYRFileRaw.h"

#include "os/KorvoTime.h"
#include "urifile/UriFileFactory.h"

#include <algorithm>

PYRFileRaw::~PYRFileRaw() {
    close();
}

PYRResult PYRFileRaw::open_uri(const std::u16string& uri, const std::u16string&,
                               const std::u16string&, const DescriptorStore&) {
    close();
    UriFileParams params;
    params.uri = uri.c_str();
    file_ = CreateUriFile(params);
    local_ = IsFileUrl(params.uri);
    return file_ != nullptr ? PYR_OK : PYR_FAIL;
}

PYRResult PYRFileRaw::check_open() {
    return file_ != nullptr ? PYR_OK : PYR_FAIL;
}

PYRResult PYRFileRaw::pause(int32_t value) {
    paused_ = value == 1;
    return PYR_OK;
}

PYRResult PYRFileRaw::close() {
    if (file_ != nullptr) {
        ReleaseUriFile(file_, false);
        file_ = nullptr;
    }
    return PYR_OK;
}

PYRResult PYRFileRaw::seek(int64_t offset, int32_t origin, uint64_t* newPosition) {
    if (file_ == nullptr) {
        return PYR_FAIL;
    }
    int32_t from = 0;
    uint64_t distance = static_cast<uint64_t>(offset);
    switch (origin) {
    case PYR_SEEK_FROM_START:
        from = SEEK_FROM_START;
        break;
    case PYR_SEEK_FROM_CURRENT:
        // A negative distance from the current position moves back, as it does for a download.
        from = offset < 0 ? SEEK_BACKWARD : SEEK_FORWARD;
        distance = offset < 0 ? uint64_t{0} - static_cast<uint64_t>(offset) : distance;
        break;
    case PYR_SEEK_FROM_END:
        from = SEEK_BACK_FROM_END;
        break;
    default:
        return PYR_INVALID_PARAM;
    }
    uint64_t position = 0;
    if (file_->Seek(distance, from) != UF_OK || file_->Tell(&position) != UF_OK) {
        return PYR_FAIL;
    }
    if (newPosition != nullptr) {
        *newPosition = position;
    }
    return PYR_OK;
}

PYRResult PYRFileRaw::get_position(uint64_t* position) {
    uint64_t p = 0;
    if (file_ == nullptr || file_->Tell(&p) != UF_OK) {
        return PYR_FAIL;
    }
    if (position != nullptr) {
        *position = p;
    }
    return PYR_OK;
}

PYRResult PYRFileRaw::get_info(PYRFileInfo* info) {
    uint64_t size = 0;
    uint64_t seekable = 0;
    if (file_ == nullptr || file_->GetInfo(UF_INFO_TOTAL_SIZE, &size) != UF_OK ||
        file_->GetInfo(UF_INFO_SEEKABLE, &seekable) != UF_OK) {
        return PYR_FAIL;
    }
    if (info != nullptr) {
        info->totalSize = size;
        info->chunkSize = 0;
        info->validBytes = size;
        info->rate = 0;
        info->canSeek = seekable != 0 ? 1 : 0;
        info->chunkBitmap = nullptr;
    }
    return PYR_OK;
}

PYRResult PYRFileRaw::read(void* buffer, uint32_t size, uint32_t* count) {
    uint64_t position = 0;
    if (file_ == nullptr || file_->Tell(&position) != UF_OK) {
        return PYR_FAIL;
    }
    // The range asked for ends at the end of the file (a range running past it would never be
    // present). From a transfer it is at most kMaxRead long (one holds a few MiB at a time), so
    // such a read may deliver fewer bytes than asked; a local file gives the whole count.
    waitLength_ = 0;
    uint64_t want = local_ ? size : std::min<uint64_t>(size, kMaxRead);
    uint64_t total = 0;
    if (file_->GetInfo(UF_INFO_TOTAL_SIZE, &total) == UF_OK) {
        want = position >= total ? 0 : std::min(want, total - position);
    }
    if (want > 0) {
        uint64_t offset = position;
        uint64_t missing = want;
        if (file_->FindMissingRange(&offset, &missing) != UF_OK) {
            waitOffset_ = position; // the transfer cannot tell yet (no answer so far)
            waitLength_ = want;
            return PYR_WOULD_BLOCK;
        }
        if (missing != 0) {
            // Nothing fetches beyond the transfer's first bytes unless asked: ask for the rest of
            // the range, so that a later read finds it.
            file_->RequestRange(offset, position + want - offset, 0);
            waitOffset_ = offset;
            waitLength_ = position + want - offset;
            return PYR_WOULD_BLOCK;
        }
    }
    // At the end (want 0) the layer's read answers end-of-file.
    uint32_t length = want > 0 ? static_cast<uint32_t>(want) : size;
    if (size > 0 && file_->Read(buffer, &length, false) != UF_OK) {
        return PYR_FAIL;
    }
    if (count != nullptr) {
        *count = length;
    }
    return PYR_OK;
}

void PYRFileRaw::wait_for_data(uint32_t maxMs, const PYRFile& watch) {
    const uint32_t start = KorvoOS::GetTickCount();
    while (KorvoOS::GetTickCount() - start < maxMs && !watch.is_aborted()) {
        KorvoOS::SleepMs(1);
        if (file_ == nullptr || waitLength_ == 0) {
            continue;
        }
        uint64_t offset = waitOffset_;
        uint64_t missing = waitLength_;
        if (file_->FindMissingRange(&offset, &missing) == UF_OK && missing == 0) {
            return;
        }
    }
}
