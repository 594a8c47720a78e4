// The transfer's operations for its stream: waits, connect, read, seek and the range and state
// queries. The engine's pump is in TransferEngine.cpp, its requests and blocks in
// TransferBookkeeping.cpp.
#include "http/ConnectionSocket.h"
#include "http/HttpConnection.h"
#include "http/PoolAllocator.h"
#include "http/TransferEngine.h"
#include "os/KorvoTime.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kvhttp {

// ---- stream operations ----

void TransferContext::WaitForActivity(uint32_t maxMs) {
    // The wait is capped by the engine's nearest deadline from the current tick, so a limit never
    // falls due unnoticed. A deadline already due, or an aborted transfer, returns without
    // waiting.
    uint32_t timeout = std::min(NextDeadlineMs(KorvoTick()), maxMs);
    if (timeout == 0 || aborted)
        return;
    ConnWait waits[kMaxConnWaits];
    size_t count = 0;
    // With a wake socket in the set, an Abort from another thread can end the poll at once.
    // Without one, the poll is cut to kAbortPollMs slices, so the caller's loop rechecks the
    // aborted flag soon after an abort.
    if (wake >= 0) {
        waits[count].socket = wake;
        waits[count].read = true;
        ++count;
    } else {
        timeout = std::min(timeout, kAbortPollMs);
    }
    for (uint32_t i = 0; i < options.connections; ++i) {
        if (!slots[i].blocked && slots[i].connection->Buffered())
            return; // TLS holds decrypted bytes: the socket may never signal them
        ConnWait w;
        // A connection whose WaitInterest reports nothing to wait for adds no entry.
        if (!slots[i].connection->WaitInterest(&w))
            continue;
        if (slots[i].blocked)
            w.read = false; // its bytes wait for a block: readiness would only spin
        if (!w.read && !w.write)
            continue;
        // Sockets past the array's capacity go unwatched. The shorter timeout makes the caller
        // pump them again soon instead of sleeping through their data.
        if (count == kMaxConnWaits) {
            timeout = std::min(timeout, kBlockedRetryMs); // more sockets than one poll watches
            break;
        }
        waits[count++] = w;
    }
    uint32_t start = KorvoTick();
    // The short sleep keeps a caller's loop from spinning when the poll fails at once.
    if (ConnSocketWaitAny(waits, count, timeout) == 1)
        KorvoOS::SleepMs(std::min(timeout, kBlockedRetryMs)); // the poll itself failed
    // Every wait, whether it ended on readiness, timeout or a failed poll, is added to waitedMs.
    waitedMs += KorvoTick() - start;
}

// Pumps once before any check, so a non-blocking call still advances the engine. The order of
// checks decides the result: failure outranks a 401, which outranks headers having arrived, so a
// transfer that failed after its headers still returns UF_FAIL. Blocking calls loop over wait and
// pump until one of these states holds; an abort ends the loop with UF_WOULD_BLOCK.
UFResult TransferContext::WaitForHeaders(bool block) {
    Pump(&position);
    for (;;) {
        if (failed)
            return UF_FAIL;
        if (needsAuthentication)
            return UF_HTTP_UNAUTHORIZED;
        if (headersKnown)
            return UF_OK;
        if (!block)
            return UF_PENDING;
        if (aborted)
            return UF_WOULD_BLOCK;
        WaitForActivity();
        Pump(&position);
    }
}

// Returns once the headers are known and the read position is either held in a block or at or past
// a known end. Until then it requests one block at the position and waits. A failure returns the
// stored error, or UF_FAIL when none was stored.
UFResult TransferContext::Connect() {
    for (;;) {
        Pump(&position); // until the first bytes are in: the caller hands them on before the rest
        if (aborted)
            return UF_WOULD_BLOCK;
        if (needsAuthentication)
            return UF_HTTP_UNAUTHORIZED;
        if (failed)
            return error != UF_OK ? error : UF_FAIL;
        if (headersKnown) {
            if ((sizeKnown && position >= totalSize) || HeldAt(position))
                return UF_OK;
            // One block's worth is enough, since Connect only waits for the data at the position.
            EnsureRequested(position, blockSize);
            Pump(&position); // the request just made goes out before the wait
            // When this pump already satisfied or failed the transfer, the loop goes back to
            // report it without a wait.
            if ((sizeKnown && position >= totalSize) || HeldAt(position) || failed)
                continue;
        }
        WaitForActivity();
    }
}

