/*
 * Finds, creates and vets the per-user directory for cross-process objects, then opens objects by
 * name relative to its held descriptor. OpenSharedObjectDirectory picks a base from the
 * environment, makes the subdirectory, opens it without following links and checks owner and mode
 * through Unsafe. TheDirectory runs that once per process and keeps the path, descriptor or
 * refusal reason. Every name-based call goes through that descriptor and ValidName, so when the
 * first check failed each of them fails too.
 */
#include "os/SharedDirectory.h"

#include "os/ProcessLifetime.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace KorvoOS {

namespace {

// Empty when `st` is safe to hold objects; otherwise why not.
std::string Unsafe(const struct stat& st) {
    // Ownership is checked before mode. A directory owned by another user is refused even when its
    // mode is 0700.
    if (st.st_uid != geteuid()) {
        return "owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
               std::to_string(geteuid()) + ")";
    }
    // Only the write bits matter; group or other read and search are accepted. Example: mode 0775
    // sets S_IWGRP and yields "writable by group or others (mode 0775)".
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("writable by group or others (mode ") + mode + ")";
    }
    return {};
}

bool IsDirectory(const char* path) {
    struct stat st{};
    // A null or empty environment value is skipped before stat is called; stat follows links, so a
    // base may itself be a symbolic link to a directory.
    return path != nullptr && *path != '\0' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool ValidName(const std::string& name) {
    // Rejecting a leading '.' excludes ".", ".." and hidden names; rejecting '/' keeps every
    // openat and unlinkat inside the held directory.
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

struct Cached {
    std::string path;
    int fd = -1;
    std::string problem;
};

// Never destroyed: threads still sending while the process exits may use it.
const Cached& TheDirectory() {
    // A function-local static is initialised once even with concurrent first callers, so every
    // thread sees the same descriptor and reason.
    static const Cached* cached = [] {
        auto* c = KeepForProcessLife(new Cached);
        std::string path;
        c->fd = OpenSharedObjectDirectory(path, &c->problem);
        // On failure the path stays empty, which SharedObjectPath reads as "no directory".
        if (c->fd >= 0) {
            c->path = std::move(path);
        }
        return c;
    }();
    return *cached;
}

} // namespace

int OpenSharedObjectDirectory(std::string& out, std::string* problem) {
    const char* base = nullptr;
    // The first variable naming an existing directory wins, in this order; "/tmp" is the fallback.
    for (const char* var : {"XDG_RUNTIME_DIR", "TMP", "TMPDIR"}) {
        const char* value = getenv(var);
        if (IsDirectory(value)) {
            base = value;
            break;
        }
    }
    if (base == nullptr) {
        base = "/tmp";
    }
    std::string dir = std::string(base) + "/boost_interprocess";
    // Captures `dir` by reference, so the reported path is the full subdirectory path.
    auto refuse = [&](const std::string& why) {
        if (problem != nullptr) {
            *problem = "shared-object directory " + dir + " refused: " + why;
        }
        return -1;
    };
    // An existing entry (EEXIST) is accepted here and judged by the open and fstat checks below.
    // The umask can only narrow 0700.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return refuse(std::string("cannot create it: ") + std::strerror(errno));
    }
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and a non-directory fails with ENOTDIR;
    // both are reported as "not a directory".
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        return refuse(err == ENOTDIR || err == ELOOP ? std::string("not a directory")
                                                     : std::string("cannot open it: ") +
                                                           std::strerror(err));
    }
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return refuse(std::string("cannot examine it: ") + std::strerror(err));
    }
    // Checked on the opened descriptor rather than the path, so the directory vetted is the one
    // held.
    std::string why = Unsafe(st);
    if (!why.empty()) {
        close(fd);
        return refuse(why);
    }
    out = std::move(dir);
    if (problem != nullptr) {
        problem->clear();
    }
    return fd;
}

bool ResolveSharedObjectDirectory(std::string& out, std::string* problem) {
    int fd = OpenSharedObjectDirectory(out, problem);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

const std::string& SharedObjectDirectory() { return TheDirectory().path; }

int SharedObjectDirectoryFd() { return TheDirectory().fd; }

const std::string& SharedObjectDirectoryProblem() { return TheDirectory().problem; }

std::string SharedObjectPath(const std::string& name) {
    const std::string& dir = SharedObjectDirectory();
    if (dir.empty() || !ValidName(name)) {
        return {};
    }
    return dir + "/" + name;
}

int OpenSharedObjectFile(const std::string& name, int flags) {
    int dirFd = SharedObjectDirectoryFd();
    if (dirFd < 0 || !ValidName(name)) {
        errno = ENOENT;
        return -1;
    }
    int fd;
    // Retried only on EINTR; any other error returns -1 with the error number from openat. The
    // 0600 mode applies only when `flags` holds O_CREAT.
    do {
        // Non-blocking, so that a FIFO planted under an object's name cannot stall the open.
        fd = openat(dirFd, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    struct stat st{};
    // A directory, FIFO or device under the name, or a file failing the owner or mode rule, is
    // closed and reported as EACCES.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !Unsafe(st).empty()) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    // Blocking mode is restored so that later reads and writes behave normally.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool RemoveSharedObject(const std::string& name) {
    int dirFd = SharedObjectDirectoryFd();
    // Flag 0 removes only non-directories; a directory under the name makes this return false.
    return dirFd >= 0 && ValidName(name) && unlinkat(dirFd, name.c_str(), 0) == 0;
}

bool IsSharedObject(int fd, const std::string& name) {
    int dirFd = SharedObjectDirectoryFd();
    struct stat a{}, b{};
    // With AT_SYMLINK_NOFOLLOW, a symbolic link under `name` has its own inode, so it never
    // matches `fd`, even when it points at the same file.
    return dirFd >= 0 && ValidName(name) && fstat(fd, &a) == 0 &&
           fstatat(dirFd, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

} // namespace KorvoOS
