// UriFileMemory: an IUriFile over a transfer stream (HTTP, "nolo://", or a plain local path) whose
// blocks live in memory inside this object.
//
// Memory: the object embeds a 5 MiB region. Open lays a pool over it, and the stream with its
// connections and block buffers is allocated from that pool, so after Open returns nothing is
// taken from the general heap (the narrow copies of the open strings exist only during Open).
//
// Open runs the connect-and-authenticate loop: a 401 is answered once through the credentials
// callback (the stream is re-created with "user:password@" in its URL); a second 401 ends the open
// with UF_HTTP_UNAUTHORIZED.
//
// Info: UF_INFO_SEEKABLE (1 unless the transfer runs sequentially), UF_INFO_TOTAL_SIZE (waits for
// the response; UF_FAIL while the size is not known), UF_INFO_FETCHED_BYTES and UF_INFO_RATE (0);
// the string UF_INFO_VALIDATOR (waits for the response; UF_NOT_FOUND when it carried none).
// Everything else, strings, blobs and the fetch mode: UF_NOT_SUPPORTED. `params.ifRange` is sent
// as "If-Range:" with ranged requests (see TransferOptions::ifRange).
//
// Locks: opLock_ is held for the whole of each operation, including blocking reads. streamLock_
// guards the stream pointer while a stream is created or closed, always taken after opLock_ there.
// Abort and ClearAbort take only streamLock_, so they reach a read that waits under opLock_.
#pragma once

#include "http/PoolAllocator.h"
#include "http/TransferOptions.h"
#include "os/KorvoMutex.h"
#include "urifile/IUriFile.h"
#include "urifile/UriFileParams.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kvhttp {
class TransferStream;
}

class UriFileMemory : public IUriFile {
public:
    // Size of the embedded region the stream is allocated from.
    static constexpr size_t kRegionBytes = 5242880;
    // Longest URL the stream keeps (its connection holds 4096 bytes with the terminator).
    static constexpr size_t kMaxUrlBytes = 4095;

    UriFileMemory();
    ~UriFileMemory() override;
    UriFileMemory(const UriFileMemory&) = delete;
    UriFileMemory& operator=(const UriFileMemory&) = delete;

    // Closes any earlier stream and opens `params.uri`. `callback` (may be null) is asked for
    // credentials on a 401; `context` is passed to it unchanged. Results: UF_OK (state
    // UF_STATE_TRANSFERRING, position 0); UF_INVALID_PARAM for a null URI, text that is not valid
    // UTF-16, a URL longer than kMaxUrlBytes, or unusable credentials; UF_NO_SPACE when memory
    // runs out; UF_FAIL when the stream cannot be created or credentials are needed and not given;
    // UF_HTTP_UNAUTHORIZED on a second 401; the transfer's error code when it fails.
    UFResult Open(const UriFileParams& params, CredentialsCallback callback, void* context);
    void Close();
    // Why the transfer failed, for people (a TLS failure names the host and the reason); kept
    // after a failed Open. Empty when the code says it all.
    const char* ErrorText() const { return errorText_; }

    UFResult GetState(int32_t* state) override;
    UFResult GetServerName(std::u16string* name) override;
    UFResult GetForwardedUri(std::u16string* uri) override;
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
    // Capacity of the narrow buffers the stream's server name and URL are copied into.
    static constexpr size_t kTextBytes = 2048;

    UFResult ConnectAndAuthenticate();
    UFResult AddCredentials(const std::string& user, const std::string& password);
    bool CreateStream(); // from url_ and options_, under streamLock_
    void CloseStream();  // under streamLock_
    UFResult WidenStreamText(bool server, std::u16string* out);
    void SetState(int32_t state) { state_ = state; }

    KorvoOS::CKorvoMutex opLock_;
    KorvoOS::CKorvoMutex streamLock_;
    kvhttp::TransferStream* stream_ = nullptr; // in pool_, null while closed
    kvhttp::PoolAllocator pool_;               // laid over region_ at each open
    kvhttp::TransferOptions options_;          // string fields point at Open's copies, then null
    CredentialsCallback callback_ = nullptr;   // asked on a 401 (opLock_)
    void* context_ = nullptr;                  // the callback's context, passed unchanged
    std::atomic<int32_t> state_{UF_STATE_IDLE};
    std::atomic<bool> aborted_{false}; // set by Abort, cleared only by ClearAbort
    char url_[kMaxUrlBytes + 1] = {};  // the URL the stream was (re)created with
    char errorText_[256] = {};         // the failed transfer's explanation
    uint32_t failureCause_ = 0;        // why the failed open's connections failed (UF_CAUSE_...)
    alignas(16) unsigned char region_[kRegionBytes];
};
