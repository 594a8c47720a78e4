/*
 * Maps file: URLs to local paths and serves a small handle interface over them. FileUrlOpen
 * converts the URL, opens a regular file, and keeps the descriptor, a copy of the URL and the
 * current position in a FileUrlHandle taken from the caller's pool. Reads and writes use pread and
 * pwrite at the stored position, which seeks and transfers update, so FileUrlTell makes no system
 * call. Stat, delete and move convert their URLs the same way and act on the path. Results are 0
 * for success, 1 for failure and, for handle calls, 2 for a missing handle or argument.
 */
#include "os/FileUrl.h"

#include "os/File.h"
#include "os/TextConvert.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvpm {

// Made by FileUrlOpen and released only by FileUrlClose, which returns both the record and the URL
// copy to the pool stored here.
struct FileUrlHandle {
    int fd;            // system descriptor, -1 while not open
    char16_t* url;     // NUL-terminated copy of the URL, from `pool`
    IMemoryPool* pool; // where this record and `url` came from
    uint64_t position; // current position, kept here (reads and writes are positioned)
};

namespace {

// Only text is lowered, and only A to Z, so prefix must be lowercase: "FILE:" matches "file:".
bool StartsWithIgnoreCase(std::u16string_view text, std::u16string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        char16_t a = text[i];
        if (a >= u'A' && a <= u'Z') {
            a = static_cast<char16_t>(a - u'A' + u'a');
        }
        if (a != prefix[i]) {
            return false;
        }
    }
    return true;
}

// Both path forms of a URL; false when it does not convert.
bool ConvertUrl(std::u16string_view url, std::u16string& widePath, std::string& nativePath) {
    widePath.clear();
    nativePath.clear();
    if (!StartsWithIgnoreCase(url, u"file:")) {
        return false;
    }
    std::u16string_view rest = url.substr(5);
    if (rest.substr(0, 2) == u"//") {
        rest.remove_prefix(2);
        if (StartsWithIgnoreCase(rest, u"localhost")) {
            rest.remove_prefix(9);
        }
    }
    if (rest.empty() || rest[0] != u'/') {
        return false; // a host other than localhost, or a relative path
    }
    // Repeated leading slashes collapse to one, so "////tmp" becomes "/tmp".
    while (rest.size() > 1 && rest[1] == u'/') {
        rest.remove_prefix(1);
    }
    std::string utf8;
    if (!Utf16ToUtf8(rest, utf8)) {
        return false;
    }
    std::string decoded;
    decoded.reserve(utf8.size());
    // Escapes are decoded byte by byte after the UTF-8 conversion: "a%20b" becomes "a b", while a
    // '%' not followed by two hex digits, as in "%z1", stays literal.
    for (size_t i = 0; i < utf8.size(); ++i) {
        if (utf8[i] == '%' && i + 2 < utf8.size() && kvpm::HexDigitValue(utf8[i + 1]) >= 0 &&
            kvpm::HexDigitValue(utf8[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(kvpm::HexDigitValue(utf8[i + 1]) * 16 +
                                                kvpm::HexDigitValue(utf8[i + 2])));
            i += 2;
        } else {
            decoded.push_back(utf8[i]);
        }
    }
    // The result must hold no NUL (as "%00" gives), be valid UTF-8 and fit in kFileUrlMaxPathUnits
    // UTF-16 units; widePath is cleared on refusal.
    if (decoded.find('\0') != std::string::npos || !Utf8ToUtf16(decoded, widePath) ||
        widePath.size() > kFileUrlMaxPathUnits) {
        widePath.clear();
        return false;
    }
    nativePath = std::move(decoded);
    return true;
}

bool NativeFromUrl(const char16_t* url, std::string& native) {
    if (url == nullptr) {
        return false;
    }
    std::u16string wide;
    return ConvertUrl(std::u16string_view(url, Utf16Length(url)), wide, native);
}

} // namespace

bool FileUrlToPath(std::u16string_view url, std::u16string& path) {
    std::string native;
    return ConvertUrl(url, path, native);
}

bool FileUrlToNativePath(std::u16string_view url, std::string& path) {
    std::u16string wide;
    return ConvertUrl(url, wide, path);
}

std::u16string PathToFileUrl(std::u16string_view absolutePath) {
    std::u16string url = u"file:///";
    url.append(absolutePath);
    return url;
}

