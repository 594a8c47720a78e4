/*
 * Replaces a file's whole content by writing a temporary sibling, flushing it, renaming it over
 * the target and then flushing the directory, so that the rename itself reaches the device.
 */
#include "urifile/StoreFileIo.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvstore {

namespace {

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        // A write interrupted by a signal before moving any byte is retried; a zero-byte write
        // counts as failure, so the loop cannot spin.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void SyncDirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "a/b" gives "a", "/x" gives "/", and a bare "x" gives ".".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

} // namespace

bool ReplaceFileContents(const std::string& path, const uint8_t* data, size_t size) {
    std::string temp = path + ".XXXXXX";
    // mkostemp fills in the X's to make a unique name beside `path`, which keeps the rename inside
    // one directory.
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    fchmod(fd, 0644); // the other cache files are created readable too (mkstemp makes 0600)
    bool ok = WriteAll(fd, data, size) && fsync(fd) == 0;
    // close runs even after a failed write, and its own failure also fails the call.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) == 0) {
        SyncDirectoryOf(path);
        return true;
    }
    unlink(temp.c_str());
    return false;
}

} // namespace kvstore
