// A plain file object with open modes, positioned reads and writes, seek and size. Used for
// descriptor files, payload reads and plug-in files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvpm {

class File {
public:
    // Open modes. Position after open is the start, except for the append-style modes 6 and 7
    // (end). Directories are refused in every mode.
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
