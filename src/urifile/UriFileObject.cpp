/*
 * Serves a resource through a disk cache that a background fetcher fills. Open opens the cache and
 * records its URLs. When the cache already holds every byte of a known size, the file is complete
 * at once; otherwise the fetcher is started. The fetcher reports through EventThunk to OnEvent,
 * and each event locks stateLock_ as needed: OnConnected settles the version, seekability and size
 * and sets ready_; OnData writes the bytes and counts them; OnIdle completes the file or asks for
 * the next missing window; OnEnded marks the end. Readers wait on ready_ before using the cache.
 * positionLock_ guards the read position, openLock_ serialises Open and Stop, and stateLock_
 * guards the size, counters and state shared with the fetcher thread.
 */
#include "urifile/UriFileObject.h"

#include "os/KorvoTime.h"
#include "os/TextConvert.h"

#include <algorithm>
#include <new>
#include <string>

using KorvoOS::CAutoMutex;

namespace {

// The name as given when it starts with "file:", else "file:" + name.
bool CacheUrl(const char16_t* name, std::u16string& url) {
    std::u16string_view text(name, kvpm::Utf16Length(name));
    // "file:/a/b" is kept as given, and "/a/b" becomes "file:/a/b".
    if (text.substr(0, 5) == u"file:")
        url.assign(text);
    else
        url = u"file:" + std::u16string(text);
    // An empty name is refused, even though url was already set to "file:".
    return !text.empty();
}

// Converts an optional UTF-16 open string to UTF-8. False when the text is not valid UTF-16.
bool Narrow(const char16_t* in, std::string& out) {
    out.clear();
    // A null string counts as success and leaves out empty.
    return !in || kvpm::Utf16ToUtf8(std::u16string_view(in, kvpm::Utf16Length(in)), out);
}

} // namespace

// The fetcher gets this object as the owner passed back to EventThunk with every event.
UriFileObject::UriFileObject() : fetcher_(&UriFileObject::EventThunk, this) {}

UriFileObject::~UriFileObject() {
    Stop();
}

// From UF_STATE_CONNECTING or UF_STATE_TRANSFERRING any move is taken. UF_STATE_FAILED and
// UF_STATE_NEED_CREDENTIALS only go to UF_STATE_IDLE. UF_STATE_IDLE only goes to
// UF_STATE_CONNECTING or UF_STATE_COMPLETE. UF_STATE_COMPLETE goes anywhere but
// UF_STATE_TRANSFERRING. A refused move also leaves reason_ unchanged; for example, Stop on an
// idle object keeps the earlier reason.
void UriFileObject::SetState(int32_t next, UFResult reason) {
    const int32_t current = state_;
    bool accepted = false;
    switch (current) {
    case UF_STATE_CONNECTING:
    case UF_STATE_TRANSFERRING:
        accepted = true;
        break;
    case UF_STATE_FAILED:
    case UF_STATE_NEED_CREDENTIALS:
        accepted = next == UF_STATE_IDLE;
        break;
    case UF_STATE_IDLE:
        accepted = next == UF_STATE_CONNECTING || next == UF_STATE_COMPLETE;
        break;
    case UF_STATE_COMPLETE:
        accepted = next != UF_STATE_TRANSFERRING;
        break;
    default:
        break;
    }
    if (!accepted)
        return;
    state_ = next;
    reason_ = reason;
    // Entering failure wakes every waiter on ready_, so readers stop waiting and see the failed
    // state.
    if (next == UF_STATE_FAILED)
        ready_.Set();
}

UFResult UriFileObject::Fail(UFResult reason) {
    SetState(UF_STATE_FAILED, reason);
    // The caller always gets UF_FAIL. The specific reason stays in reason_ only if the move was
    // accepted.
    return UF_FAIL;
}

bool UriFileObject::WaitReady(bool block) {
    // Non-blocking callers get false while ready_ is unset. ready_ is set on connect, completion,
    // failure, end and Abort.
    if (ready_.IsSet())
        return true;
    if (!block)
        return false;
    ready_.Wait(-1);
    return true;
}

