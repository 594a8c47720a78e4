/*
 * Runs one transfer stream out of the object's own memory region and presents it as IUriFile. Open
 * narrows the parameters to UTF-8, copies the URL into url_ and fills options_. It then creates
 * the stream with CreateStream and hands over to ConnectAndAuthenticate, which connects and
 * answers a 401 by re-creating the stream. After that, each operation holds opLock_ and forwards
 * to the stream. Abort and ClearAbort go through streamLock_ together with the atomic aborted_.
 * state_ follows the open through SetState, and a failed open keeps its cause and text for GetInfo
 * and ErrorText.
 */
#include "urifile/UriFileMemory.h"

#include "http/TransferStream.h"
#include "os/TextConvert.h"
#include "urifile/UriCredentials.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

using KorvoOS::CAutoMutex;
using kvhttp::TransferStream;

namespace {

// Converts an optional UTF-16 open string to UTF-8. False when the text is not valid UTF-16.
bool Narrow(const char16_t* in, std::string& out, bool& present) {
    // present records whether the field was given at all. Open can then send an empty string and
    // still tell it apart from a missing one.
    present = in != nullptr;
    out.clear();
    if (!in)
        return true;
    return kvpm::Utf16ToUtf8(std::u16string_view(in, kvpm::Utf16Length(in)), out);
}

} // namespace

UriFileMemory::UriFileMemory() = default;

UriFileMemory::~UriFileMemory() {
    Close();
}

bool UriFileMemory::CreateStream() {
    CAutoMutex hold(&streamLock_);
    // The pool is laid over the whole region before each creation, and CloseStream detaches it. It
    // therefore serves one stream at a time, including the one re-created after a 401.
    pool_.Reset(region_, sizeof(region_));
    stream_ = TransferStream::Create(url_, &pool_, &options_);
    // An abort that came before or during creation is passed to the new stream. This matters after
    // a 401, when the stream is replaced inside Open.
    if (stream_ && aborted_)
        stream_->Abort();
    return stream_ != nullptr;
}

void UriFileMemory::CloseStream() {
    CAutoMutex hold(&streamLock_);
    TransferStream::Close(stream_);
    stream_ = nullptr;
    pool_.Reset(nullptr, 0);
}

UFResult UriFileMemory::Open(const UriFileParams& params, CredentialsCallback callback,
                             void* context) {
    if (!params.uri)
        return UF_INVALID_PARAM;
    CAutoMutex hold(&opLock_);
    // Close takes opLock_ again on this thread. It closes any earlier stream and sets the state to
    // UF_STATE_IDLE.
    Close();
    // The failure text and cause belong to this open only. They are kept after it fails, so
    // ErrorText and UF_INFO_FAILURE_CAUSE still answer.
    errorText_[0] = '\0';
    failureCause_ = UF_CAUSE_NONE;

    // Narrow copies of the strings live only until Open returns; the stream copies what it keeps.
    std::string uri, referer, userAgent, cookie, ifRange, proxy, noProxy;
    bool hasUri = false, hasReferer = false, hasUserAgent = false, hasCookie = false,
         hasIfRange = false, hasProxy = false, hasNoProxy = false;
    try {
        // Any one invalid string fails the whole open before url_, options_ or the state change.
        if (!Narrow(params.uri, uri, hasUri) || !Narrow(params.referer, referer, hasReferer) ||
            !Narrow(params.userAgent, userAgent, hasUserAgent) ||
            !Narrow(params.cookie, cookie, hasCookie) ||
            !Narrow(params.ifRange, ifRange, hasIfRange) ||
            !Narrow(params.proxy, proxy, hasProxy) || !Narrow(params.noProxy, noProxy, hasNoProxy))
            return UF_INVALID_PARAM;
    } catch (const std::bad_alloc&) {
        return UF_NO_SPACE;
    }
    // An embedded NUL would silently cut the URL short; a URL the stream cannot hold is refused
    // here rather than truncated.
    if (uri.empty() || uri.size() > kMaxUrlBytes || uri.find('\0') != std::string::npos)
        return UF_INVALID_PARAM;
    // The copy includes the terminator. 4095 bytes of URL plus the NUL fill url_ exactly.
    std::memcpy(url_, uri.c_str(), uri.size() + 1);

    // Starting from default options keeps values from an earlier open out of this one.
    options_ = kvhttp::TransferOptions();
    options_.referer = hasReferer ? referer.c_str() : nullptr;
    options_.userAgent = hasUserAgent ? userAgent.c_str() : nullptr;
    options_.cookie = hasCookie ? cookie.c_str() : nullptr;
    // Unlike the other strings, an empty If-Range counts as absent, so no empty validator is ever
    // sent.
    options_.ifRange = hasIfRange && !ifRange.empty() ? ifRange.c_str() : nullptr;
    options_.proxy = hasProxy ? proxy.c_str() : nullptr;
    options_.noProxy = hasNoProxy ? noProxy.c_str() : nullptr;
    options_.oneAttempt = params.oneAttempt;
    options_.firstOffset = params.firstOffset;
    options_.firstLength = params.firstLength;
    callback_ = callback;
    context_ = context;

    UFResult result = UF_FAIL;
    if (CreateStream()) {
        SetState(UF_STATE_CONNECTING);
        result = ConnectAndAuthenticate();
    } else {
        SetState(UF_STATE_FAILED);
    }
    // The option strings die with this call; the stream holds its own copies.
    options_.referer = options_.userAgent = options_.cookie = options_.ifRange = nullptr;
    options_.proxy = options_.noProxy = nullptr;
    // A failed open leaves the stream in place until Close or the next Open. Tell,
    // FindMissingRange and the failure cause can still reach it.
    if (result != UF_OK)
        return result;
    SetState(UF_STATE_TRANSFERRING);
    return UF_OK;
}

