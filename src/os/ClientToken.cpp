#include "os/ClientToken.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "os/ProcessLifetime.h"
#include "os/SharedDirectory.h"

namespace KorvoOS {

namespace {
constexpr const char kTokenGuid[] = "BAAAD9EC-7110-4565-8DBC-F9DD2F788EBB";
// Fresh names carry a number in the top byte: process ids stay below 2^22.
constexpr unsigned kFreshNames = 255;

ClientToken* g_token = nullptr;
std::mutex* g_tokenLock = nullptr;
} // namespace

std::string ClientToken::NameForProcess(unsigned pid) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "0x%08x_%s", pid, kTokenGuid);
    return buf;
}

void ClientToken::Create() {
    pid_ = static_cast<int>(getpid());
    name_.clear();
    problem_.clear();
    unsigned pid = static_cast<unsigned>(pid_);
    for (unsigned fresh = 0; fresh <= kFreshNames; ++fresh) {
        std::string name = NameForProcess(fresh == 0 ? pid : (fresh << 24) | (pid & 0xFFFFFF));
        // A service deleting a dead token of that name may unlink the file between our open and
        // our lock: then try the same name again with a new file.
        for (int attempt = 0; attempt < 10; ++attempt) {
            int fd = OpenSharedObjectFile(name, O_RDWR | O_CREAT);
            if (fd < 0) {
                problem_ = "cannot create the client token " + name;
                const std::string& why = SharedObjectDirectoryProblem();
                if (!why.empty()) {
                    problem_ += ": " + why;
                }
                return;
            }
            int rc;
            while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
            }
            if (rc != 0) {
                close(fd);
                break; // held by someone else: take another name
            }
            if (IsSharedObject(fd, name)) {
                fd_ = fd;
                name_ = std::move(name);
                return;
            }
            close(fd);
        }
    }
    problem_ = "every client token name of this process is held by another process";
}

void ClientToken::ForgetInChild() {
    // The child's copy of the descriptor shares the parent's lock: closing it leaves the parent's
    // token alone and keeps the child from holding it after the parent dies. The child makes its
    // own token on first use.
    if (g_token->fd_ >= 0) {
        close(g_token->fd_);
        g_token->fd_ = -1;
    }
    g_tokenLock->unlock();
}

const ClientToken& ClientToken::ForThisProcess() {
    // Never destroyed: it is held until the process ends.
    static std::mutex* lock = [] {
        g_tokenLock = KeepForProcessLife(new std::mutex());
        g_token = KeepForProcessLife(new ClientToken());
        pthread_atfork([] { g_tokenLock->lock(); }, [] { g_tokenLock->unlock(); },
                       ForgetInChild);
        return g_tokenLock;
    }();
    std::lock_guard<std::mutex> guard(*lock);
    if (g_token->pid_ != static_cast<int>(getpid())) {
        g_token->Create();
    }
    return *g_token;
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
        removed = IsSharedObject(fd, name) && RemoveSharedObject(name);
        flock(fd, LOCK_UN);
    }
    close(fd);
    return removed;
}

size_t ClientToken::ReclaimDead() {
    const int dirFd = SharedObjectDirectoryFd();
    const int listFd = dirFd < 0 ? -1 : openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd < 0 ? nullptr : fdopendir(listFd);
    if (dir == nullptr) {
        if (listFd >= 0) {
            close(listFd);
        }
        return 0;
    }
    const std::string suffix = std::string("_") + kTokenGuid;
    const size_t length = NameForProcess(0).size();
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() == length && name.rfind("0x", 0) == 0 &&
            name.compare(length - suffix.size(), suffix.size(), suffix) == 0) {
            names.push_back(name);
        }
    }
    closedir(dir);
    size_t removed = 0;
    for (const std::string& name : names) {
        removed += RemoveIfDead(name) ? 1 : 0;
    }
    return removed;
}

void ClientToken::ReleaseForThisProcess() {
    if (g_tokenLock == nullptr) {
        return; // never made
    }
    std::lock_guard<std::mutex> guard(*g_tokenLock);
    if (g_token->fd_ < 0 || g_token->pid_ != static_cast<int>(getpid())) {
        return;
    }
    // Still under the lock: a process re-creating the name after this cannot lose its token.
    if (IsSharedObject(g_token->fd_, g_token->name_)) {
        RemoveSharedObject(g_token->name_);
    }
    close(g_token->fd_);
    g_token->fd_ = -1;
    g_token->pid_ = 0;
    g_token->name_.clear();
}

} // namespace KorvoOS