UFResult UriFileObject::Open(const UriFileParams& params, CredentialsCallback callback,
                             void* context) {
    CAutoMutex open(&openLock_);
    // Stop runs before the parameters are checked, so even a refused Open ends the earlier
    // transfer. Stop takes openLock_ again on this thread.
    Stop();
    if (!params.dataUrl || !params.maskUrl || !params.infoUrl)
        return UF_INVALID_PARAM;
    CAutoMutex state(&stateLock_);
    // The URI length is counted in UTF-16 units. A bad URI leaves the object failed, whereas a
    // missing cache name only returns UF_INVALID_PARAM.
    if (!params.uri || kvpm::Utf16Length(params.uri) > kMaxUriUnits) {
        SetState(UF_STATE_FAILED, UF_INVALID_PARAM);
        return UF_FAIL;
    }
    try {
        std::u16string dataUrl, maskUrl, infoUrl;
        if (!CacheUrl(params.dataUrl, dataUrl) || !CacheUrl(params.maskUrl, maskUrl) ||
            !CacheUrl(params.infoUrl, infoUrl))
            return UF_INVALID_PARAM;
        if (cache_.Open(dataUrl.c_str(), maskUrl.c_str(), infoUrl.c_str()) != UF_OK)
            return UF_FAIL;
        // The info file is seeded for this open, with the persistent, rate and finished marks
        // reset. If any write fails, the cache is closed and the state stays UF_STATE_IDLE.
        if (cache_.SetString(UF_INFO_URI, params.uri) != UF_OK ||
            cache_.SetString(UF_INFO_DATA_URL, dataUrl) != UF_OK ||
            cache_.SetString(UF_INFO_MASK_URL, maskUrl) != UF_OK ||
            cache_.SetString(UF_INFO_INFO_URL, infoUrl) != UF_OK ||
            cache_.SetNumber(UF_INFO_PERSISTENT, 0) != UF_OK ||
            cache_.SetNumber(UF_INFO_RATE, 0) != UF_OK ||
            cache_.SetNumber(UF_INFO_FINISHED, 0) != UF_OK) {
            cache_.Close();
            return UF_FAIL;
        }
        uint64_t present = 0, total = 0, known = 0;
        // present counts bytes already cached from earlier runs. It becomes presentAtOpen_, the
        // base of UF_INFO_FETCHED_BYTES.
        cache_.Sizes(&present, &total);
        cache_.BlockSize(&blockSize_);
        // The size counts as known only when the stored mark is exactly 1.
        const bool sizeKnown = cache_.GetNumber(UF_INFO_SIZE_KNOWN, &known) == UF_OK && known == 1;
        presentAtOpen_ = present;
        received_ = 0;
        sampleCount_ = 0;
        cursor_ = 0;
        position_ = 0;
        totalSize_ = total;
        sizeKnown_ = sizeKnown;

        // The search covers the whole recorded size. When nothing is missing, the open completes
        // without starting the fetcher or touching the network.
        uint64_t missingAt = 0, missingLength = total;
        if (sizeKnown && total != 0 && cache_.FindMissing(&missingAt, &missingLength) == UF_OK &&
            missingLength == 0) {
            cache_.SetNumber(UF_INFO_COMPLETE, 1);
            cache_.MarkSizeFinal(total);
            sequential_ = false;
            // ready_ is set before the move to UF_STATE_COMPLETE, which is accepted from
            // UF_STATE_IDLE.
            ready_.Set();
            SetState(UF_STATE_COMPLETE, UF_OK);
            return UF_OK;
        }

        // The transfer counts as sequential until OnConnected says otherwise. Readers cannot act
        // on this sooner, because ready_ is reset below.
        sequential_ = true;
        cache_.SetNumber(UF_INFO_COMPLETE, 0);
        // startTick_ is the base from which Rate measures the average.
        startTick_ = KorvoOS::GetTickCount();
        SetState(UF_STATE_CONNECTING, UF_OK);
        callback_ = callback;
        context_ = context;
        // The version the cached bytes are of, kept beside the mask by an earlier run: resumed
        // requests name it, so a changed resource answers with its new version whole.
        std::u16string held;
        std::string validator;
        // A validator that cannot be read or converted is dropped, and the request is then sent
        // without If-Range.
        if (cache_.GetString(UF_INFO_VALIDATOR, &held) != UF_OK ||
            !kvpm::Utf16ToUtf8(held, validator))
            validator.clear();
        std::string uri, referer, userAgent, cookie;
        if (!Narrow(params.uri, uri) || !Narrow(params.referer, referer) ||
            !Narrow(params.userAgent, userAgent) || !Narrow(params.cookie, cookie) ||
            uri.find('\0') != std::string::npos) {
            SetState(UF_STATE_FAILED, UF_INVALID_PARAM);
            cache_.Close();
            return UF_FAIL;
        }
        // ready_ is reset before the fetcher starts. Readers then wait until OnConnected, failure,
        // the end or Abort sets it.
        ready_.Reset();
        UriFileFetcher::Options options;
        options.url = uri.c_str();
        options.referer = params.referer ? referer.c_str() : nullptr;
        options.userAgent = params.userAgent ? userAgent.c_str() : nullptr;
        options.cookie = params.cookie ? cookie.c_str() : nullptr;
        // A requested count of 0 means two connections.
        options.connections = params.connections == 0 ? 2 : params.connections;
        // Only the exact value 1 forces a sequential fetch.
        options.sequential = params.sequentialOnly == 1;
        options.ifRange = validator.empty() ? nullptr : validator.c_str();
        if (fetcher_.Start(options) != UF_OK) {
            SetState(UF_STATE_FAILED, UF_FAIL);
            cache_.Close();
            return UF_FAIL;
        }
        // fetcherStarted_ tells Stop, CancelRequests and SetFetchMode that there is a fetcher
        // thread to reach.
        fetcherStarted_ = true;
        return UF_OK;
    } catch (const std::bad_alloc&) {
        // Running out of memory anywhere in the open fails the object and closes the cache.
        SetState(UF_STATE_FAILED, UF_NO_SPACE);
        cache_.Close();
        return UF_FAIL;
    }
}