FileUrlHandle* FileUrlOpen(const char16_t* url, uint32_t flags, IMemoryPool* pool) {
    if (url == nullptr || pool == nullptr) {
        return nullptr;
    }
    std::string native;
    if (!NativeFromUrl(url, native)) {
        return nullptr;
    }
    int access = O_RDONLY;
    // Write alone opens write-only, both flags read-write, anything else read-only;
    // kFileUrlExclusive counts only with kFileUrlCreate.
    if ((flags & kFileUrlRead) && (flags & kFileUrlWrite)) {
        access = O_RDWR;
    } else if (flags & kFileUrlWrite) {
        access = O_WRONLY;
    }
    int oflags = access | O_CLOEXEC;
    if (flags & kFileUrlCreate) {
        oflags |= O_CREAT;
        if (flags & kFileUrlExclusive) {
            oflags |= O_EXCL;
        }
    }
    if (flags & kFileUrlNoFollow) {
        oflags |= O_NOFOLLOW;
    }
    // kFileUrlSparse needs nothing: ranges never written stay holes.

    size_t urlUnits = Utf16Length(url) + 1;
    // Both allocations come before the open, so running out of memory returns before the file can
    // be created.
    auto* record = static_cast<FileUrlHandle*>(pool->Allocate(sizeof(FileUrlHandle)));
    if (record == nullptr) {
        return nullptr;
    }
    auto* copy = static_cast<char16_t*>(pool->Allocate(urlUnits * sizeof(char16_t)));
    if (copy == nullptr) {
        pool->Free(record);
        return nullptr;
    }
    std::memcpy(copy, url, urlUnits * sizeof(char16_t));

    int fd = OpenRegularFile(native.c_str(), oflags, 0666);
    struct stat st {};
    // With kFileUrlNoFollow, the file must also belong to the effective user or to root, or the
    // open fails.
    if (fd >= 0 && (flags & kFileUrlNoFollow) &&
        (fstat(fd, &st) != 0 || (st.st_uid != geteuid() && st.st_uid != 0))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        pool->Free(copy);
        pool->Free(record);
        return nullptr;
    }
    record->fd = fd;
    record->url = copy;
    record->pool = pool;
    record->position = 0;
    return record;
}

void FileUrlClose(FileUrlHandle* handle) {
    if (handle == nullptr) {
        return;
    }
    if (handle->fd >= 0) {
        close(handle->fd);
        handle->fd = -1;
    }
    // The pool is read first because the record itself goes back to it last.
    IMemoryPool* pool = handle->pool;
    pool->Free(handle->url);
    pool->Free(handle);
}

int FileUrlSeek(FileUrlHandle* handle, uint64_t distance, int32_t origin) {
    if (handle == nullptr || handle->fd < 0) {
        return 2;
    }
    uint64_t target = 0;
    switch (origin) {
    case kFileUrlSeekForward:
        // From position 10, any distance above INT64_MAX - 10 fails with 1.
        if (distance > static_cast<uint64_t>(INT64_MAX) - handle->position) {
            return 1;
        }
        target = handle->position + distance;
        break;
    case kFileUrlSeekBackward:
        // Clamps at the start: from 10, a distance of 4 gives 6 and a distance of 20 gives 0.
        target = distance > handle->position ? 0 : handle->position - distance;
        break;
    case kFileUrlSeekFromStart:
        target = distance;
        break;
    case kFileUrlSeekBackFromEnd: {
        struct stat st;
        if (fstat(handle->fd, &st) != 0) {
            return 1;
        }
        uint64_t size = static_cast<uint64_t>(st.st_size);
        // Size 100 and distance 30 give 70; a distance past the size clamps to 0.
        target = distance > size ? 0 : size - distance;
        break;
    }
    default:
        return 0;
    }
    // The stored position changes only after lseek succeeds, so a failed seek leaves both
    // positions as they were.
    if (target > static_cast<uint64_t>(INT64_MAX) ||
        lseek(handle->fd, static_cast<off_t>(target), SEEK_SET) < 0) {
        return 1;
    }
    handle->position = target;
    return 0;
}

int FileUrlTell(const FileUrlHandle* handle, uint64_t* position) {
    if (handle == nullptr || position == nullptr) {
        return 1;
    }
    *position = handle->position;
    return 0;
}

