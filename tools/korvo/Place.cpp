// Writing a copy of a finished download into a directory of the user's. `korvo get` does this when
// the service already holds the address for other readers, in another directory or under another
// name: the service's file stays where its readers find it, and the user gets a file of their own.
#include "Korvo.h"
#include "UriNames.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h> // renameat2
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace korvo::cli {

namespace {

// Highest number tried by the unique-name rule.
constexpr uint32_t kMaxNumber = 9999999;

// The canonical form of an existing directory, or empty.
std::string RealDirectory(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Moves `from` to `to` unless `to` exists. 0, or the errno (EEXIST when the name is taken).
int RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A file system without the no-replace rename: a hard link is just as exclusive.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return errno;
    }
    ::unlink(from.c_str());
    return 0;
}

// The part after the last slash (or backslash).
std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

int WriteAllTo(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

bool InDirectory(const std::string& path, const std::string& directory) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return false;
    }
    const std::string actual = RealDirectory(slash == 0 ? "/" : path.substr(0, slash));
    return !actual.empty() && actual == RealDirectory(directory);
}

int CopyDownloadInto(PYRFileHandle file, uint64_t size, const std::string& directory,
                     const std::string& name, std::string& placed) {
    std::string target = FileNameOf(name);
    if (target.empty() || target == "." || target == "..") {
        target = "undefined"; // as the service names a download without a usable name
    }
    std::string temporary = directory + "/." + target + ".korvo-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "korvo: cannot create a file in %s: %s\n", directory.c_str(),
                     std::strerror(errno));
        return kExitOutput;
    }
    int status = kExitOk;
    PYRResult r = PYR_OK;
    int error = 0;
    {
        constexpr uint32_t kBlock = 4u << 20;
        std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(size, kBlock)) + 1);
        AbortOnInterrupt(file);
        for (uint64_t at = 0; at < size && r == PYR_OK && error == 0;) {
            const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size - at, kBlock));
            uint32_t got = 0;
            r = PYRFileSeekAndRead(file, buffer.data(), at, want, &got, PYR_READ_BLOCKING);
            if (r == PYR_OK && got == 0) {
                r = PYR_FAIL; // shorter than the download said
            } else if (r == PYR_OK) {
                error = WriteAllTo(fd, buffer.data(), got);
            }
            at += got;
        }
        AbortOnInterrupt(nullptr);
    }
    // Readable as any file this user makes, and on the disk before it takes its name.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (r == PYR_OK && error == 0 && (::fchmod(fd, 0666 & ~mask) != 0 || ::fsync(fd) != 0)) {
        error = errno;
    }
    if (::close(fd) != 0 && r == PYR_OK && error == 0) {
        error = errno;
    }
    if (r == PYR_ABORTED && Interrupted()) {
        status = kExitInterrupted;
    } else if (r != PYR_OK) {
        status = Fail("cannot read the finished download", r);
    } else if (error != 0) {
        std::fprintf(stderr, "korvo: cannot write %s: %s\n", directory.c_str(),
                     std::strerror(error));
        status = kExitOutput;
    }
    if (status != kExitOk) {
        ::unlink(temporary.c_str());
        return status;
    }
    // Never over a file that is there: "name", then "name(1)", "name(2)" ...
    for (uint32_t n = 0; n <= kMaxNumber; ++n) {
        const std::string candidate = directory + "/" + (n == 0 ? target : NumberedName(target, n));
        error = RenameNoReplace(temporary, candidate);
        if (error == 0) {
            placed = candidate;
            break;
        }
        if (error != EEXIST) {
            break;
        }
    }
    if (placed.empty()) {
        std::fprintf(stderr, "korvo: cannot name the file in %s: %s\n", directory.c_str(),
                     std::strerror(error));
        ::unlink(temporary.c_str());
        return kExitOutput;
    }
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir); // the new name, too, survives a crash
        ::close(dir);
    }
    return kExitOk;
}

} // namespace korvo::cli