void UriFileObject::Stop() {
    CAutoMutex open(&openLock_);
    // The state is read before the fetcher is stopped, because its events can still change state_
    // until then.
    const bool wasTransferring = state_ == UF_STATE_TRANSFERRING;
    // The fetcher's events take stateLock_: it is not held while the thread is waited for.
    if (fetcherStarted_) {
        fetcher_.Stop();
        fetcherStarted_ = false;
    }
    CAutoMutex state(&stateLock_);
    if (wasTransferring) {
        // The totals are saved only for a transfer that was running. The fetched count saved is
        // presentAtOpen_, without this run's received_.
        cache_.SetNumber(UF_INFO_TOTAL_SIZE, totalSize_);
        cache_.SetNumber(UF_INFO_FETCHED_BYTES, presentAtOpen_);
    }
    // Stop ends in UF_STATE_IDLE with reason UF_WOULD_BLOCK, where SetState accepts the move.
    SetState(UF_STATE_IDLE, UF_WOULD_BLOCK);
    cache_.Close();
    callback_ = nullptr;
    context_ = nullptr;
}

// ---- fetcher events ----

UFResult UriFileObject::EventThunk(void* owner, int32_t event, void* data) {
    return static_cast<UriFileObject*>(owner)->OnEvent(event, data);
}

UFResult UriFileObject::OnEvent(int32_t event, void* data) {
    try {
        switch (event) {
        // This runs on the fetcher's thread without stateLock_. The callback fills the event's
        // user and password, and a non-zero return refuses them.
        case UriFileFetcher::kEventCredentials: {
            auto* e = static_cast<UriFileFetcher::CredentialsEvent*>(data);
            if (!callback_)
                return UF_FAIL;
            return callback_(context_, e->user, e->password) == 0 ? UF_OK : UF_FAIL;
        }
        case UriFileFetcher::kEventData:
            return OnData(*static_cast<UriFileFetcher::DataEvent*>(data));
        case UriFileFetcher::kEventIdle:
            return OnIdle();
        case UriFileFetcher::kEventConnected:
            return OnConnected(*static_cast<UriFileFetcher::ConnectedEvent*>(data));
        case UriFileFetcher::kEventSizeKnown:
            return OnSizeKnown(static_cast<UriFileFetcher::SizeEvent*>(data)->totalSize);
        case UriFileFetcher::kEventEnded:
            OnEnded();
            return UF_OK;
        default:
            return UF_OK;
        }
    } catch (...) {
        // The credentials callback is the caller's code: nothing it throws escapes this layer.
        return UF_FAIL;
    }
}

