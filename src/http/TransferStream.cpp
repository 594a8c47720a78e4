#include "http/TransferStream.h"

#include "http/HttpUrl.h"
#include "http/NoloStream.h"
#include "http/PoolAllocator.h"
#include "http/TransferEngine.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace kvhttp {

// The "nolo://" transport as the stream holds it.
struct NoloSlot {
    KorvoNet::NoloStream stream;
};

namespace {

// Compares exactly the prefix's length, case-sensitively; a shorter text stops at its terminator
// and fails.
bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

FILE* AsFile(void* file) {
    return static_cast<FILE*>(file);
}

} // namespace

TransferStream* TransferStream::Create(const char* url, PoolAllocator* pool,
                                       const TransferOptions* options) {
    if (!url)
        return nullptr;
    // Options are copied, so the caller's record need not outlive Create.
    TransferOptions opts = options ? *options : TransferOptions();
    // Zero is rejected before the mask test. Example: 65536 & 65535 is 0 and passes; 65537 & 65536
    // is not 0 and fails.
    if (opts.blockCount == 0 || opts.blockSize == 0 || opts.connections == 0 ||
        (opts.blockSize & (opts.blockSize - 1)) != 0)
        return nullptr;
    if (opts.referer && std::strlen(opts.referer) >= 4096)
        return nullptr;

    unsigned char* ownRegion = nullptr;
    PoolAllocator* ownPool = nullptr;
    if (!pool) {
        // The pool object sits at the front of the region it manages.
        size_t header = (sizeof(PoolAllocator) + 15) & ~size_t(15);
        ownRegion = new (std::nothrow) unsigned char[header + kDefaultStreamPoolBytes];
        if (!ownRegion)
            return nullptr;
        ownPool = new (ownRegion) PoolAllocator(ownRegion + header, kDefaultStreamPoolBytes);
        pool = ownPool;
    }
    // Taken before any allocation, so a failed Create or a Close returns the pool to exactly this
    // state.
    size_t mark = pool->Mark();
    TransferStream* s = nullptr;
    void* memory = pool->Allocate(sizeof(TransferStream));
    if (memory) {
        s = new (memory) TransferStream();
        s->pool_ = pool;
        s->poolMark_ = mark;
        s->ownRegion_ = ownRegion;
        s->ownPool_ = ownPool;
    }
    bool ok = s != nullptr;
    if (ok && (StartsWith(url, "http://") || StartsWith(url, "https://"))) {
        s->kind_ = StreamKind::Http;
        KorvoNet::HttpUrl parts;
        // The parse only validates the URL; its parts are not used here.
        ok = KorvoNet::ParseHttpUrl(url, &parts) == UF_OK;
        if (ok)
            s->http_ = TransferContext::Create(*pool, url, opts);
        ok = ok && s->http_;
    } else if (ok && StartsWith(url, "nolo://")) {
        s->kind_ = StreamKind::Nolo;
        void* nm = pool->Allocate(sizeof(NoloSlot));
        if (nm) {
            s->nolo_ = new (nm) NoloSlot();
            ok = s->nolo_->stream.Open(url) == UF_OK;
        } else {
            ok = false;
        }
    } else if (ok) {
        s->kind_ = StreamKind::LocalFile;
        const char* path = url;
        if (StartsWith(path, "file://"))
            path += 7;
        // The "e" mode flag, a glibc extension, asks for close-on-exec.
        s->file_ = std::fopen(path, "rbe");
        ok = s->file_ != nullptr;
    }
    if (!ok) {
        // Once the stream object exists, Close frees whatever was made. Before that, the pool is
        // rewound and any own region freed here.
        if (s) {
            Close(s);
        } else {
            pool->Rewind(mark);
            if (ownRegion) {
                ownPool->~PoolAllocator();
                delete[] ownRegion;
            }
        }
        return nullptr;
    }
    return s;
}

