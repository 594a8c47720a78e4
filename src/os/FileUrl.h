// File-URL helpers: local files addressed by "file:" URLs, with an explicit position kept by the
// helpers. The URI file layer builds its local files on these.
//
// URL-to-path conversion: "file:" (scheme letters in any case), then optionally "//", then
// optionally "localhost" (any case), then the path, which must begin with '/'; a run of leading
// slashes collapses to one, so both "file:///home/a" and "file:////home/a" name "/home/a".
// "%XX" escapes (two hex digits) are decoded to bytes; a '%' not followed by two hex digits stays
// as it is. The decoded bytes must be valid UTF-8 and contain no NUL. Anything else (another
// scheme, another host, a relative path, more than 2048 UTF-16 units in the result) fails.
//
// Result codes of the helpers that return int: 0 success, 1 system failure, 2 missing argument,
// 3 nothing transferred (read at end of file, or a zero length).
//
// A FileUrlHandle is used by one thread at a time; distinct handles are independent.
#pragma once

#include "os/MemoryPool.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvpm {

// Open flags (combine with |).
enum : uint32_t {
    kFileUrlExclusive = 0x04, // with kFileUrlCreate: fail when the file already exists
    kFileUrlWrite = 0x08,     // write access
    kFileUrlRead = 0x10,      // read access
    kFileUrlCreate = 0x40,    // create the file when it is missing (else it must exist)
    kFileUrlSparse = 0x80, // mark the file sparse (nothing to do here: unwritten ranges are holes)
    // Never through a symbolic link (the last component), and only a file this user or root owns:
    // for the files a download writes, where a link or a file planted under the name must not
    // redirect the writes.
    kFileUrlNoFollow = 0x100,
};

// Seek origins; the distance is an unsigned magnitude.
enum : int32_t {
    kFileUrlSeekForward = 0,     // position + distance
    kFileUrlSeekBackward = 1,    // position - distance, 0 when the distance is larger
    kFileUrlSeekFromStart = 2,   // distance
    kFileUrlSeekBackFromEnd = 3, // size - distance, 0 when the distance is larger
};

// The longest local path (in UTF-16 units, terminator excluded) a URL may convert to.
constexpr size_t kFileUrlMaxPathUnits = 2047;

// Opaque handle record, allocated from the pool given to FileUrlOpen.
struct FileUrlHandle;

// Filled by FileUrlStat.
struct FileUrlStatus {
    uint32_t sizeHigh;  // size in bytes, high 32 bits
    uint32_t sizeLow;   // size in bytes, low 32 bits
    int32_t ageSeconds; // now minus last access, in seconds (clamped to the int32_t range)
};

// Converts a file URL to its local path. False (and `path` empty) when it is not a file URL or
// the result is not acceptable (see above).
bool FileUrlToPath(std::u16string_view url, std::u16string& path);
// The same, giving the UTF-8 byte path the file system takes.
bool FileUrlToNativePath(std::u16string_view url, std::string& path);

// "file:///" followed by `absolutePath` as it is (no escaping), so "/home/a" becomes
// "file:////home/a". The conversion above turns it back into the same path as long as the path
// holds no '%' followed by two hex digits.
std::u16string PathToFileUrl(std::u16string_view absolutePath);

// Opens the file named by `url` (NUL-terminated) with `flags`. The handle record and a copy of the
// URL are allocated from `pool`, which must outlive the handle. Returns null on any failure:
// missing URL or pool, a URL that does not convert, pool exhaustion, a directory, or a refusal by
// the system. The position starts at 0.
FileUrlHandle* FileUrlOpen(const char16_t* url, uint32_t flags, IMemoryPool* pool);

// Closes the file and gives the URL copy and the record back to their pool. Null is ignored.
void FileUrlClose(FileUrlHandle* handle);

// Moves the position (origins above). 0 on success, 1 when the system refuses the new position
// (a result beyond the largest file offset, or the size cannot be read), 2 for a missing handle.
// An unknown origin changes nothing and returns 0.
int FileUrlSeek(FileUrlHandle* handle, uint64_t distance, int32_t origin);

// Stores the current position in `position`. 0, or 1 when an argument is missing.
int FileUrlTell(const FileUrlHandle* handle, uint64_t* position);

// Reads up to *length bytes at the position into `buffer`. 0 with *length set to the bytes read
// and the position advanced by them; 3 with *length 0 when nothing was read (end of file or a
// zero length); 1 on a system failure (*length 0); 2 when an argument is missing.
int FileUrlRead(FileUrlHandle* handle, void* buffer, size_t* length);

// Writes *length bytes from `buffer` at the position; results as FileUrlRead (a partial write
// that then fails reports 0 with the bytes that did land).
int FileUrlWrite(FileUrlHandle* handle, const void* buffer, size_t* length);

// Writes all `length` bytes from `buffer` at `offset`, leaving the handle's position alone: unlike
// the calls above, several threads may write through one open handle at once (the system's
// positioned write). 0 when every byte landed, 1 on a system failure, 2 when an argument is
// missing.
int FileUrlWriteAt(const FileUrlHandle* handle, uint64_t offset, const void* buffer, size_t length);

// Size and access age of the file (or directory) named by `url`. 0, or 1 on any failure.
int FileUrlStat(const char16_t* url, FileUrlStatus* status);

// Deletes the file named by `url` (not a directory). 0 when deleted, else 1.
int FileUrlDelete(const char16_t* url);

// Moves (renames) `from` to `to`. Like the original platform's move, an existing destination is
// not replaced: the move then fails. 0 when moved, else 1.
int FileUrlMove(const char16_t* from, const char16_t* to);

// Flushes the file's data to the storage device. 0 on success, else 1 (also for a null handle).
int FileUrlFlush(FileUrlHandle* handle);

// Starts writing the bytes [offset, offset + length) of the file to the storage device without
// waiting for them, so that a later flush finds little left to write. Only a hint: 0 when
// started, 1 otherwise (also for a null handle); nothing changes in the file. Safe beside
// FileUrlWriteAt on the same handle.
int FileUrlStartWriteback(const FileUrlHandle* handle, uint64_t offset, uint64_t length);

} // namespace kvpm