UFResult UriFileObject::OnData(const UriFileFetcher::DataEvent& e) {
    const uint64_t end = e.offset + e.length;
    // Count what is new to the cache: its missing runs, and anything beyond its current size.
    uint64_t fresh = 0;
    uint64_t present = 0, total = 0;
    cache_.Sizes(&present, &total);
    // For example, with the cache size at 1000 and data at 900 for 300 bytes, known is 1000. The
    // 200 bytes past the size are new, and the missing runs inside 900 to 1000 are added. Data
    // wholly past the size counts in full.
    const uint64_t known = std::min(end, std::max(e.offset, total));
    fresh += end - known;
    for (uint64_t at = e.offset; at < known;) {
        uint64_t offset = at, length = known - at;
        if (cache_.FindMissing(&offset, &length) != UF_OK || length == 0)
            break;
        fresh += length;
        at = offset + length;
    }
    // The new bytes are counted before the write, so the write itself does not hide them. The
    // write runs outside stateLock_.
    const UFResult written = cache_.Write(e.offset, e.bytes, e.length);
    CAutoMutex state(&stateLock_);
    if (written != UF_OK)
        return Fail(written);
    received_ += fresh;
    // samples_ is a ring of kRateSamples entries, each holding the running received_ total and the
    // tick it was taken at.
    Sample& s = samples_[sampleCount_ % kRateSamples];
    s.bytes = received_;
    s.tick = KorvoOS::GetTickCount();
    ++sampleCount_;
    // cursor_ marks where the latest data ended. OnIdle continues from there.
    cursor_ = end;
    return UF_OK;
}

UFResult UriFileObject::BecomeComplete() {
    // Called with stateLock_ held. The final size, completion and size marks are written before
    // the state moves and readers wake.
    sizeKnown_ = true;
    if (cache_.MarkSizeFinal(totalSize_) != UF_OK ||
        cache_.SetNumber(UF_INFO_COMPLETE, 1) != UF_OK ||
        cache_.SetNumber(UF_INFO_SIZE_KNOWN, 1) != UF_OK ||
        cache_.SetNumber(UF_INFO_TOTAL_SIZE, totalSize_) != UF_OK)
        return Fail(UF_FAIL);
    SetState(UF_STATE_COMPLETE, UF_OK);
    ready_.Set();
    return UF_OK;
}

UFResult UriFileObject::OnIdle() {
    CAutoMutex state(&stateLock_);
    // Nothing is scheduled before the size is known, because the missing search needs an end.
    if (state_ == UF_STATE_COMPLETE || !sizeKnown_)
        return UF_OK;
    const uint64_t size = totalSize_;
    uint64_t offset = 0, length = size;
    if (cache_.FindMissing(&offset, &length) != UF_OK)
        return Fail(UF_FAIL);
    if (length == 0)
        return BecomeComplete();
    // Only fetch mode 1 asks for new ranges when idle. In mode 0 the fetcher gets only what
    // readers request.
    if (fetchMode_ != 1)
        return UF_OK;
    // The first missing run that nothing fetches yet, from the cursor on, then from the start.
    const uint64_t window = std::max<uint64_t>(kWindowBytes - kWindowBytes % blockSize_, blockSize_);
    // The first pass runs from the cursor to the end. The second starts at 0, so gaps behind the
    // cursor are found too.
    for (uint64_t from : {std::min(cursor_, size), uint64_t{0}}) {
        for (uint64_t at = from; at < size;) {
            uint64_t o = at, l = size - at;
            if (cache_.FindMissing(&o, &l) != UF_OK)
                return Fail(UF_FAIL);
            if (l == 0)
                break;
            const uint64_t runEnd = o + l;
            uint64_t q = o, m = l;
            // NotCovered narrows the run to its first part the fetcher does not already want. m of
            // 0 means the whole run is on its way.
            fetcher_.NotCovered(&q, &m);
            if (m != 0) {
                // At most one range of at most one window is asked per idle event.
                const UFResult asked = fetcher_.RequestRange(q, std::min(m, window));
                return asked == UF_OK ? UF_OK : Fail(asked);
            }
            at = runEnd;
        }
    }
    return UF_OK; // everything missing is on its way
}

