#include "os/ClientToken.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "os/SharedDirectory.h"

namespace KorvoOS {

namespace {
constexpr const char kTokenGuid[] = "BAAAD9EC-7110-4565-8DBC-F9DD2F788EBB";

bool SameFile(int fd, const std::string& path) {
    struct stat a{}, b{};
    return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}
} // namespace

std::string ClientToken::NameForProcess(unsigned pid) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "0x%08x_%s", pid, kTokenGuid);
    return buf;
}

ClientToken::ClientToken() {
    std::string name = NameForProcess(static_cast<unsigned>(getpid()));
    std::string path = SharedObjectPath(name);
    if (path.empty()) {
        return;
    }
    // A service deleting a dead token of an earlier process with the same id may unlink the file
    // between our open and our lock: then start over with a new file.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = OpenSharedObjectFile(name, O_RDWR | O_CREAT);
        if (fd < 0) {
            return;
        }
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        if (SameFile(fd, path)) {
            fd_ = fd;
            name_ = std::move(name);
            return;
        }
        close(fd);
    }
}

const ClientToken& ClientToken::ForThisProcess() {
    static const ClientToken token;
    return token;
}

bool ClientToken::IsAlive(const std::string& name) {
    int fd = OpenSharedObjectFile(name, O_RDONLY);
    if (fd < 0) {
        return false;
    }
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

bool ClientToken::RemoveIfDead(const std::string& name) {
    int fd = OpenSharedObjectFile(name, O_RDWR);
    if (fd < 0) {
        return false;
    }
    bool removed = false;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        std::string path = SharedObjectPath(name);
        removed = SameFile(fd, path) && unlink(path.c_str()) == 0;
        flock(fd, LOCK_UN);
    }
    close(fd);
    return removed;
}

} // namespace KorvoOS
