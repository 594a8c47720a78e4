/*
 * Wraps POSIX descriptors for the rest of the program. OpenRegularFile is the common opener and
 * refuses anything but a regular file. ReadWholeFile loads a bounded file into a string,
 * ReplaceFile swaps in new contents through a synced temporary and a rename, and
 * CreateParentDirectories builds the directory chain. File holds one descriptor in fd_, opened
 * with flags picked from kModeFlags by mode; its reads and writes loop in pieces of at most
 * kMaxChunk, retrying on EINTR. Each File call checks IsOpen first, so a closed object returns 0
 * or kInvalid.
 */
#include "os/File.h"

#include "os/PathUtils.h"
#include "os/TrustedFile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvpm {
namespace {

// open(2) flags of each mode, in mode order.
constexpr int kModeFlags[8] = {
    O_RDONLY,                     // 0
    O_WRONLY | O_CREAT | O_TRUNC, // 1
    O_WRONLY | O_CREAT | O_EXCL,  // 2
    O_RDWR | O_CREAT | O_TRUNC,   // 3
    O_RDWR | O_CREAT,             // 4
    O_RDWR | O_CREAT | O_EXCL,    // 5
    O_WRONLY | O_CREAT,           // 6
    O_RDWR | O_CREAT,             // 7
};

constexpr size_t kMaxChunk = size_t{1} << 30; // largest single read(2)/write(2)

// Loops because write(2) may take fewer bytes than asked; 3 GiB of data needs at least three 1 GiB
// calls. A call that writes nothing counts as failure so the loop cannot spin forever.
bool WriteAll(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        size_t chunk = data.size() - done < kMaxChunk ? data.size() - done : kMaxChunk;
        ssize_t put = write(fd, data.data() + done, chunk);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

// The directory part of `path` ("." when there is none), for fsync after a rename.
std::string DirectoryOf(const std::string& path) {
    // "a/b/c" gives "a/b", "/c" gives "/" (the slash is at 0) and "c" gives ".".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

int OpenRegularFile(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        // Non-blocking, so that a FIFO or a device cannot stall the open itself.
        fd = open(path, flags | O_CLOEXEC | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    // A non-regular file and a failed fstat both report EINVAL; errno is set after close(),
    // because close may change it.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    // Clears O_NONBLOCK again so later reads and writes block as usual; a failed fcntl keeps its
    // own errno.
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

ReadWholeResult ReadWholeFile(std::string_view path, size_t maxBytes, std::string& out,
                              bool trusted, std::string* problem) {
    // out is cleared first, so it is empty on every failure; the text is moved into it only on
    // success.
    out.clear();
    std::string native(path);
    // An embedded NUL would cut the path short at c_str() and name another file, so such paths are
    // refused.
    if (native.empty() || native.find('\0') != std::string::npos) {
        return ReadWholeResult::kCannotRead;
    }
    int fd = trusted ? OpenTrustedFileAt(AT_FDCWD, native.c_str(), O_RDONLY, 0, problem)
                     : OpenRegularFile(native.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        // A file refused for its owner, its mode or being a link is a different matter from one
        // that cannot be read.
        return trusted && (errno == EPERM || errno == ELOOP) ? ReadWholeResult::kUntrusted
                                                             : ReadWholeResult::kCannotRead;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return ReadWholeResult::kCannotRead;
    }
    // With maxBytes 100, a 150-byte file returns kTooLong before a single read.
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        close(fd);
        return ReadWholeResult::kTooLong;
    }
    // Read to the end even if the file grew meanwhile, but never past the limit.
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            close(fd);
            return ReadWholeResult::kCannotRead;
        }
        if (got == 0) {
            break;
        }
        // A file that grew after fstat is still bounded: with maxBytes 100, 80 bytes held and 30
        // more read, 110 exceeds the limit and the whole read fails rather than truncating.
        if (text.size() + static_cast<size_t>(got) > maxBytes) {
            close(fd);
            return ReadWholeResult::kTooLong;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    out = std::move(text);
    return ReadWholeResult::kOk;
}

bool ReplaceFile(std::string_view path, std::string_view data) {
    std::string target(path);
    // A trailing '/' would put the temporary inside a directory named like the target, so it is
    // refused with empty and NUL-containing paths.
    if (target.empty() || target.back() == '/' || target.find('\0') != std::string::npos) {
        return false;
    }
    // A unique name beside the target: savers of one file never share a temporary.
    static std::atomic<uint32_t> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char suffix[48];
        // O_EXCL makes a name clash fail with EEXIST, which alone moves on to the next name; any
        // other error ends the save at once.
        std::snprintf(suffix, sizeof suffix, ".%u.%u.%lx.tmp", static_cast<unsigned>(getpid()),
                      counter.fetch_add(1),
                      static_cast<unsigned long>(clock()) ^ static_cast<unsigned long>(attempt));
        temp = target + suffix;
        do {
            fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST) {
            return false;
        }
    }
    // All 100 names were taken.
    if (fd < 0) {
        return false;
    }
    // close runs even after a failed write or fsync, so the descriptor is never leaked; ok stays
    // true only if all three succeeded.
    bool ok = WriteAll(fd, data) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    // The rename swaps names in one step, so readers see the old file or the whole new one; on
    // failure the temporary is unlinked and the target is untouched.
    if (!ok || rename(temp.c_str(), target.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    // The rename itself must reach the disk before the new content counts as saved.
    int dir = open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened or synced does not change the result, since the rename has
    // already happened.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

bool CreateParentDirectories(std::string_view path) {
    std::string native(path);
    size_t slash = native.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return true;
    }
    std::string dir = native.substr(0, slash);
    // For dir "a/b", the first pass finds the slash at 1 and makes "a"; the second finds none,
    // makes "a/b" and stops. Starting at 1 skips a root slash, so "/x/y" makes "/x" then "/x/y",
    // never an empty name.
    for (size_t pos = 1;; ++pos) {
        pos = dir.find('/', pos);
        std::string prefix = dir.substr(0, pos);
        // EEXIST is accepted for any existing entry, so the final stat confirms the parent is
        // really a directory.
        if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
            return false;
        }
        if (pos == std::string::npos) {
            break;
        }
    }
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

File::~File() {
    Close();
}

int File::Open(std::u16string_view path, uint32_t mode) {
    if (IsOpen()) {
        return kAlreadyOpen;
    }
    if (mode > 7) {
        return kBadMode;
    }
    std::string native;
    if (!ToNativePath(path, native)) {
        return kSystemRefused;
    }
    return Open(std::string_view(native), mode);
}

int File::Open(std::string_view utf8Path, uint32_t mode) {
    if (IsOpen()) {
        return kAlreadyOpen;
    }
    if (mode > 7) {
        return kBadMode;
    }
    std::string native(utf8Path);
    if (native.empty() || native.find('\0') != std::string::npos) {
        return kSystemRefused;
    }
    // kModeFlags is indexed only after the mode check above; new files get 0666, reduced by the
    // umask.
    int fd = OpenRegularFile(native.c_str(), kModeFlags[mode], 0666);
    if (fd < 0) {
        return kSystemRefused;
    }
    // The append modes carry no O_APPEND: the position is set to the end once here, and a later
    // Seek lets writes land anywhere.
    if ((mode == kWriteAppend || mode == kReadWriteAppend) && lseek(fd, 0, SEEK_END) < 0) {
        close(fd);
        return kSystemRefused;
    }
    // fd_ is set only after every step succeeded, so a failed Open leaves the object closed.
    fd_ = fd;
    return kOk;
}

int File::Close() {
    // A second call is harmless because fd_ is already -1; close's own result is not reported.
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    return 0;
}

// Reads up to n bytes in calls of at most kMaxChunk, through `readSome(dest, count, done)`;
// stops at the end of the file or at an error, retrying interrupted calls.
template <typename ReadSome> size_t ReadFully(void* buffer, size_t n, ReadSome readSome) {
    size_t done = 0;
    while (done < n) {
        const size_t chunk = n - done < kMaxChunk ? n - done : kMaxChunk;
        // done lets a positioned reader find where the next piece starts; 0 (end of file) or a
        // non-EINTR error ends the loop with the bytes so far.
        const ssize_t got = readSome(static_cast<char*>(buffer) + done, chunk, done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return done;
}

size_t File::Read(void* buffer, size_t n) {
    if (!IsOpen() || buffer == nullptr) {
        return 0;
    }
    // read(2) advances the file position itself, so this reader ignores done.
    return ReadFully(buffer, n,
                     [this](char* to, size_t count, size_t) { return read(fd_, to, count); });
}

size_t File::ReadAt(void* buffer, size_t n, uint64_t offset) {
    if (!IsOpen() || buffer == nullptr || offset > static_cast<uint64_t>(INT64_MAX)) {
        return 0;
    }
    return ReadFully(buffer, n, [this, offset](char* to, size_t count, size_t done) -> ssize_t {
        // From offset 100, after a 1 GiB piece the next pread starts at 100 + 2^30; an offset past
        // INT64_MAX ends the read as at end of file.
        const uint64_t at = offset + done;
        if (at > static_cast<uint64_t>(INT64_MAX)) {
            return 0;
        }
        return pread(fd_, to, count, static_cast<off_t>(at));
    });
}

size_t File::Write(const void* buffer, size_t n) {
    if (!IsOpen() || buffer == nullptr) {
        return 0;
    }
    size_t done = 0;
    while (done < n) {
        size_t chunk = n - done < kMaxChunk ? n - done : kMaxChunk;
        ssize_t put = write(fd_, static_cast<const char*>(buffer) + done, chunk);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            break;
        }
        done += static_cast<size_t>(put);
    }
    return done;
}

uint64_t File::Tell() const {
    if (!IsOpen()) {
        return kInvalid;
    }
    off_t pos = lseek(fd_, 0, SEEK_CUR);
    return pos < 0 ? kInvalid : static_cast<uint64_t>(pos);
}

uint64_t File::Seek(int64_t offset, int origin) {
    if (!IsOpen()) {
        return kInvalid;
    }
    int whence;
    switch (origin) {
    case kFromStart:
        whence = SEEK_SET;
        break;
    case kFromCurrent:
        whence = SEEK_CUR;
        break;
    case kFromEnd:
        whence = SEEK_END;
        break;
    default:
        return kInvalid;
    }
    // lseek refuses a negative result and leaves the position unchanged; its failure becomes
    // kInvalid.
    off_t pos = lseek(fd_, static_cast<off_t>(offset), whence);
    return pos < 0 ? kInvalid : static_cast<uint64_t>(pos);
}

uint64_t File::Size() const {
    if (!IsOpen()) {
        return kInvalid;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        return kInvalid;
    }
    return static_cast<uint64_t>(st.st_size);
}

} // namespace kvpm