UFResult UriFileObject::OnConnected(const UriFileFetcher::ConnectedEvent& e) {
    CAutoMutex state(&stateLock_);
    // A response without a validator is passed on as an empty one, which TakeVersion leaves alone.
    const UFResult version = TakeVersion(e.validator != nullptr ? e.validator : "");
    if (version != UF_OK)
        return Fail(version);
    // The seekable mark is only ever set here, never cleared.
    if (!e.sequential && cache_.SetNumber(UF_INFO_SEEKABLE, 1) != UF_OK)
        return Fail(UF_FAIL);
    if (e.sizeKnown) {
        // A known size is final: reads past it end at once instead of waiting for the rest.
        if (cache_.SetNumber(UF_INFO_SIZE_KNOWN, 1) != UF_OK ||
            cache_.SetNumber(UF_INFO_TOTAL_SIZE, e.totalSize) != UF_OK ||
            cache_.MarkSizeFinal(e.totalSize) != UF_OK)
            return Fail(UF_FAIL);
        totalSize_ = e.totalSize;
        sizeKnown_ = true;
    }
    sequential_ = e.sequential;
    SetState(UF_STATE_TRANSFERRING, UF_OK);
    // The move to UF_STATE_TRANSFERRING comes before ready_ is set, so woken readers see the
    // settled size and mode.
    ready_.Set();
    return UF_OK;
}

// The first response names the version it serves. When the cache holds bytes of another version
// (both named, and different) they are dropped before any byte of this one is written: the mask is
// emptied on disk first, then the new version is recorded, so a crash in between leaves a cache
// that claims nothing or the old bytes under their own version, never old bytes under the new
// one. A cache that kept no version (an older store, or a server that named none) is resumed as
// before. Reads wait for this (the ready event), so none returns old bytes after a change.
UFResult UriFileObject::TakeVersion(const char* validator) {
    std::u16string current, held;
    // Invalid UTF-8 is treated like no validator.
    if (!kvpm::Utf8ToUtf16(validator, current) || current.empty())
        return UF_OK; // nothing to compare with: the cache stays as it is
    const UFResult stored = cache_.GetString(UF_INFO_VALIDATOR, &held);
    // Only a stored validator equal to the new one keeps the cache without further writes.
    if (stored == UF_OK && held == current)
        return UF_OK;
    // Another version, or a record that does not read: the cached bytes are not known to be of
    // this version.
    if ((stored == UF_OK && !held.empty()) || (stored != UF_OK && stored != UF_NOT_FOUND)) {
        if (cache_.Discard() != UF_OK)
            return UF_FAIL;
        // The dropped bytes no longer count. After a change, fetched bytes, the rate and the
        // cursor start over from the new version.
        presentAtOpen_ = 0;
        received_ = 0;
        sampleCount_ = 0;
        cursor_ = 0;
        totalSize_ = 0;
        sizeKnown_ = false;
        if (cache_.SetNumber(UF_INFO_SIZE_KNOWN, 0) != UF_OK ||
            cache_.SetNumber(UF_INFO_TOTAL_SIZE, 0) != UF_OK)
            return UF_FAIL;
    }
    return cache_.SetString(UF_INFO_VALIDATOR, current);
}

UFResult UriFileObject::OnSizeKnown(uint64_t size) {
    CAutoMutex state(&stateLock_);
    sizeKnown_ = true;
    totalSize_ = size;
    // The size is made final in the cache before its marks are written, so reads past it end at
    // once.
    if (cache_.MarkSizeFinal(size) != UF_OK || cache_.SetNumber(UF_INFO_SIZE_KNOWN, 1) != UF_OK ||
        cache_.SetNumber(UF_INFO_TOTAL_SIZE, size) != UF_OK)
        return Fail(UF_FAIL);
    return UF_OK;
}

void UriFileObject::OnEnded() {
    CAutoMutex state(&stateLock_);
    // Move to UF_STATE_FAILED with reason UF_WOULD_BLOCK. SetState accepts this from connecting,
    // transferring and complete.
    SetState(UF_STATE_FAILED, UF_WOULD_BLOCK);
    ready_.Set();
    cache_.SetNumber(UF_INFO_FETCHED_BYTES, presentAtOpen_);
    // Only a failed fetcher aborts the cache's data and marks the transfer finished.
    if (fetcher_.State() == UriFileFetcher::kFailed) {
        cache_.AbortData();
        cache_.SetNumber(UF_INFO_FINISHED, 1);
    }
}

// ---- reading side ----

UFResult UriFileObject::GetState(int32_t* state) {
    if (!state)
        return UF_INVALID_PARAM;
    *state = state_;
    return UF_OK;
}

