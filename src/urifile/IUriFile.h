// IUriFile: a random-access byte source addressed by a URI whose bytes may still be arriving.
//
// Every operation returns a URI-file result code (http/UriFileResult.h); 0 is success. Offsets,
// lengths and sizes are unsigned 64-bit; a read length is an in/out 32-bit value (in: capacity of
// the buffer, out: bytes delivered). Wide strings are UTF-16 (std::u16string).
//
// The slot order of the virtual operations is part of the contract (kinds are made elsewhere and
// handed around as IUriFile*): the destructor first, then the operations in the order declared
// below. Do not reorder or insert.
//
// Threads: every kind guards its state with its own lock. Abort/ClearAbort may be called from
// another thread while a read waits; that is how a blocked read is ended.
#pragma once

#include "http/UriFileResult.h"
#include "urifile/UriFileInfo.h"

#include <cstdint>
#include <string>
#include <vector>

class IUriFile {
public:
    virtual ~IUriFile() = default;

    // 1. One of the UF_STATE_ values.
    virtual UFResult GetState(int32_t* state) = 0;
    // 2. The text of the response's "Server:" header. Base: UF_NOT_IMPLEMENTED.
    virtual UFResult GetServerName(std::u16string* name);
    // 3. The URL the transfer ended at after redirects. Base: UF_NOT_IMPLEMENTED.
    virtual UFResult GetForwardedUri(std::u16string* uri);
    // 4. Moves the position; `origin` is a SeekOrigin, `distance` an unsigned magnitude.
    virtual UFResult Seek(uint64_t distance, int32_t origin) = 0;
    // 5. The current position.
    virtual UFResult Tell(uint64_t* position) = 0;
    // 6. Reads at `offset`; on success the position becomes offset + bytes read. `block` true lets
    // the call wait for data; false returns at once with what is present (UF_PENDING when the
    // response has not arrived yet). UF_END_OF_FILE (length 0) at or past the end.
    virtual UFResult ReadAt(uint64_t offset, void* buffer, uint32_t* length, bool block) = 0;
    // 7. ReadAt at the current position.
    virtual UFResult Read(void* buffer, uint32_t* length, bool block) = 0;
    // 8. Marks the file aborted: waiting reads end, new reads return UF_WOULD_BLOCK.
    virtual UFResult Abort() = 0;
    // 9. Removes the abort mark.
    virtual UFResult ClearAbort() = 0;
    // 10. Asks for [offset, offset + length) to be fetched ahead of reading.
    virtual UFResult RequestRange(uint64_t offset, uint64_t length, int32_t reserved) = 0;
    // 11. Drops outstanding fetch requests.
    virtual UFResult CancelRequests() = 0;
    // 12. Narrows [*offset, *offset + *length) to its first sub-range that is not present yet;
    // *length 0 when all of it is present.
    virtual UFResult FindMissingRange(uint64_t* offset, uint64_t* length) = 0;
    // 13-18. Info values by key (UriFileInfoKey, 0 to 255, shared by the three families).
    virtual UFResult SetInfo(int32_t key, uint64_t value) = 0;
    virtual UFResult GetInfo(int32_t key, uint64_t* value) = 0;
    virtual UFResult SetInfoString(int32_t key, const std::u16string& value) = 0;
    virtual UFResult GetInfoString(int32_t key, std::u16string* value) = 0;
    virtual UFResult SetInfoBlob(int32_t key, const std::vector<uint8_t>& value) = 0;
    virtual UFResult GetInfoBlob(int32_t key, std::vector<uint8_t>* value) = 0;
    // 19. Mode 1 fetches the whole resource in the background; mode 0 only what is requested.
    virtual UFResult SetFetchMode(int32_t mode, int32_t kick) = 0;
    // 20.
    virtual UFResult GetFetchMode(int32_t* mode) = 0;
};