UFResult UriFileMemory::ConnectAndAuthenticate() {
    bool credentialsSupplied = false;
    // Each pass connects once. A first 401 asks the callback, adds the credentials to url_ and
    // re-creates the stream. A 401 on the next pass ends the loop with UF_HTTP_UNAUTHORIZED,
    // because credentialsSupplied is then set.
    while (stream_) {
        UFResult connected = stream_->Connect();
        if (connected == UF_HTTP_UNAUTHORIZED) {
            if (credentialsSupplied) {
                SetState(UF_STATE_FAILED);
                return UF_HTTP_UNAUTHORIZED;
            }
            SetState(UF_STATE_NEED_CREDENTIALS);
        } else if (connected != UF_OK) {
            // "%s" copies the stream's text truncated to the buffer, at most 255 characters and
            // the NUL.
            std::snprintf(errorText_, sizeof(errorText_), "%s", stream_->ErrorText());
            failureCause_ = stream_->FailureCause();
            // Every failure ends the open, 504 (UF_GATEWAY_TIMEOUT) included: an open that
            // reported success over a failed transfer would only fail at the first read.
            SetState(UF_STATE_FAILED);
            return connected;
        } else {
            return UF_OK;
        }

        if (!callback_) {
            SetState(UF_STATE_FAILED);
            return UF_FAIL;
        }
        std::string user, password;
        try {
            // Any non-zero return from the callback is a refusal, and the open fails with UF_FAIL.
            if (callback_(context_, &user, &password) != 0) {
                SetState(UF_STATE_FAILED);
                return UF_FAIL;
            }
        } catch (const std::bad_alloc&) {
            SetState(UF_STATE_FAILED);
            return UF_NO_SPACE;
        } catch (...) {
            // The callback is the caller's code: whatever it throws is a refusal, and nothing
            // escapes this layer.
            SetState(UF_STATE_FAILED);
            return UF_FAIL;
        }
        // The user and password are written into url_ within its sizeof bound. Any result other
        // than UF_OK ends the open with that result.
        UFResult added = AddCredentials(user, password);
        if (added != UF_OK) {
            SetState(UF_STATE_FAILED);
            return added;
        }
        credentialsSupplied = true;
        // The stream is re-created from the edited url_ and from options_. Its string fields still
        // point at Open's live copies, because Open has not returned yet.
        CloseStream();
        if (!CreateStream()) {
            SetState(UF_STATE_FAILED);
            return UF_FAIL;
        }
        // The state returns from UF_STATE_NEED_CREDENTIALS before the retry. Open sets
        // UF_STATE_TRANSFERRING again when the connect succeeds.
        SetState(UF_STATE_TRANSFERRING);
    }
    SetState(UF_STATE_FAILED);
    return UF_FAIL;
}

UFResult UriFileMemory::AddCredentials(const std::string& user, const std::string& password) {
    return AddCredentialsToUrl(url_, sizeof(url_), user, password);
}

void UriFileMemory::Close() {
    CAutoMutex hold(&opLock_);
    CloseStream();
    callback_ = nullptr;
    context_ = nullptr;
    // Close always ends in UF_STATE_IDLE, even after a failed open.
    SetState(UF_STATE_IDLE);
}

UFResult UriFileMemory::GetState(int32_t* state) {
    if (!state)
        return UF_INVALID_PARAM;
    *state = state_;
    return UF_OK;
}