UFResult UriFileObject::Seek(uint64_t distance, int32_t origin) {
    // Every seek waits for ready_ first, so a seek from the end sees the settled size.
    WaitReady(true);
    CAutoMutex position(&positionLock_);
    switch (origin) {
    case SEEK_FORWARD:
        // For example, position UINT64_MAX-1 and distance 2 wrap to 0, which is below the
        // position, so the seek fails.
        if (position_ + distance < position_)
            return UF_FAIL;
        position_ += distance;
        return UF_OK;
    case SEEK_BACKWARD:
        if (distance > position_)
            return UF_FAIL;
        position_ -= distance;
        return UF_OK;
    case SEEK_FROM_START:
        position_ = distance;
        return UF_OK;
    case SEEK_BACK_FROM_END: {
        CAutoMutex state(&stateLock_);
        // Until the size is known there is no end to count back from.
        if (!sizeKnown_)
            return UF_PENDING;
        uint64_t total = 0;
        // The end is taken from the cache's own size, not from totalSize_.
        if (cache_.Sizes(nullptr, &total) != UF_OK)
            return UF_FAIL;
        if (distance > total)
            return UF_FAIL;
        position_ = total - distance;
        return UF_OK;
    }
    default:
        return UF_FAIL;
    }
}

UFResult UriFileObject::Tell(uint64_t* position) {
    if (!position)
        return UF_INVALID_PARAM;
    CAutoMutex hold(&positionLock_);
    *position = position_;
    return UF_OK;
}

UFResult UriFileObject::ReadAt(uint64_t offset, void* buffer, uint32_t* length, bool block) {
    if (!length || (!buffer && *length != 0))
        return UF_INVALID_PARAM;
    uint32_t want = *length;
    *length = 0;
    // positionLock_ stays held through the wait and the cache read. Read already holds it and
    // takes it again on this thread.
    CAutoMutex position(&positionLock_);
    // Failure is checked both before and after the wait, because failing also sets ready_.
    if (state_ == UF_STATE_FAILED)
        return UF_FAIL;
    if (!WaitReady(block))
        return UF_PENDING;
    if (cache_.Aborted())
        return UF_WOULD_BLOCK;
    if (state_ == UF_STATE_FAILED)
        return UF_FAIL;
    uint64_t size = 0;
    bool known = false;
    {
        CAutoMutex state(&stateLock_);
        size = totalSize_;
        known = sizeKnown_;
    }
    // Only a random-access transfer with a known size clips the read and asks for its blocks. A
    // sequential read goes straight to the cache.
    if (!sequential_ && known) {
        if (offset >= size)
            return UF_END_OF_FILE;
        // For example, size 1000, offset 900 and want 300 give 100 bytes.
        want = static_cast<uint32_t>(std::min<uint64_t>(want, size - offset));
        if (state_ != UF_STATE_COMPLETE && RequestAligned(offset, want) != UF_OK) {
            CAutoMutex state(&stateLock_);
            return Fail(UF_FAIL);
        }
    }
    UFResult r = cache_.Read(offset, buffer, want, block);
    // When the cache reports an end of file, the read is retried clipped to the cache's own size.
    // For example, size 950 at offset 900 with want 100 gives 50.
    if (r == UF_END_OF_FILE) {
        uint64_t total = 0;
        cache_.Sizes(nullptr, &total);
        if (offset >= total)
            return UF_END_OF_FILE;
        want = static_cast<uint32_t>(std::min<uint64_t>(want, total - offset));
        r = cache_.Read(offset, buffer, want, block);
    }
    if (r == UF_OK) {
        *length = want;
        // The position moves only on success, to the byte after the last one copied.
        position_ = offset + want;
        return UF_OK;
    }
    // UF_PENDING and aborts are passed back and leave the object as it is. Any other cache error
    // fails it.
    if (r == UF_PENDING || r == UF_WOULD_BLOCK)
        return r;
    CAutoMutex state(&stateLock_);
    return Fail(r);
}

UFResult UriFileObject::Read(void* buffer, uint32_t* length, bool block) {
    CAutoMutex position(&positionLock_);
    return ReadAt(position_, buffer, length, block);
}

UFResult UriFileObject::Abort() {
    // No lock is taken. Setting ready_ wakes seeks and reads that wait for the connection, and the
    // aborted cache turns later reads into UF_WOULD_BLOCK.
    cache_.AbortData();
    ready_.Set();
    return UF_OK;
}

UFResult UriFileObject::ClearAbort() {
    // ready_ stays set after an abort is cleared.
    cache_.ClearAbortData();
    return UF_OK;
}

