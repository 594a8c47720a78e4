#include "os/File.h"

#include "os/PathUtils.h"

#include <cerrno>
#include <climits>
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

} // namespace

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
    int fd;
    do {
        fd = open(native.c_str(), kModeFlags[mode] | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return kSystemRefused;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return kSystemRefused;
    }
    if ((mode == kWriteAppend || mode == kReadWriteAppend) && lseek(fd, 0, SEEK_END) < 0) {
        close(fd);
        return kSystemRefused;
    }
    fd_ = fd;
    return kOk;
}

int File::Close() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    return 0;
}

size_t File::Read(void* buffer, size_t n) {
    if (!IsOpen() || buffer == nullptr) {
        return 0;
    }
    size_t done = 0;
    while (done < n) {
        size_t chunk = n - done < kMaxChunk ? n - done : kMaxChunk;
        ssize_t got = read(fd_, static_cast<char*>(buffer) + done, chunk);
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