UFResult UriFileMemory::WidenStreamText(bool server, std::u16string* out) {
    if (!out)
        return UF_INVALID_PARAM;
    CAutoMutex hold(&opLock_);
    if (!stream_)
        return UF_FAIL;
    // The server name or forwarded URL is copied into this buffer and cut at kTextBytes.
    char text[kTextBytes];
    UFResult result = server ? stream_->ServerName(text, sizeof(text))
                             : stream_->ForwardedUrl(text, sizeof(text));
    if (result != UF_OK)
        return result;
    // The last byte is forced to NUL, in case the stream filled the buffer without a terminator.
    text[sizeof(text) - 1] = '\0';
    try {
        if (!kvpm::Utf8ToUtf16(std::string_view(text, std::strlen(text)), *out))
            return UF_FAIL;
    } catch (const std::bad_alloc&) {
        return UF_NO_SPACE;
    }
    return UF_OK;
}

UFResult UriFileMemory::GetServerName(std::u16string* name) {
    return WidenStreamText(true, name);
}

UFResult UriFileMemory::GetForwardedUri(std::u16string* uri) {
    return WidenStreamText(false, uri);
}

UFResult UriFileMemory::Seek(uint64_t distance, int32_t origin) {
    CAutoMutex hold(&opLock_);
    if (!stream_)
        return UF_FAIL;
    // The stream takes the origin first and the distance second. It seeks blocking, and any result
    // other than UF_OK is reported as UF_FAIL.
    return stream_->Seek(origin, distance, true) == UF_OK ? UF_OK : UF_FAIL;
}

UFResult UriFileMemory::Tell(uint64_t* position) {
    if (!position)
        return UF_INVALID_PARAM;
    CAutoMutex hold(&opLock_);
    if (!stream_)
        return UF_FAIL;
    *position = stream_->Tell();
    return UF_OK;
}

UFResult UriFileMemory::ReadAt(uint64_t offset, void* buffer, uint32_t* length, bool block) {
    if (!length || (!buffer && *length != 0))
        return UF_INVALID_PARAM;
    const uint32_t capacity = *length;
    *length = 0;
    // This first check skips the lock, so an aborted reader does not queue behind a blocking read
    // that holds opLock_.
    if (aborted_)
        return UF_WOULD_BLOCK;
    CAutoMutex hold(&opLock_);
    if (!stream_)
        return UF_FAIL;
    if (aborted_) // set while this read waited for the lock
        return UF_WOULD_BLOCK;
    if (offset != stream_->Tell()) {
        // The stream's own result is returned when the seek does not succeed, so UF_PENDING or an
        // abort reach the caller.
        UFResult moved = stream_->Seek(SEEK_FROM_START, offset, block);
        if (moved != UF_OK)
            return moved;
        // The offset is read back from the stream, so the request below starts where the stream
        // actually is.
        offset = stream_->Tell();
    }
    if (block && capacity != 0) {
        // The engine fetches beyond its first block only what is requested. A blocking read asks
        // for the part of its range that is not held yet, so it cannot wait for bytes nobody
        // fetches. A range already queued is not fetched twice; a refusal (sequential transfer,
        // no free request record) leaves the read to what is already on its way.
        uint64_t missingOffset = offset;
        uint64_t missingLength = capacity;
        // The request runs from the first missing byte to the end of the read. For example, offset
        // 1000 with capacity 500 and the first gap at 1200 asks for 300 bytes at 1200.
        if (stream_->FindMissingRange(&missingOffset, &missingLength) == UF_OK &&
            missingLength != 0)
            stream_->RequestRange(missingOffset, offset + capacity - missingOffset);
    }
    uint32_t got = capacity;
    // got starts as the buffer's capacity and comes back as the count the stream copied.
    UFResult result = stream_->Read(buffer, &got, block);
    // An abort (UF_WOULD_BLOCK) and a response not there yet (UF_PENDING) keep their meaning, so
    // that callers can tell them from a failed transfer.
    if (result == UF_END_OF_FILE || result == UF_WOULD_BLOCK || result == UF_PENDING)
        return result;
    // Every other stream error is reported as UF_FAIL. *length stays 0.
    if (result != UF_OK)
        return UF_FAIL;
    *length = got;
    return UF_OK;
}

UFResult UriFileMemory::Read(void* buffer, uint32_t* length, bool block) {
    // opLock_ is held across Tell and the read, and ReadAt takes it again on this thread, so the
    // position cannot move in between.
    CAutoMutex hold(&opLock_);
    if (!stream_)
        return UF_FAIL;
    return ReadAt(stream_->Tell(), buffer, length, block);
}