// Asks the fetcher for the parts of [offset, offset + length) that are neither in the cache nor
// already wanted or being copied.
UFResult UriFileObject::RequestMissing(uint64_t offset, uint64_t length) {
    const uint64_t end = offset + length;
    // The outer loop walks the cache's missing runs and the inner one the run's uncovered pieces.
    // For example, with 20 to 60 missing and 30 to 40 already requested, 20 to 30 and then 40 to
    // 60 are asked for.
    for (uint64_t at = offset; at < end;) {
        uint64_t o = at, l = end - at;
        if (cache_.FindMissing(&o, &l) != UF_OK)
            return UF_FAIL;
        if (l == 0)
            break;
        const uint64_t runEnd = o + l;
        for (uint64_t p = o; p < runEnd;) {
            uint64_t q = p, m = runEnd - p;
            fetcher_.NotCovered(&q, &m);
            if (m == 0)
                break;
            if (fetcher_.RequestRange(q, m) != UF_OK)
                return UF_FAIL;
            p = q + m;
        }
        at = runEnd;
    }
    return UF_OK;
}

UFResult UriFileObject::RequestRange(uint64_t offset, uint64_t length, int32_t) {
    // The request waits for the connection. A complete file needs nothing more.
    WaitReady(true);
    if (state_ == UF_STATE_COMPLETE)
        return UF_OK;
    if (RequestAligned(offset, length) != UF_OK) {
        CAutoMutex state(&stateLock_);
        return Fail(UF_FAIL);
    }
    return UF_OK;
}

// Widens the range to whole cache blocks (the cache takes whole blocks only), clips it to the
// size and asks for its missing parts.
UFResult UriFileObject::RequestAligned(uint64_t offset, uint64_t length) {
    uint64_t size;
    {
        CAutoMutex state(&stateLock_);
        size = totalSize_;
    }
    // While the size is unknown, totalSize_ is 0, so every request returns UF_OK without fetching.
    if (offset >= size)
        return UF_OK;
    // For example, blocks of 4096 with offset 5000 and length 100 become start 4096 and length
    // 4096, ending at 8192 or at the size if that is smaller.
    const uint64_t aligned = offset - offset % blockSize_;
    length += offset - aligned;
    if (length % blockSize_ != 0)
        length += blockSize_ - length % blockSize_;
    // An end past UINT64_MAX saturates before it is clipped to the size.
    const uint64_t end = std::min(size, aligned + length < aligned ? UINT64_MAX : aligned + length);
    return RequestMissing(aligned, end - aligned);
}

UFResult UriFileObject::CancelRequests() {
    // Cancelling applies only while a random-access transfer is running. Otherwise the call
    // returns UF_OK and does nothing.
    if (state_ != UF_STATE_COMPLETE && !sequential_ && fetcherStarted_)
        fetcher_.CancelRequests();
    return UF_OK;
}

UFResult UriFileObject::FindMissingRange(uint64_t* offset, uint64_t* length) {
    // Forwarded to the cache without checking the state or the pointers.
    return cache_.FindMissing(offset, length);
}

uint64_t UriFileObject::Rate() {
    // The unsigned 32-bit difference stays right across one wrap of the tick counter.
    const uint32_t elapsed = KorvoOS::GetTickCount() - startTick_;
    if (elapsed == 0)
        return 0;
    // The factor 8000 turns bytes per millisecond tick into bits per second. For example, 500000
    // bytes in 2000 ticks give 2000000.
    const uint64_t average = received_ * 8000 / elapsed;
    uint64_t window = 0;
    // The recent rate is measured only once the ring is full. The oldest sample is the slot to be
    // overwritten next.
    if (sampleCount_ >= kRateSamples) {
        const Sample& newest = samples_[(sampleCount_ - 1) % kRateSamples];
        const Sample& oldest = samples_[sampleCount_ % kRateSamples];
        const uint32_t span = newest.tick - oldest.tick;
        if (span != 0)
            window = (newest.bytes - oldest.bytes) * 8000 / span;
    }
    // The recent rate weighs twice as much as the average. For example, an average of 3000000 and
    // a recent rate of 6000000 give 5000000.
    return window != 0 ? (average + 2 * window) / 3 : average;
}