UFResult TransferContext::Read(void* buffer, uint32_t* length, bool block) {
    uint32_t want = *length;
    *length = 0;
    // A zero-length read may pass a null buffer.
    if (want != 0 && !buffer)
        return UF_INVALID_PARAM;
    UFResult r = WaitForHeaders(block);
    if (r != UF_OK)
        return r;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    uint32_t copied = 0;
    while (copied < want) {
        if (sizeKnown && position >= totalSize)
            break;
        Block* b = FindBlock(position);
        if (b) {
            // Bytes this block holds from the position, then capped by what is still wanted and by
            // a known size. Example: a block starting at 65536 with 1000 bytes filled and the
            // position at 66000 gives 536.
            uint64_t n = b->start + b->filled - position;
            n = std::min<uint64_t>(n, want - copied);
            if (sizeKnown)
                n = std::min(n, totalSize - position);
            std::memcpy(out + copied, b->data + (position - b->start), static_cast<size_t>(n));
            copied += static_cast<uint32_t>(n);
            position += n;
            cached = b;
            ReleaseConsumedRequests();
            continue;
        }
        // Asks for everything still wanted from the position. A non-blocking read then returns
        // what it copied, possibly 0 bytes with UF_OK.
        EnsureRequested(position, want - copied);
        if (!block)
            break;
        // Bytes already copied are reported with UF_WOULD_BLOCK, so the caller keeps them.
        if (aborted) {
            *length = copied;
            return UF_WOULD_BLOCK;
        }
        // With bytes copied, the call returns UF_OK. The failure then surfaces on the next call,
        // through WaitForHeaders.
        if (failed || needsAuthentication) {
            if (copied)
                break;
            return failed ? UF_FAIL : UF_HTTP_UNAUTHORIZED;
        }
        Pump();
        // Waits only when the pump brought nothing for the position, so data already arrived is
        // copied without a poll.
        if (!HeldAt(position) && !failed && !needsAuthentication) {
            WaitForActivity();
            Pump();
        }
    }
    *length = copied;
    // End of file only when nothing was copied. A read that reaches the end with some bytes
    // returns UF_OK, and the next read returns UF_END_OF_FILE.
    if (copied == 0 && sizeKnown && position >= totalSize)
        return UF_END_OF_FILE;
    Pump();
    return UF_OK;
}

// Targets below zero clamp to 0. Example: position 100 and SEEK_BACKWARD 250 give 0;
// SEEK_BACK_FROM_END 200 with totalSize 1000 gives 800. In sequential mode only targets at or
// ahead of the position are accepted.
UFResult TransferContext::Seek(int32_t origin, uint64_t distance, bool block) {
    UFResult r = WaitForHeaders(block);
    if (r != UF_OK)
        return r;
    uint64_t next = 0;
    switch (origin) {
    case SEEK_FORWARD:
        next = SaturatingAdd(position, distance);
        break;
    case SEEK_BACKWARD:
        if (sequential)
            return UF_NOT_SUPPORTED;
        next = distance > position ? 0 : position - distance;
        break;
    case SEEK_FROM_START:
        if (sequential && distance < position)
            return UF_NOT_SUPPORTED;
        next = distance;
        break;
    case SEEK_BACK_FROM_END:
        if (sequential)
            return UF_NOT_SUPPORTED;
        next = distance > totalSize ? 0 : totalSize - distance;
        break;
    default:
        return UF_FAIL;
    }
    // The new position invalidates the cached block. Outside sequential mode, the automatic
    // read-ahead state is reset and its requests are dropped, so prefetching restarts from the new
    // position.
    position = next;
    cached = nullptr;
    ReleaseConsumedRequests();
    if (!sequential) {
        autoOutstanding = false;
        lastAutoEnd = 0;
        DropAutomaticRequests();
    }
    // Example: size 1000 and a forward seek to 1500 leave the position at 1000, where AtEnd
    // reports true.
    if (sizeKnown && position > totalSize)
        position = totalSize;
    Pump();
    return UF_OK;
}

UFResult TransferContext::AtEnd(bool* atEnd, bool block) {
    *atEnd = false;
    UFResult r = WaitForHeaders(block);
    if (r != UF_OK)
        return r;
    *atEnd = sizeKnown && position >= totalSize;
    return UF_OK;
}

UFResult TransferContext::Size(uint64_t* total, bool* known, bool block) {
    UFResult r = WaitForHeaders(block);
    if (r != UF_OK)
        return r;
    *total = totalSize;
    *known = sizeKnown;
    return UF_OK;
}

// Blocking: waits for the first response, but a failed transfer still reports the flag with UF_OK.
// Non-blocking: pumps once and reports the flag as it stands, even before the first response.
UFResult TransferContext::Sequential(bool* out, bool block) {
    if (block) {
        UFResult r = WaitForHeaders(true);
        if (r != UF_OK && r != UF_FAIL)
            return r;
    } else {
        Pump();
    }
    *out = sequential;
    return UF_OK;
}

UFResult TransferContext::RequestRange(uint64_t offset, uint64_t length) {
    if (!headersKnown)
        return UF_PENDING;
    if (sequential)
        return UF_NOT_SUPPORTED;
    // Checked before the clipping, so even a range that clips to nothing returns UF_NO_SPACE when
    // no record is free.
    if (!freeRequests)
        return UF_NO_SPACE;
    // Example: totalSize 1000, offset 900 and length 500 queue 100 bytes; offset 1000 queues
    // nothing and returns UF_OK.
    if (offset >= totalSize)
        length = 0;
    else
        length = std::min(length, totalSize - offset);
    if (length == 0)
        return UF_OK;
    AddRequest(offset, length, false);
    Pump();
    return UF_OK;
}