UFResult UriFileMemory::Abort() {
    // The flag is set before streamLock_ is taken. A reader that has not reached the stream yet
    // sees it, and a stream created meanwhile is aborted by CreateStream.
    aborted_ = true;
    CAutoMutex hold(&streamLock_);
    if (stream_)
        stream_->Abort();
    return UF_OK;
}

UFResult UriFileMemory::ClearAbort() {
    // Clearing follows the same order as Abort, so a stream created during ClearAbort does not
    // start aborted.
    aborted_ = false;
    CAutoMutex hold(&streamLock_);
    if (stream_)
        stream_->ClearAbort();
    return UF_OK;
}

UFResult UriFileMemory::RequestRange(uint64_t offset, uint64_t length, int32_t) {
    CAutoMutex hold(&opLock_);
    return stream_ ? stream_->RequestRange(offset, length) : UF_FAIL;
}

UFResult UriFileMemory::CancelRequests() {
    CAutoMutex hold(&opLock_);
    return stream_ ? stream_->CancelRequests() : UF_FAIL;
}

UFResult UriFileMemory::FindMissingRange(uint64_t* offset, uint64_t* length) {
    if (!offset || !length)
        return UF_INVALID_PARAM;
    CAutoMutex hold(&opLock_);
    return stream_ ? stream_->FindMissingRange(offset, length) : UF_FAIL;
}

UFResult UriFileMemory::SetInfo(int32_t, uint64_t) {
    return UF_NOT_SUPPORTED;
}

UFResult UriFileMemory::GetInfo(int32_t key, uint64_t* value) {
    if (!value)
        return UF_INVALID_PARAM;
    CAutoMutex hold(&opLock_);
    // Only UF_INFO_SEEKABLE and UF_INFO_TOTAL_SIZE need a stream. The other answered keys work
    // while closed.
    switch (key) {
    case UF_INFO_SEEKABLE: {
        if (!stream_)
            return UF_FAIL;
        bool sequential = false;
        UFResult result = stream_->Sequential(&sequential, true);
        if (result != UF_OK)
            return result;
        *value = sequential ? 0 : 1;
        return UF_OK;
    }
    case UF_INFO_TOTAL_SIZE: {
        if (!stream_)
            return UF_FAIL;
        uint64_t total = 0;
        bool known = false;
        UFResult result = stream_->Size(&total, &known, true);
        if (result != UF_OK)
            return result;
        // A response without a size gives UF_FAIL instead of a zero size.
        if (!known)
            return UF_FAIL;
        *value = total;
        return UF_OK;
    }
    case UF_INFO_FETCHED_BYTES:
    case UF_INFO_RATE:
        *value = 0;
        return UF_OK;
    case UF_INFO_FAILURE_CAUSE:
        *value = failureCause_ != UF_CAUSE_NONE ? failureCause_
                 : stream_                       ? stream_->FailureCause()
                                                 : UF_CAUSE_NONE;
        return UF_OK;
    default:
        return UF_NOT_SUPPORTED;
    }
}

UFResult UriFileMemory::SetInfoString(int32_t, const std::u16string&) {
    return UF_NOT_SUPPORTED;
}

UFResult UriFileMemory::GetInfoString(int32_t key, std::u16string* value) {
    if (!value)
        return UF_INVALID_PARAM;
    // The key is checked before locking, so unsupported keys never wait behind a blocking read.
    if (key != UF_INFO_VALIDATOR)
        return UF_NOT_SUPPORTED;
    CAutoMutex hold(&opLock_);
    if (!stream_)
        return UF_FAIL;
    char text[kTextBytes];
    UFResult result = stream_->Validator(text, sizeof(text), true);
    if (result != UF_OK)
        return result;
    // An empty validator means the response named none, and this is reported as UF_NOT_FOUND.
    if (text[0] == '\0')
        return UF_NOT_FOUND;
    try {
        if (!kvpm::Utf8ToUtf16(std::string_view(text, std::strlen(text)), *value))
            return UF_FAIL;
    } catch (const std::bad_alloc&) {
        return UF_NO_SPACE;
    }
    return UF_OK;
}

UFResult UriFileMemory::SetInfoBlob(int32_t, const std::vector<uint8_t>&) {
    return UF_NOT_SUPPORTED;
}

UFResult UriFileMemory::GetInfoBlob(int32_t, std::vector<uint8_t>*) {
    return UF_NOT_SUPPORTED;
}

UFResult UriFileMemory::SetFetchMode(int32_t, int32_t) {
    return UF_NOT_SUPPORTED;
}

UFResult UriFileMemory::GetFetchMode(int32_t*) {
    return UF_NOT_SUPPORTED;
}