UFResult UriFileObject::SetInfo(int32_t key, uint64_t value) {
    if (!ValidKey(key))
        return UF_INVALID_PARAM;
    switch (key) {
    case UF_INFO_PERSISTENT:
    case UF_INFO_SEEKABLE:
    case UF_INFO_TOTAL_SIZE:
    case UF_INFO_FETCHED_BYTES:
    case UF_INFO_RATE:
    case UF_INFO_SIZE_KNOWN:
        // These keys are computed by this object or owned by the transfer, so callers cannot set
        // them.
        return UF_FAIL;
    default:
        return cache_.SetNumber(static_cast<uint8_t>(key), value);
    }
}

UFResult UriFileObject::GetInfo(int32_t key, uint64_t* value) {
    if (!value)
        return UF_INVALID_PARAM;
    if (!ValidKey(key))
        return UF_INVALID_PARAM;
    // Every key waits for the connection first, including keys kept only in the cache.
    WaitReady(true);
    switch (key) {
    case UF_INFO_DATA_FILE_AGE:
        return cache_.DataFileAge(value);
    case UF_INFO_PERSISTENT:
        *value = 1;
        return UF_OK;
    case UF_INFO_SEEKABLE:
        *value = sequential_ ? 0 : 1;
        return UF_OK;
    case UF_INFO_TOTAL_SIZE: {
        CAutoMutex state(&stateLock_);
        if (sizeKnown_) {
            uint64_t total = 0;
            if (cache_.Sizes(nullptr, &total) != UF_OK)
                return UF_FAIL;
            *value = total;
            return UF_OK;
        }
        *value = 0;
        // With the size unknown, the answer is the fetcher's error if it failed, UF_FAIL if this
        // object failed, and otherwise UF_PENDING.
        if (fetcher_.State() == UriFileFetcher::kFailed)
            return fetcher_.Error() != UF_OK ? fetcher_.Error() : UF_FAIL;
        return state_ == UF_STATE_FAILED ? UF_FAIL : UF_PENDING;
    }
    case UF_INFO_FETCHED_BYTES: {
        CAutoMutex state(&stateLock_);
        *value = presentAtOpen_ + received_;
        return UF_OK;
    }
    case UF_INFO_RATE: {
        CAutoMutex state(&stateLock_);
        *value = Rate();
        return UF_OK;
    }
    default:
        return cache_.GetNumber(static_cast<uint8_t>(key), value);
    }
}

UFResult UriFileObject::SetInfoString(int32_t key, const std::u16string& value) {
    if (!ValidKey(key))
        return UF_INVALID_PARAM;
    // The URI, the three cache URLs and the validator are written only by Open and TakeVersion.
    if ((key >= UF_INFO_URI && key <= UF_INFO_INFO_URL) || key == UF_INFO_VALIDATOR)
        return UF_FAIL;
    return cache_.SetString(static_cast<uint8_t>(key), value);
}

UFResult UriFileObject::GetInfoString(int32_t key, std::u16string* value) {
    if (!ValidKey(key))
        return UF_INVALID_PARAM;
    return cache_.GetString(static_cast<uint8_t>(key), value);
}

UFResult UriFileObject::SetInfoBlob(int32_t key, const std::vector<uint8_t>& value) {
    if (!ValidKey(key))
        return UF_INVALID_PARAM;
    if (key == UF_INFO_VALIDATOR)
        return UF_FAIL; // recorded from the source's answers only
    return cache_.SetBlob(static_cast<uint8_t>(key), value);
}

UFResult UriFileObject::GetInfoBlob(int32_t key, std::vector<uint8_t>* value) {
    if (!ValidKey(key))
        return UF_INVALID_PARAM;
    return cache_.GetBlob(static_cast<uint8_t>(key), value);
}

UFResult UriFileObject::SetFetchMode(int32_t mode, int32_t kick) {
    // fetchMode_ is read by OnIdle on the fetcher thread. Values other than 0 and 1 are refused.
    if (mode != 0 && mode != 1)
        return UF_INVALID_PARAM;
    fetchMode_ = mode;
    // kick resumes a running fetcher only when mode 1 is chosen, so idle scheduling starts without
    // waiting for an event.
    if (mode == 1 && kick == 1 && fetcherStarted_)
        fetcher_.Resume();
    return UF_OK;
}

UFResult UriFileObject::GetFetchMode(int32_t* mode) {
    if (!mode)
        return UF_INVALID_PARAM;
    *mode = fetchMode_;
    return UF_OK;
}
