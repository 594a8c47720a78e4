#include "os/SharedDirectory.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace KorvoOS {

namespace {

bool IsSafe(const struct stat& st) {
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsDirectory(const char* path) {
    struct stat st{};
    return path != nullptr && *path != '\0' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

bool ResolveSharedObjectDirectory(std::string& out) {
    const char* base = nullptr;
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
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !IsSafe(st)) {
        return false;
    }
    out = std::move(dir);
    return true;
}

const std::string& SharedObjectDirectory() {
    static const std::string dir = [] {
        std::string d;
        return ResolveSharedObjectDirectory(d) ? d : std::string();
    }();
    return dir;
}

std::string SharedObjectPath(const std::string& name) {
    const std::string& dir = SharedObjectDirectory();
    if (dir.empty() || name.empty() || name.find('/') != std::string::npos) {
        return {};
    }
    return dir + "/" + name;
}

int OpenSharedObjectFile(const std::string& name, int flags) {
    std::string path = SharedObjectPath(name);
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !IsSafe(st)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

} // namespace KorvoOS
