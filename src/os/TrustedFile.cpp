/*
 * Opens files and directories only when they are not symbolic links and their status passes
 * UntrustedReason: owned by this user or root, and not writable by group or others.
 * OpenTrustedDirectory trims trailing slashes, can create missing parents through MakeDirectories,
 * opens with O_NOFOLLOW and then checks the opened descriptor. OpenTrustedFileAt opens relative to
 * a directory descriptor, requires a regular file, and then puts the descriptor back into blocking
 * mode. Each failure is described through Say into the optional `problem` string.
 */
#include "os/TrustedFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kvpm {

namespace {

// The message is stored only when the caller passed somewhere to put it.
void Say(std::string* problem, std::string text) {
    if (problem != nullptr) {
        *problem = std::move(text);
    }
}

// Creates `path` and every missing directory above it with mode 0700. Existing directories are
// left as they are; the caller checks the last one.
bool MakeDirectories(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        return true;
    }
    if (errno != ENOENT) {
        return false;
    }
    // Trailing slashes are skipped before looking for the parent. For example, "/a/b/c/" gives the
    // last non-slash at index 5, then rfind('/', 5) gives 4, so the parent is "/a/b".
    size_t slash = path.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
    // A parent of "/" (slash at index 0) or a relative name without a slash cannot be created
    // here, so the call gives up.
    if (slash == std::string::npos || slash == 0) {
        return false;
    }
    if (!MakeDirectories(path.substr(0, slash))) {
        return false;
    }
    // This is the second try, made once the parents exist; EEXIST also covers another process
    // creating the directory meanwhile.
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

std::string UntrustedReason(const struct stat& st) {
    const uid_t me = geteuid();
    if (st.st_uid != me && st.st_uid != 0) {
        return "owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
               std::to_string(me) + ")";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        // Masking with 07777 keeps the setuid, setgid and sticky bits, so a world-writable sticky
        // directory reads "1777".
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("writable by group or others (mode ") + mode + ")";
    }
    return {};
}

int OpenTrustedFileAt(int dirFd, const char* name, int flags, mode_t mode, std::string* problem) {
    if (name == nullptr || *name == '\0') {
        Say(problem, "empty name");
        errno = ENOENT;
        return -1;
    }
    int fd;
    do {
        // O_NONBLOCK keeps the open from hanging on a FIFO or device; the open is retried when a
        // signal interrupts it.
        fd = openat(dirFd, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int err = errno;
        Say(problem, std::string(name) + ": " +
                         (err == ELOOP ? std::string("a symbolic link") : std::strerror(err)));
        errno = err;
        return -1;
    }
    struct stat st {};
    std::string why;
    // The check uses fstat on the descriptor rather than the path, so it applies to the object
    // actually opened.
    if (fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else {
        why = UntrustedReason(st);
    }
    if (why.empty()) {
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0) {
            return fd;
        }
        why = std::strerror(errno);
    }
    close(fd);
    Say(problem, std::string(name) + ": " + why);
    // Every rejection after a successful open, including a failed fcntl, is reported as EACCES.
    errno = EACCES;
    return -1;
}

int OpenTrustedDirectory(const std::string& given, bool create, std::string* problem) {
    // A trailing slash would make the open follow a link in the last component.
    std::string path = given;
    // The size check stops at one character, so "/" stays "/".
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    // An embedded NUL would cut the name short at c_str.
    if (path.empty() || path.find('\0') != std::string::npos) {
        Say(problem, "empty directory name");
        return -1;
    }
    if (create && !MakeDirectories(path)) {
        Say(problem, path + ": cannot create it: " + std::strerror(errno));
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        Say(problem, path + ": " +
                         (err == ENOTDIR || err == ELOOP ? std::string("not a directory")
                                                         : std::string(std::strerror(err))));
        return -1;
    }
    struct stat st {};
    std::string why = fstat(fd, &st) != 0 ? std::string(std::strerror(errno)) : UntrustedReason(st);
    if (!why.empty()) {
        close(fd);
        Say(problem, path + ": " + why);
        return -1;
    }
    return fd;
}

bool CheckTrustedDirectory(const std::string& path, bool create, std::string* problem) {
    int fd = OpenTrustedDirectory(path, create, problem);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

} // namespace kvpm