namespace {

// Reads or writes up to `wanted` bytes at `at`, in pieces of at most 1 GiB, retrying interrupted
// calls; stops at the end of the file (read), a write that takes nothing, or an error (`*failed`).
// Returns the bytes moved.
size_t TransferAt(int fd, char* buffer, size_t wanted, uint64_t at, bool write, bool* failed) {
    size_t done = 0;
    *failed = false;
    while (done < wanted) {
        const size_t chunk = std::min(wanted - done, size_t{1} << 30);
        // Each piece is placed at at + done, so the descriptor's own position is neither used nor
        // moved.
        const off_t where = static_cast<off_t>(at + done);
        const ssize_t n = write ? pwrite(fd, buffer + done, chunk, where)
                                : pread(fd, buffer + done, chunk, where);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            *failed = true;
            break;
        }
        if (n == 0) {
            break; // end of file (read), or nothing more accepted (write)
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

// Reads or writes up to *length bytes at the handle's position. The handle's position is the only
// file position in use (every transfer is positioned), so nothing else needs moving. Results as for
// FileUrlRead/Write.
int TransferAtPosition(FileUrlHandle* handle, char* buffer, size_t* length, bool write) {
    if (handle == nullptr || handle->fd < 0 || buffer == nullptr || length == nullptr) {
        return 2;
    }
    size_t wanted = *length;
    bool failed = false;
    const size_t done = TransferAt(handle->fd, buffer, wanted, handle->position, write, &failed);
    *length = 0;
    // No bytes moved gives 1 after an error and 3 at end of file or when a write takes nothing.
    // Asking for 100 bytes with 40 left reports 40 and advances the position by 40; the next call
    // returns 3.
    if (done == 0) {
        return failed ? 1 : 3;
    }
    handle->position += done;
    *length = done;
    return 0;
}

} // namespace

int FileUrlRead(FileUrlHandle* handle, void* buffer, size_t* length) {
    return TransferAtPosition(handle, static_cast<char*>(buffer), length, false);
}

int FileUrlWrite(FileUrlHandle* handle, const void* buffer, size_t* length) {
    // The buffer is only read from when writing.
    return TransferAtPosition(handle, const_cast<char*>(static_cast<const char*>(buffer)), length,
                              true);
}

int FileUrlWriteAt(const FileUrlHandle* handle, uint64_t offset, const void* buffer,
                   size_t length) {
    // Leaves the stored position alone; a zero length may come with a null buffer, and offset +
    // length must stay within INT64_MAX.
    if (handle == nullptr || handle->fd < 0 || (buffer == nullptr && length != 0) ||
        offset > static_cast<uint64_t>(INT64_MAX) - length) {
        return 2;
    }
    // The buffer is only read from.
    char* p = const_cast<char*>(static_cast<const char*>(buffer));
    bool failed = false;
    // Anything short of the whole length, including an error, gives 1.
    return TransferAt(handle->fd, p, length, offset, true, &failed) == length ? 0 : 1;
}

int FileUrlStat(const char16_t* url, FileUrlStatus* status) {
    std::string native;
    if (status == nullptr || !NativeFromUrl(url, native)) {
        return 1;
    }
    struct stat st;
    if (stat(native.c_str(), &st) != 0) {
        return 1;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // Now minus the last access time in seconds, clamped to the int32 range; an access time in the
    // future gives a negative age.
    int64_t age = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(st.st_atime);
    if (age > INT32_MAX) {
        age = INT32_MAX;
    } else if (age < INT32_MIN) {
        age = INT32_MIN;
    }
    // 5 GiB (0x140000000) gives sizeHigh 1 and sizeLow 0x40000000.
    status->sizeHigh = static_cast<uint32_t>(size >> 32);
    status->sizeLow = static_cast<uint32_t>(size);
    status->ageSeconds = static_cast<int32_t>(age);
    return 0;
}

int FileUrlDelete(const char16_t* url) {
    std::string native;
    if (!NativeFromUrl(url, native)) {
        return 1;
    }
    return unlink(native.c_str()) == 0 ? 0 : 1;
}

int FileUrlMove(const char16_t* from, const char16_t* to) {
    std::string source;
    std::string target;
    if (!NativeFromUrl(from, source) || !NativeFromUrl(to, target)) {
        return 1;
    }
    // RENAME_NOREPLACE makes the move fail when the target exists instead of replacing it.
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // Only a missing no-replace rename falls back; any other failure, such as an existing target,
    // returns 1.
    if (errno != EINVAL && errno != ENOSYS) {
        return 1;
    }
    // The file system cannot rename without replacing: link the new name (which fails when it
    // exists), then drop the old one. Files only.
    if (link(source.c_str(), target.c_str()) != 0) {
        return 1;
    }
    if (unlink(source.c_str()) != 0) {
        // If the old name cannot be dropped, the new link is removed again so the file keeps only
        // its source name.
        unlink(target.c_str());
        return 1;
    }
    return 0;
}

int FileUrlStartWriteback(const FileUrlHandle* handle, uint64_t offset, uint64_t length) {
    if (handle == nullptr || handle->fd < 0 || offset > INT64_MAX || length > INT64_MAX - offset) {
        return 1;
    }
    // Starts writeback of the range's dirty pages without waiting for it; a length of 0 means
    // through the end of the file.
    return sync_file_range(handle->fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                           SYNC_FILE_RANGE_WRITE) == 0
               ? 0
               : 1;
}

int FileUrlFlush(FileUrlHandle* handle) {
    if (handle == nullptr || handle->fd < 0) {
        return 1;
    }
    // fsync waits until the file's data and metadata reach the disk.
    return fsync(handle->fd) == 0 ? 0 : 1;
}

} // namespace kvpm
