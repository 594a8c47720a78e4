// A file opened through the file-URL helpers (as the payload and companion files of a download
// are), owned: closed when the object goes away. Not thread-safe: one user at a time.
#pragma once

#include "os/FileUrl.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The size of the local file at `path` (absolute), through the file-URL helpers. False when it
// cannot be read (missing, not a regular file, ...).
bool UrlFileSize(const std::u16string& path, uint64_t* size);

// The identity of the regular file at `path` (never through a link), which a rename keeps: it
// tells the payload that became an output from another file of that name and size. It is
// "dev:ino" followed by the birth time (":b<s>.<ns>") and the inode's generation (":g<n>") where
// the file system reports them, so a new file given a deleted file's inode number does not pass
// for it. False when `path` is not a regular file.
bool UrlFileIdentity(const std::u16string& path, std::string* id);

// Whether `current` (from UrlFileIdentity now) is the file a descriptor saved as `saved`. A saved
// "dev:ino" without the rest (an older descriptor) is compared on those two numbers only.
bool SameFileIdentity(std::string_view saved, std::string_view current);

// Whether the regular file at `path` is the one saved as `saved` (false when `saved` is empty).
bool FileHasIdentity(const std::u16string& path, std::string_view saved);

class UrlFile {
public:
    UrlFile() = default;
    UrlFile(const UrlFile&) = delete;
    UrlFile& operator=(const UrlFile&) = delete;
    ~UrlFile() { Close(); }

    // Opens the local `path` (absolute) with the file-URL `flags` (kvpm::kFileUrl...). False on
    // any failure; a file already open is closed first. A download's own files are never opened
    // through a symbolic link and must be this user's (kFileUrlNoFollow is added); only a source
    // the user names (the "File" plug-in's) may be reached through one, with `followLinks`.
    bool Open(std::u16string_view path, uint32_t flags, bool followLinks = false);
    void Close();
    bool IsOpen() const { return handle_ != nullptr; }
    const std::u16string& Path() const { return path_; }

    // Absolute positioning and whole transfers: true only when all `length` bytes moved.
    bool SeekTo(uint64_t offset);
    bool WriteAll(const void* data, size_t length);
    bool ReadAll(void* data, size_t length);
    // All `length` bytes at `offset`, the position untouched; several threads may write through
    // one open file at once (none may close it meanwhile).
    bool WriteAt(uint64_t offset, const void* data, size_t length) const;
    // Starts writing the bytes [offset, offset + length) to the device without waiting for them;
    // safe beside WriteAt.
    bool StartWriteback(uint64_t offset, uint64_t length) const;
    // Bytes read at the position (fewer at the end of the file); 0 on failure.
    size_t ReadSome(void* data, size_t length);

    kvpm::FileUrlHandle* Handle() const { return handle_; }

private:
    kvpm::FileUrlHandle* handle_ = nullptr;
    std::u16string path_;
};
