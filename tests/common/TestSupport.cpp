/*
 * Helpers shared by test programs: fresh directories below TestRoot, whole-file I/O, child
 * processes, running code as uid 65534 and polling. ChildProcess keeps pid_ positive only while a
 * started child has not been reaped; Wait polls waitpid without blocking so it can time out, and
 * the destructor kills and reaps. RunToEnd combines Start and Wait with output sent to files in a
 * fresh directory. PlantAsUnprivileged opens the target directory first and then acts through
 * RunUnprivileged, which forks and drops groups, gid and uid in that order.
 */
#include "common/TestSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace korvo::test {

std::string MakeTempDir(const std::string& prefix) {
    // The process-wide counter makes names unique, e.g. "home0", "home1"; the root itself is
    // private to the process.
    static std::atomic<int> counter{0};
    std::string path = TestRoot() + "/" + prefix + std::to_string(counter++);
    if (mkdir(path.c_str(), 0700) != 0) {
        ADD_FAILURE() << "mkdir " << path << " failed";
    }
    return path;
}

void UsePrivateHome() {
    // Each of the three variables gets its own new directory.
    for (const char* variable : {"HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        setenv(variable, MakeTempDir("home").c_str(), 1);
    }
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Checked after the write, so both a failed open and a short write are reported.
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        // Killing and then reaping leaves no zombie behind.
        Kill(SIGKILL);
        Wait(std::chrono::seconds(10));
    }
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                         const std::string& stdoutPath, const std::string& stderrPath) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stdoutPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (!stderrPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // posix_spawn does not search PATH, so program must be a path; passing environ gives the child
    // the directories main set up.
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // Resetting pid_ makes Running false and the destructor skip the kill.
        pid_ = -1;
        return false;
    }
    return true;
}

ProgramRun RunToEnd(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout) {
    ProgramRun run;
    const std::string dir = MakeTempDir("run");
    ChildProcess child;
    if (!child.Start(program, args, dir + "/out", dir + "/err")) {
        return run;
    }
    // On time-out Wait returns -1; the child is then killed and reaped by the destructor of child
    // when this function returns.
    run.status = child.Wait(timeout);
    run.out = ReadFile(dir + "/out");
    run.err = ReadFile(dir + "/err");
    return run;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) {
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG lets the loop check the deadline every 2 ms instead of blocking.
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            if (WIFEXITED(status)) {
                return WEXITSTATUS(status);
            }
            // A child ended by SIGKILL (9) gives 137.
            return 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ChildProcess::Kill(int signal) {
    if (pid_ > 0) {
        ::kill(pid_, signal);
    }
}

int RunUnprivileged(const std::function<int()>& body) {
    if (geteuid() != 0) {
        return -1;
    }
    // Flushing before fork keeps buffered stdio output from being written by both processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        return 125;
    }
    if (pid == 0) {
        // setgroups and setgid need root, so they come before setuid; the geteuid check confirms
        // the drop took effect.
        if (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedUid) != 0 ||
            setuid(kUnprivilegedUid) != 0 || geteuid() != kUnprivilegedUid) {
            _exit(125);
        }
        int rc = body();
        fflush(nullptr);
        // _exit skips the atexit handlers and static destructors of the parent's copy.
        _exit(rc);
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool PlantAsUnprivileged(const std::string& dir, const std::string& name,
                         const std::string& content, bool directory) {
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    // The old mode is kept in st so it can be restored; 0777 lets the unprivileged child create
    // entries.
    if (dirFd < 0 || fstat(dirFd, &st) != 0 || fchmod(dirFd, 0777) != 0) {
        if (dirFd >= 0) {
            close(dirFd);
        }
        return false;
    }
    const int status = RunUnprivileged([&] {
        if (directory) {
            return mkdirat(dirFd, name.c_str(), 0700) == 0 ? 0 : 1;
        }
        // O_EXCL makes an existing name fail instead of being overwritten.
        const int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) {
            return 1;
        }
        const bool written =
            write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        return close(fd) == 0 && written ? 0 : 1;
    });
    // The permission bits are restored whether or not the child succeeded.
    fchmod(dirFd, st.st_mode & 07777);
    close(dirFd);
    return status == 0;
}

uint64_t PeakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind at position 0 tests the prefix; stoull skips the spaces and stops at " kB", so
        // "VmHWM:   10240 kB" gives 10240.
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoull(line.substr(6));
        }
    }
    return 0;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last check after the deadline counts a condition that became true at the end.
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

uint16_t PortNobodyListensOn() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    // Binding with port 0 lets the kernel choose a free port, which getsockname then reports.
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(s);
    return port;
}

} // namespace korvo::test
