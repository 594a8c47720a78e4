/*
 * Forwards every file operation to one implementation, chosen at the first readiness check.
 * check_open installs a PYRFileDDI. If that reader's open answers PYR_INVALID_DDI, or
 * PYR_SERVICE_IPC_ERROR with the raw-fallback flag set, TryRawFallback swaps in a PYRFileRaw
 * opened on the same three strings and options_. Each forwarded call passes through Ready, which
 * reruns check_open and forwards only on PYR_OK. A replaced download reader waits in replaced_
 * until close.
 */
#include "client/PYRFileProxy.h"

#include "client/PYRFileDDI.h"
#include "client/PYRFileRaw.h"

#include <new>

PYRResult PYRFileProxy::open_uri(const std::u16string& uri, const std::u16string& outFilename,
                                 const std::u16string& outPath, const DescriptorStore&) {
    // Closing first drops replaced readers and the old implementation, so the following check
    // builds a fresh PYRFileDDI from the new strings.
    close();
    uri_ = uri;
    outFilename_ = outFilename;
    outPath_ = outPath;
    return check_open();
}

PYRResult PYRFileProxy::check_open() {
    PYRResult r = PYR_OK;
    if (impl_ != nullptr) {
        // Once installed, the implementation answers the check itself; a PYR_INVALID_DDI or IPC
        // error from it can still switch to a raw reader below.
        r = impl_->check_open();
    } else {
        PYRFileDDI* ddi = new (std::nothrow) PYRFileDDI();
        if (ddi == nullptr) {
            return PYR_OUT_OF_MEMORY;
        }
        {
            KorvoOS::CAutoMutex hold(&lock_);
            // Installed before the open call, so impl_ is set even when the open fails, and later
            // checks ask this reader instead of creating another.
            impl_.reset(ddi);
        }
        ddi->SetKnownOnly(knownOnly_);
        r = ddi->open_uri(uri_, outFilename_, outPath_, options_);
        if (r == PYR_OK || r == PYR_WOULD_BLOCK) {
            return r;
        }
    }
    return TryRawFallback(r);
}

PYRResult PYRFileProxy::TryRawFallback(PYRResult r) {
    // PYR_INVALID_DDI always falls back; PYR_SERVICE_IPC_ERROR falls back only with
    // PYR_OPEN_RAW_FALLBACK in openFlags_; every other result is returned unchanged.
    const bool fallback = r == PYR_INVALID_DDI ||
                          (r == PYR_SERVICE_IPC_ERROR && (openFlags_ & PYR_OPEN_RAW_FALLBACK) != 0);
    if (!fallback) {
        return r;
    }
    std::unique_ptr<PYRFileRaw> raw(new (std::nothrow) PYRFileRaw());
    if (raw == nullptr) {
        return PYR_OUT_OF_MEMORY;
    }
    r = raw->open_uri(uri_, outFilename_, outPath_, options_);
    if (r != PYR_OK && r != PYR_WOULD_BLOCK) {
        return r; // the old implementation stays
    }
    std::unique_ptr<PYRFile> old;
    {
        KorvoOS::CAutoMutex hold(&lock_);
        // Only the swap runs under lock_; the old reader is closed or parked after the lock is
        // released.
        old = std::move(impl_);
        impl_ = std::move(raw);
    }
    if (old == nullptr) {
        return r;
    }
    // A reader the service counted as open is released now; its mapped block stays until the
    // handle closes, since a file record handed out earlier points into it (the chunk bitmap).
    auto* ddi = dynamic_cast<PYRFileDDI*>(old.get());
    // A reader that is not a download reader has no mapped block to keep, so it is closed at once.
    if (ddi == nullptr) {
        old->close();
        return r;
    }
    ddi->ReleaseKeepingBlock();
    try {
        replaced_.push_back(std::move(old));
    } catch (const std::bad_alloc&) {
        // Nowhere to keep it: the record's bitmap pointer is lost with it, as before.
    }
    return r;
}

PYRFile* PYRFileProxy::Ready(PYRResult& result) {
    result = check_open();
    // PYR_WOULD_BLOCK also yields null, so each forwarding method returns it without touching the
    // implementation.
    return result == PYR_OK ? impl_.get() : nullptr;
}

PYRResult PYRFileProxy::pause(int32_t value) {
    PYRResult r;
    PYRFile* f = Ready(r);
    return f != nullptr ? f->pause(value) : r;
}

bool PYRFileProxy::is_paused() {
    PYRResult r;
    PYRFile* f = Ready(r);
    return f != nullptr && f->is_paused();
}

PYRResult PYRFileProxy::close() {
    replaced_.clear(); // readers replaced by a raw one, released already: their blocks go now
    if (impl_ == nullptr) {
        return PYR_OK;
    }
    const PYRResult r = impl_->close();
    {
        KorvoOS::CAutoMutex hold(&lock_);
        impl_.reset();
    }
    // Reached only when an implementation existed; on a proxy never checked, flags set before
    // open_uri survive the close it starts with.
    openFlags_ = 0;
    return r;
}

PYRResult PYRFileProxy::seek(int64_t offset, int32_t origin, uint64_t* newPosition) {
    PYRResult r;
    PYRFile* f = Ready(r);
    return f != nullptr ? f->seek(offset, origin, newPosition) : r;
}

PYRResult PYRFileProxy::get_position(uint64_t* position) {
    PYRResult r;
    PYRFile* f = Ready(r);
    return f != nullptr ? f->get_position(position) : r;
}

PYRResult PYRFileProxy::get_info(PYRFileInfo* info) {
    PYRResult r;
    PYRFile* f = Ready(r);
    return f != nullptr ? f->get_info(info) : r;
}

PYRResult PYRFileProxy::read(void* buffer, uint32_t size, uint32_t* count) {
    PYRResult r;
    PYRFile* f = Ready(r);
    return f != nullptr ? f->read(buffer, size, count) : r;
}

PYRResult PYRFileProxy::remove(int32_t deleteDownloadFiles, int32_t deleteOutputFile) {
    PYRResult r;
    PYRFile* f = Ready(r);
    return f != nullptr ? f->remove(deleteDownloadFiles, deleteOutputFile) : r;
}

PYRResult PYRFileProxy::get_output_path(std::u16string& path) {
    PYRResult r;
    PYRFile* f = Ready(r);
    return f != nullptr ? f->get_output_path(path) : r;
}

int32_t PYRFileProxy::get_plugin_error() {
    return impl_ != nullptr ? impl_->get_plugin_error() : PYR_INVALID_CALL;
}

void PYRFileProxy::wait_for_data(uint32_t maxMs, const PYRFile& watch) {
    if (impl_ != nullptr) {
        impl_->wait_for_data(maxMs, watch);
    } else {
        // With no implementation yet, the base class's wait runs instead.
        PYRFile::wait_for_data(maxMs, watch);
    }
}
