/*
 * Wraps the file-URL layer for local paths: each path is turned into a file URL before it is
 * opened, checked or measured. UrlFile holds one handle and the path it was opened with, and Open
 * closes any earlier handle first, so one object can be reused. Its read and write helpers loop
 * over partial transfers until all bytes have moved or the layer stops. UrlFileIdentity and
 * UrlFileSize answer questions about a path without opening it.
 */
#include "engine/UrlFile.h"

#include <sys/stat.h>

// Two spellings or hard links of the same regular file give the same "device:inode" id; stat
// follows symbolic links, and anything but a regular file fails.
bool UrlFileIdentity(const std::u16string& path, std::string* id) {
    std::string native;
    struct stat st {};
    if (!kvpm::FileUrlToNativePath(kvpm::PathToFileUrl(path), native) ||
        ::stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    *id = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
          std::to_string(static_cast<unsigned long long>(st.st_ino));
    return true;
}

bool UrlFile::Open(std::u16string_view path, uint32_t flags, bool followLinks) {
    Close();
    if (!followLinks) {
        flags |= kvpm::kFileUrlNoFollow;
    }
    const std::u16string url = kvpm::PathToFileUrl(path);
    handle_ = kvpm::FileUrlOpen(url.c_str(), flags, &kvpm::HeapMemoryPool::Instance());
    if (handle_ != nullptr) {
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
        // A zero-byte write counts as a failure, so a layer that stops making progress cannot loop
        // for ever.
        if (kvpm::FileUrlWrite(handle_, p, &n) != 0 || n == 0) {
            return false;
        }
        p += n;
        length -= n;
    }
    return true;
}

size_t UrlFile::ReadSome(void* data, size_t length) {
    auto* p = static_cast<uint8_t*>(data);
    size_t total = 0;
    while (total < length) {
        size_t n = length - total;
        // An error and end of file both stop the loop, so a short count does not say which one
        // happened.
        if (kvpm::FileUrlRead(handle_, p + total, &n) != 0 || n == 0) {
            break;
        }
        total += n;
    }
    return total;
}

bool UrlFile::ReadAll(void* data, size_t length) {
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
