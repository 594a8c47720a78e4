// A plain file object with open modes, positioned reads and writes, seek and size. Used for
// descriptor files, payload reads and plug-in files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace kvpm {

// Opens `path` with open(2) `flags` (O_CLOEXEC added) and `mode`, refusing anything but a regular
// file without blocking on it (a FIFO or a device is opened non-blocking, then refused). The
// descriptor is returned in blocking mode; -1 on failure.
int OpenRegularFile(const char* path, int flags, mode_t mode);

enum class ReadWholeResult { kOk, kCannotRead, kTooLong, kUntrusted };
// Reads the whole regular file `path` (UTF-8) into `out`. kTooLong when it holds more than
// `maxBytes`; kCannotRead when it cannot be opened (missing, a directory, not a regular file) or
// read. With `trusted`, the file is opened without following a symbolic link and must be one that
// this user or root owns and nobody else may write (kUntrusted otherwise; `problem`, when given,
// says why).
ReadWholeResult ReadWholeFile(std::string_view path, size_t maxBytes, std::string& out,
                              bool trusted = false, std::string* problem = nullptr);

// Replaces the file `path` (UTF-8) with `data` so that a reader, a concurrent saver or a crash
// never sees a torn file: writes a temporary of a unique name beside it, fsyncs it, renames it
// over the target and fsyncs the directory. False on any failure (the target is then unchanged
// and the temporary removed). Creates no directories.
bool ReplaceFile(std::string_view path, std::string_view data);

// Creates every missing directory above the last '/' of `path`. True when the parent exists
// afterwards (or the path has no directory part).
bool CreateParentDirectories(std::string_view path);

class File {
public:
    // Open modes. Position after open is the start, except for the append-style modes 6 and 7
    // (end). Anything but a regular file is refused in every mode, without blocking on it.
    enum Mode : uint32_t {
        kRead = 0,              // read; the file must exist
        kWriteTruncate = 1,     // write; truncate, or create
        kWriteNew = 2,          // write; fail if it exists, else create
        kReadWriteTruncate = 3, // read and write; truncate, or create
        kReadWrite = 4,         // read and write; open, or create
        kReadWriteNew = 5,      // read and write; fail if it exists, else create
        kWriteAppend = 6,       // write; open, or create; position at the end
        kReadWriteAppend = 7,   // read and write; open, or create; position at the end
    };

    // Results of Open.
    enum : int { kOk = 0, kAlreadyOpen = 1, kSystemRefused = 2, kBadMode = 3 };

    // Seek origins.
    enum : int { kFromStart = 0, kFromCurrent = 1, kFromEnd = 2 };

    // "All ones": the position and size results of a closed file or a failed seek.
    static constexpr uint64_t kInvalid = ~uint64_t{0};

    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    // Closes the file if open.
    virtual ~File();

    // Opens `path` (UTF-16) in `mode`. kAlreadyOpen while a file is held, kBadMode for a mode
    // above 7, kSystemRefused when the system refuses (or the path does not convert), else kOk.
    int Open(std::u16string_view path, uint32_t mode);
    // The same for a UTF-8 path.
    int Open(std::string_view utf8Path, uint32_t mode);

    // Closes the file if open; always 0.
    int Close();
    bool IsOpen() const { return fd_ >= 0; }

    // Reads up to `n` bytes at the position (until `n` or the end of the file). Returns the bytes
    // read; 0 when closed, on failure or at the end.
    size_t Read(void* buffer, size_t n);
    // The same at `offset`, leaving the position alone (one system call per piece: pread).
    size_t ReadAt(void* buffer, size_t n, uint64_t offset);
    // Writes `n` bytes at the position. Returns the bytes written (fewer only when the system
    // refused the rest); 0 when closed or on failure.
    size_t Write(const void* buffer, size_t n);

    // Current position; kInvalid when closed.
    uint64_t Tell() const;
    // Moves the position by `offset` from `origin` and returns the new position; kInvalid when
    // closed, for another origin, or when the result would be negative or too large (the
    // position is then unchanged).
    uint64_t Seek(int64_t offset, int origin);
    // Size in bytes (the position is kept); kInvalid when closed.
    uint64_t Size() const;

private:
    int fd_ = -1; // system file descriptor, -1 while closed
};

} // namespace kvpm