void TransferStream::Close(TransferStream* s) {
    if (!s)
        return;
    if (s->http_)
        s->http_->Destroy();
    if (s->nolo_) {
        s->nolo_->stream.Close();
        s->nolo_->~NoloSlot();
    }
    if (s->file_)
        std::fclose(AsFile(s->file_));
    // Copied to locals because the destructor runs first and the stream's memory belongs to the
    // pool being rewound.
    PoolAllocator* pool = s->pool_;
    size_t mark = s->poolMark_;
    unsigned char* ownRegion = s->ownRegion_;
    PoolAllocator* ownPool = s->ownPool_;
    s->~TransferStream();
    // Rewound before the region is deleted, since the pool object lives inside that region.
    pool->Rewind(mark);
    if (ownRegion) {
        ownPool->~PoolAllocator();
        delete[] ownRegion;
    }
}

void TransferStream::Pump() {
    if (http_)
        http_->Pump();
}

void TransferStream::WaitForActivity(uint32_t maxMs) {
    if (http_)
        http_->WaitForActivity(maxMs);
}

UFResult TransferStream::Connect() {
    return http_ ? http_->Connect() : UF_OK;
}

UFResult TransferStream::LocalSeek(int32_t origin, uint64_t distance) {
    // Distances of 2^31 or more are refused, so both d and -d fit in a 32-bit off_t.
    if (distance >= (uint64_t(1) << 31))
        return UF_FAIL;
    off_t d = static_cast<off_t>(distance);
    int r = -1;
    switch (origin) {
    case SEEK_FORWARD:
        r = fseeko(AsFile(file_), d, SEEK_CUR);
        break;
    case SEEK_BACKWARD:
        r = fseeko(AsFile(file_), -d, SEEK_CUR);
        break;
    case SEEK_FROM_START:
        r = fseeko(AsFile(file_), d, SEEK_SET);
        break;
    case SEEK_BACK_FROM_END:
        r = fseeko(AsFile(file_), -d, SEEK_END);
        break;
    default:
        return UF_FAIL;
    }
    return r == 0 ? UF_OK : UF_FAIL;
}

UFResult TransferStream::Seek(int32_t origin, uint64_t distance, bool block) {
    switch (kind_) {
    case StreamKind::Http:
        return http_->Seek(origin, distance, block);
    case StreamKind::Nolo:
        if (!block)
            return UF_NOT_IMPLEMENTED;
        // Any transport error becomes UF_FAIL.
        return nolo_->stream.Seek(origin, distance) == UF_OK ? UF_OK : UF_FAIL;
    default:
        return LocalSeek(origin, distance);
    }
}

uint64_t TransferStream::Tell() const {
    switch (kind_) {
    case StreamKind::Http:
        return http_->position;
    case StreamKind::Nolo:
        return nolo_->stream.Tell();
    default: {
        off_t p = ftello(AsFile(file_));
        // A failed ftello reports position 0.
        return p < 0 ? 0 : static_cast<uint64_t>(p);
    }
    }
}

UFResult TransferStream::Read(void* buffer, uint32_t* length, bool block) {
    if (!length)
        return UF_INVALID_PARAM;
    switch (kind_) {
    case StreamKind::Http:
        return http_->Read(buffer, length, block);
    case StreamKind::Nolo: {
        if (!block) {
            *length = 0;
            return UF_NOT_IMPLEMENTED;
        }
        size_t n = *length;
        UFResult r = nolo_->stream.Read(buffer, &n);
        *length = static_cast<uint32_t>(n);
        // Other transport results become UF_FAIL; the byte count is still reported.
        if (r == UF_OK || r == UF_END_OF_FILE)
            return r;
        return UF_FAIL;
    }
    default: {
        if (*length != 0 && !buffer)
            return UF_INVALID_PARAM;
        size_t n = std::fread(buffer, 1, *length, AsFile(file_));
        // A short read is an error only when the stream's error flag is set. UF_END_OF_FILE needs
        // both zero bytes read and the end-of-file flag.
        bool err = n < *length && std::ferror(AsFile(file_));
        *length = static_cast<uint32_t>(n);
        if (err)
            return UF_FAIL;
        return n == 0 && std::feof(AsFile(file_)) ? UF_END_OF_FILE : UF_OK;
    }
    }
}

