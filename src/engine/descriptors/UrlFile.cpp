/*
 * Gives on-disk files a comparable identity string and wraps the file-URL handle calls used for
 * payload and ".ddr" files. UrlFileIdentity builds "dev:ino", optionally extended with ":b" birth
 * time and ":g" generation. SameFileIdentity compares a saved string with a current one, and
 * FileHasIdentity joins the two steps. UrlFile owns one handle and its path, which Open sets and
 * Close clears. Its write and read helpers loop until the whole length is moved.
 */
#include "engine/descriptors/UrlFile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

bool UrlFileIdentity(const std::u16string& path, std::string* id) {
    std::string native;
    if (!kvpm::FileUrlToNativePath(kvpm::PathToFileUrl(path), native)) {
        return false;
    }
    // Never through a link: the identity is that of the file standing under the name itself.
    const int fd =
        ::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        // Device and inode alone name a file only while it exists: a deleted file's inode is
        // soon given to a new one. The birth time and the inode's generation number (where the
        // file system keeps them) tell the new file from the old.
        *id = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
              std::to_string(static_cast<unsigned long long>(st.st_ino));
        struct statx sx {};
        // Both extensions are optional: if the file system reports no birth time, or the ioctl
        // fails, the id simply stays shorter, for example "2049:1234" instead of
        // "2049:1234:b17.5:g3".
        if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
            *id += ":b" + std::to_string(static_cast<long long>(sx.stx_btime.tv_sec)) + "." +
                   std::to_string(static_cast<unsigned long>(sx.stx_btime.tv_nsec));
        }
        unsigned int generation = 0; // the ioctl stores an int
        if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
            *id += ":g" + std::to_string(generation);
        }
    }
    ::close(fd);
    return ok;
}

bool SameFileIdentity(std::string_view saved, std::string_view current) {
    // An empty identity never matches anything, not even another empty one.
    if (saved.empty() || current.empty()) {
        return false;
    }
    if (saved == current) {
        return true;
    }
    // A descriptor saved before identities carried more than "dev:ino" is compared on those two.
    const size_t first = saved.find(':');
    // The prefix rule applies only to a saved id with exactly one ':'.
    if (first == std::string_view::npos || saved.find(':', first + 1) != std::string_view::npos) {
        return false;
    }
    // Requiring ':' right after the prefix keeps "2049:12" from matching "2049:1234:g3", while
    // "2049:1234" does match it.
    return current.size() > saved.size() && current.compare(0, saved.size(), saved) == 0 &&
           current[saved.size()] == ':';
}

bool FileHasIdentity(const std::u16string& path, std::string_view saved) {
    std::string current;
    return !saved.empty() && UrlFileIdentity(path, &current) && SameFileIdentity(saved, current);
}

bool UrlFile::Open(std::u16string_view path, uint32_t flags, bool followLinks) {
    // Closing first releases any handle this object already holds before it is reused.
    Close();
    if (!followLinks) {
        flags |= kvpm::kFileUrlNoFollow;
    }
    const std::u16string url = kvpm::PathToFileUrl(path);
    handle_ = kvpm::FileUrlOpen(url.c_str(), flags, &kvpm::HeapMemoryPool::Instance());
    if (handle_ != nullptr) {
        // The path is recorded only on success, so a failed Open leaves the object closed with an
        // empty path.
        path_.assign(path);
    }
    return handle_ != nullptr;
}

void UrlFile::Close() {
    kvpm::FileUrlClose(handle_);
    handle_ = nullptr;
    path_.clear();
}

bool UrlFile::SeekTo(uint64_t offset) {
    return kvpm::FileUrlSeek(handle_, offset, kvpm::kFileUrlSeekFromStart) == 0;
}

bool UrlFile::WriteAll(const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        size_t n = length;
        // A write that reports 0 bytes moved is treated as a failure, so the loop cannot spin
        // forever.
        if (kvpm::FileUrlWrite(handle_, p, &n) != 0 || n == 0) {
            return false;
        }
        p += n;
        length -= n;
    }
    return true;
}

bool UrlFile::WriteAt(uint64_t offset, const void* data, size_t length) const {
    return kvpm::FileUrlWriteAt(handle_, offset, data, length) == 0;
}

bool UrlFile::StartWriteback(uint64_t offset, uint64_t length) const {
    return kvpm::FileUrlStartWriteback(handle_, offset, length) == 0;
}

size_t UrlFile::ReadSome(void* data, size_t length) {
    auto* p = static_cast<uint8_t*>(data);
    size_t total = 0;
    while (total < length) {
        size_t n = length - total;
        // Stops at an error or at 0 bytes read, which is end of file, and returns the count read
        // so far.
        if (kvpm::FileUrlRead(handle_, p + total, &n) != 0 || n == 0) {
            break;
        }
        total += n;
    }
    return total;
}

bool UrlFile::ReadAll(void* data, size_t length) {
    // Succeeds only when the full length arrives; a short file yields false.
    return ReadSome(data, length) == length;
}

bool UrlFileSize(const std::u16string& path, uint64_t* size) {
    kvpm::FileUrlStatus st{};
    const std::u16string url = kvpm::PathToFileUrl(path);
    if (kvpm::FileUrlStat(url.c_str(), &st) != 0) {
        return false;
    }
    *size = (uint64_t{st.sizeHigh} << 32) | st.sizeLow;
    return true;
}