UFResult TransferContext::FindMissingRange(uint64_t* offset, uint64_t* length) {
    uint64_t o = *offset;
    uint64_t end = SaturatingAdd(o, *length);
    // Skips the run of held bytes starting at the offset, block by block.
    while (o < end) {
        Block* b = FindBlock(o);
        if (!b)
            break;
        o = b->start + b->filled;
    }
    // The whole range is held, so the result is an empty range at its end.
    if (o >= end) {
        *offset = end;
        *length = 0;
        return UF_OK;
    }
    uint64_t e = end;
    // Cuts at the nearest later block that holds data; blocks with nothing filled are ignored.
    // Example: held [0,100) and [300,400), query [0,1000) gives offset 100 and length 200.
    for (Block* b = filled; b; b = b->next)
        if (b->filled != 0 && b->start > o && b->start < e)
            e = b->start;
    *offset = o;
    *length = e - o;
    return UF_OK;
}

UFResult TransferContext::CancelRequests() {
    // In sequential mode nothing is dropped.
    if (sequential)
        return UF_OK;
    DropAllRequests();
    // After the request records are dropped, each slot gives back its block and its connection is
    // cleared, so no slot keeps a block for a dropped request.
    for (uint32_t i = 0; i < options.connections; ++i) {
        ReleaseSlotBlock(slots[i]);
        slots[i].connection->Clear();
    }
    return UF_OK;
}

namespace {

// Copies the terminator as well, so capacity must exceed the length. Example: "abc" needs 4;
// capacity 3 returns UF_FAIL.
UFResult CopyOut(const char* value, char* text, size_t capacity) {
    size_t n = std::strlen(value);
    if (!text || n >= capacity)
        return UF_FAIL;
    std::memcpy(text, value, n + 1);
    return UF_OK;
}

} // namespace

UFResult TransferContext::ServerName(char* text, size_t capacity) const {
    // Reports the first connection only.
    return CopyOut(slots[0].connection->Server(), text, capacity);
}

UFResult TransferContext::ForwardedUrl(char* text, size_t capacity) const {
    return CopyOut(slots[0].connection->Url(), text, capacity);
}

UFResult TransferContext::Validator(char* text, size_t capacity, bool block) {
    UFResult r = WaitForHeaders(block);
    if (r != UF_OK)
        return r;
    // Without a validator the text is empty. The terminator needs one byte beyond n.
    const size_t n = validatorKind == kNoValidator ? 0 : validatorLength;
    if (!text || n >= capacity)
        return UF_FAIL;
    std::memcpy(text, validator, n);
    text[n] = '\0';
    return UF_OK;
}

// ---- settings ----

// The proxy settings from the options, else from the environment, copied into the pool.
bool TransferContext::SetProxy(PoolAllocator& pool, const TransferOptions& opts) {
    // The lower-case name wins. The upper-case one is read only when the lower one is unset or
    // empty, and an empty value counts as unset.
    auto env = [](const char* lower, const char* upper) -> const char* {
        const char* v = std::getenv(lower);
        if ((v == nullptr || *v == '\0') && upper != nullptr)
            v = std::getenv(upper);
        return v != nullptr && *v != '\0' ? v : nullptr;
    };
    const char* http = nullptr;
    const char* https = nullptr;
    if (opts.proxy) {
        // An empty opts.proxy lands here too. The copy below then leaves the fields as they were
        // rather than taking the environment's proxy.
        http = https = opts.proxy;
    } else {
        // Only the lower-case http_proxy: HTTP_PROXY can come from a request header in CGI.
        const char* all = env("all_proxy", "ALL_PROXY");
        http = env("http_proxy", nullptr);
        https = env("https_proxy", "HTTPS_PROXY");
        // A scheme's own variable takes precedence over all_proxy.
        http = http ? http : all;
        https = https ? https : all;
    }
    const char* noProxy = opts.noProxy ? opts.noProxy : env("no_proxy", "NO_PROXY");
    // Null or empty text succeeds and leaves the view untouched. Text over 4096 characters, or a
    // full pool, fails the whole setup. The terminator is copied as well, and the view points into
    // the pool, not into the environment.
    auto copy = [&pool](const char* text, std::string_view* out) {
        if (!text || !*text)
            return true;
        const size_t n = std::strlen(text);
        if (n > 4096)
            return false;
        char* c = static_cast<char*>(pool.Allocate(n + 1));
        if (!c)
            return false;
        std::memcpy(c, text, n + 1);
        *out = std::string_view(c, n);
        return true;
    };
    // Stops at the first failing copy.
    return copy(http, &proxy.http) && copy(https, &proxy.https) && copy(noProxy, &proxy.noProxy);
}

// Failures that no other form of request could mend: certificates, TLS, refused redirects and
// proxies.
bool TransferContext::FinalError(UFResult code) {
    return code == UF_TLS_VERIFY_FAILED || code == UF_TLS_FAILED || code == UF_INSECURE_REDIRECT ||
           code == UF_PROXY_AUTH_REQUIRED || code == UF_PROXY_FAILED;
}

} // namespace kvhttp