UFResult TransferStream::AtEnd(bool* atEnd, bool block) {
    if (!atEnd)
        return UF_INVALID_PARAM;
    *atEnd = false;
    switch (kind_) {
    case StreamKind::Http:
        return http_->AtEnd(atEnd, block);
    case StreamKind::Nolo:
        if (!block)
            return UF_NOT_IMPLEMENTED;
        *atEnd = nolo_->stream.AtEnd();
        return UF_OK;
    default: {
        FILE* f = AsFile(file_);
        // Finds the end by seeking there and back. If the seek back fails, the result is UF_FAIL
        // and the position stays at the end. Example: position 100 in a 100-byte file gives true.
        off_t here = ftello(f);
        if (here < 0 || fseeko(f, 0, SEEK_END) != 0)
            return UF_FAIL;
        off_t end = ftello(f);
        if (fseeko(f, here, SEEK_SET) != 0)
            return UF_FAIL;
        *atEnd = here >= end;
        return UF_OK;
    }
    }
}

UFResult TransferStream::RequestRange(uint64_t offset, uint64_t length) {
    switch (kind_) {
    case StreamKind::Http:
        return http_->RequestRange(offset, length);
    case StreamKind::Nolo:
        return UF_NOT_IMPLEMENTED;
    default:
        // A local file already has every byte, so there is nothing to queue.
        return UF_OK;
    }
}

UFResult TransferStream::FindMissingRange(uint64_t* offset, uint64_t* length) {
    if (!offset || !length)
        return UF_INVALID_PARAM;
    if (kind_ == StreamKind::Http)
        return http_->FindMissingRange(offset, length);
    // A local file (and the blocking "nolo://" transport) has every byte at hand.
    *offset += *length;
    *length = 0;
    return UF_OK;
}

UFResult TransferStream::CancelRequests() {
    return http_ ? http_->CancelRequests() : UF_OK;
}

UFResult TransferStream::Size(uint64_t* total, bool* known, bool block) {
    if (!total || !known)
        return UF_INVALID_PARAM;
    if (!http_)
        return UF_NOT_SUPPORTED;
    return http_->Size(total, known, block);
}

UFResult TransferStream::Sequential(bool* sequential, bool block) {
    if (!sequential)
        return UF_INVALID_PARAM;
    *sequential = false;
    return http_ ? http_->Sequential(sequential, block) : UF_OK;
}

UFResult TransferStream::ServerName(char* text, size_t capacity) const {
    return http_ ? http_->ServerName(text, capacity) : UF_NOT_SUPPORTED;
}

UFResult TransferStream::ForwardedUrl(char* text, size_t capacity) const {
    return http_ ? http_->ForwardedUrl(text, capacity) : UF_NOT_SUPPORTED;
}

const char* TransferStream::ErrorText() const {
    // Non-HTTP streams give empty text.
    return http_ ? http_->errorText : "";
}

UFResult TransferStream::Validator(char* text, size_t capacity, bool block) {
    return http_ ? http_->Validator(text, capacity, block) : UF_NOT_SUPPORTED;
}

void TransferStream::Abort() {
    if (http_)
        http_->Abort();
}

void TransferStream::ClearAbort() {
    if (http_)
        http_->ClearAbort();
}

bool TransferStream::Aborted() const {
    return http_ && http_->aborted;
}
bool TransferStream::HeadersKnown() const {
    // Streams that are not HTTP have no headers to wait for.
    return http_ ? http_->headersKnown : true;
}
bool TransferStream::SizeKnown() const {
    return http_ ? http_->sizeKnown : kind_ == StreamKind::Nolo;
}
bool TransferStream::NeedsAuthentication() const {
    return http_ && http_->needsAuthentication;
}
bool TransferStream::Failed() const {
    return http_ && http_->failed;
}
UFResult TransferStream::ErrorCode() const {
    return http_ ? http_->error : UF_OK;
}
uint32_t TransferStream::FailureCause() const {
    return http_ ? http_->cause : UF_CAUSE_NONE;
}
uint64_t TransferStream::ReceivedBytes() const {
    return http_ ? http_->received : 0;
}
uint32_t TransferStream::ConnectAttempts() const {
    return http_ ? http_->ConnectAttempts() : 0;
}

} // namespace kvhttp
