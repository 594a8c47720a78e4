// `korvo mount` and `korvo umount`: the service's downloads as a read-only directory that any
// program opens, reads and seeks in while they download.
#include "Korvo.h"
#include "MountFs.h"
#include "MountThreads.h"
#include "UriNames.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace korvo::cli {

namespace {

const char kMountHelp[] =
    "usage: korvo mount DIR [--foreground] [--open URI]...\n"
    "Shows the download service's downloads as read-only files in DIR, under the file names of\n"
    "their sources, while they download: any program may open, read and seek in them. A read of\n"
    "bytes not downloaded yet waits for them (the download fetches them first); interrupting the\n"
    "program ends the wait. DIR/.by-uri/ENCODED opens the source whose percent-encoded address\n"
    "is ENCODED on first use. Only this user may enter the mount.\n"
    "  --foreground   stay in the foreground (otherwise korvo returns once DIR is mounted)\n"
    "  --open URI     start downloading URI and print the path it has in DIR (repeatable); it is\n"
    "                 kept going while the mount runs. Given with the DIR of a mount that runs,\n"
    "                 the download is opened in that mount.\n"
    "The service is started when none runs; when it stops, DIR is empty until one runs again.\n"
    "SIGINT or SIGTERM unmount; so does 'korvo umount DIR'.\n";

const char kUmountHelp[] =
    "usage: korvo umount DIR\n"
    "Unmounts a `korvo mount`: reads that wait end with an error, and the mount's program ends.\n";

// The process of `korvo mount` that serves a mount, named in the mount's source.
constexpr const char kSourcePrefix[] = "korvo:";

// The absolute path of the directory `dir`, links resolved; empty (with the reason printed) when
// it is not one.
std::string MountPoint(const std::string& command, const std::string& dir) {
    char resolved[PATH_MAX];
    struct stat st {};
    if (::realpath(dir.c_str(), resolved) == nullptr || ::stat(resolved, &st) != 0) {
        std::fprintf(stderr, "korvo %s: %s: %s\n", command.c_str(), dir.c_str(),
                     std::strerror(errno));
        return {};
    }
    if (!S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "korvo %s: %s: not a directory\n", command.c_str(), dir.c_str());
        return {};
    }
    return resolved;
}

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                            (text[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The source of the korvo mount at `point` ("korvo:PID"), or empty when none is mounted there.
std::string MountedSource(const std::string& point) {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    std::string found;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint, field;
        fields >> id >> parent >> device >> root >> mountPoint;
        while (fields >> field && field != "-") {
        }
        std::string type, source;
        fields >> type >> source;
        // The last one counts: a mount over another hides it.
        if (Unescape(mountPoint) == point) {
            found = type == "fuse.korvo" ? source : std::string();
        }
    }
    return found;
}

// True while the process `pid` runs (a process that ended but was not waited for does not).
bool Alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return false;
    }
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z' &&
           line[paren + 2] != 'X';
}

// Detaches the mount at `point` now, even with files open in it (they keep working until closed).
bool DetachMount(const std::string& point) {
    if (::umount2(point.c_str(), MNT_DETACH) == 0) {
        return true;
    }
    // Not allowed to unmount directly: the set-user-id helper of FUSE unmounts what the user
    // mounted.
    return RunAndWait({"fusermount3", "-u", "-z", "-q", point}) == 0;
}

// `korvo mount ... --foreground --ready-fd N` started in a session of its own: returns once it
// has mounted (0) or has ended (its status).
int MountInBackground(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return Fail("cannot start the mount", PYR_FAIL);
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string self = SelfDirectory() + "/korvo";
    std::vector<std::string> all{self, "mount"};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"--foreground", "--ready-fd", std::to_string(fds[1])});
    std::vector<char*> argv = Argv(all);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls until exec. A session of its own: the terminal's Ctrl-C
        // does not reach it.
        ::setsid();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (child < 0) {
        ::close(fds[0]);
        return Fail("cannot start the mount", PYR_FAIL);
    }
    char ready = 0;
    ssize_t n;
    while ((n = ::read(fds[0], &ready, 1)) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    if (n == 1) {
        return kExitOk;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kExitLibrary;
}

// `--open` given to a mount that runs: each source is opened by looking its address up in the
// mount's .by-uri directory, and the path it has in the tree is printed.
int OpenInMount(const std::string& point, const std::vector<std::string>& uris) {
    int status = kExitOk;
    for (const std::string& uri : uris) {
        const std::string byUri = point + "/" + mount::kByUriName + "/" + PercentEncode(uri);
        struct stat opened {};
        if (::stat(byUri.c_str(), &opened) != 0) {
            const int error = errno;
            std::fprintf(stderr, "korvo mount: cannot open %s in %s: %s\n", uri.c_str(),
                         point.c_str(),
                         error == ENAMETOOLONG ? "its address is too long for a file name"
                                               : std::strerror(error));
            status = kExitLibrary;
            continue;
        }
        // Its name in the tree: the entry of the same inode.
        std::string name;
        for (int attempt = 0; attempt < 100 && name.empty(); ++attempt) {
            if (attempt > 0) {
                SleepMs(10);
            }
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(point, error)) {
                struct stat st {};
                if (::stat(entry.path().c_str(), &st) == 0 && st.st_ino == opened.st_ino &&
                    S_ISREG(st.st_mode)) {
                    name = entry.path().filename().string();
                    break;
                }
            }
        }
        std::printf("%s\n", (name.empty() ? byUri : point + "/" + name).c_str());
    }
    return std::fflush(stdout) == 0 ? status : kExitOutput;
}

// The mount itself, in this process, until it is unmounted or interrupted.
int MountHere(const std::string& point, const std::vector<std::string>& uris, int readyFd) {
    // Interrupts are taken by one thread of their own (every thread started from here on
    // inherits the mask): they end the reads that wait, then unmount.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&signals, s);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (const PYRResult r = EnsureService(); r != PYR_OK) {
        return Fail("cannot start the download service", r);
    }
    mount::FileSystem fs;
    int status = kExitOk;
    for (const std::string& uri : uris) {
        mount::Entry entry;
        if (const PYRResult r = fs.Keep(uri, true, entry); r != PYR_OK) {
            Fail("cannot open " + uri, r);
            status = kExitLibrary;
            continue;
        }
        std::printf("%s/%s\n", point.c_str(), entry.name.c_str());
    }
    std::fflush(stdout);

    const std::string options =
        "ro,nosuid,nodev,default_permissions,subtype=korvo,fsname=" + std::string(kSourcePrefix) +
        std::to_string(::getpid());
    const char* argv[] = {"korvo", "-o", options.c_str()};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    fuse_session* session =
        fuse_session_new(&args, &mount::FileSystem::Operations(), sizeof(fuse_lowlevel_ops), &fs);
    fuse_opt_free_args(&args);
    if (session == nullptr || fuse_session_mount(session, point.c_str()) != 0) {
        // libfuse said why on standard error.
        std::fprintf(stderr, "korvo mount: cannot mount %s\n", point.c_str());
        if (session != nullptr) {
            fuse_session_destroy(session);
        }
        return kExitLibrary;
    }

    // The threads end by themselves once the kernel ends the connection: after an unmount, when
    // no file of the mount is open any more.
    mount::HandlerThreads handlers(session);
    std::mutex endLock;
    std::condition_variable endChanged;
    bool ended = false;
    bool detached = false;
    std::thread interrupts([&] {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) {
            return;
        }
        std::unique_lock lock(endLock);
        if (ended) {
            return; // woken by the end of the mount
        }
        // Every wait ends (so do new reads and opens), and the directory goes at once. Programs
        // that still have one of its files open get a moment to close it; then the threads end
        // anyway, and the connection with them.
        fs.Stop();
        detached = DetachMount(point);
        if (!endChanged.wait_for(lock, std::chrono::seconds(1), [&] { return ended; })) {
            handlers.Stop();
        }
    });

    if (readyFd >= 0) {
        // Mounted: the `korvo mount` that started this one returns, and nothing is written to
        // its terminal from now on.
        (void)!::write(readyFd, "1", 1);
        ::close(readyFd);
        if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::close(null);
        }
    }

    handlers.Run();

    fs.Stop();
    fs.CloseOpenFiles();
    {
        std::lock_guard lock(endLock);
        ended = true;
    }
    endChanged.notify_all();
    pthread_kill(interrupts.native_handle(), SIGTERM);
    interrupts.join();
    // Unmounts what is still mounted (the mount may have ended by `fusermount3 -u`, or by an
    // error) and frees libfuse's record of it. A directory detached above is gone already: libfuse
    // would report that it could not unmount it, which is no news.
    const int quiet = detached ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    const int saved = quiet >= 0 ? ::dup(2) : -1;
    if (saved >= 0) {
        ::dup2(quiet, 2);
    }
    fuse_session_unmount(session);
    if (saved >= 0) {
        ::dup2(saved, 2);
        ::close(saved);
    }
    if (quiet >= 0) {
        ::close(quiet);
    }
    fuse_session_destroy(session);
    return status;
}

} // namespace

int CommandMount(const std::vector<std::string>& args) {
    std::string dir;
    std::vector<std::string> uris;
    bool foreground = false;
    int readyFd = -1;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (IsHelp(a)) {
            std::fputs(kMountHelp, stdout);
            return kExitOk;
        }
        if (a == "--foreground" || a == "-f") {
            foreground = true;
        } else if (a == "--open" && i + 1 < args.size()) {
            uris.push_back(args[++i]);
        } else if (a == "--ready-fd" && i + 1 < args.size()) {
            readyFd = std::atoi(args[++i].c_str());
        } else if (!a.empty() && a[0] != '-' && dir.empty()) {
            dir = a;
        } else {
            return BadUsage("mount", "unknown or incomplete option " + a);
        }
    }
    if (dir.empty()) {
        return BadUsage("mount", "no directory given");
    }
    const std::string point = MountPoint("mount", dir);
    if (point.empty()) {
        return kExitUsage;
    }
    if (!MountedSource(point).empty()) {
        if (!uris.empty()) {
            return OpenInMount(point, uris);
        }
        std::fprintf(stderr, "korvo mount: %s is a korvo mount already\n", point.c_str());
        return kExitUsage;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        std::fprintf(stderr, "korvo mount: /dev/fuse: %s (FUSE is not available here)\n",
                     std::strerror(errno));
        return kExitLibrary;
    }
    if (!foreground) {
        std::vector<std::string> rest{point};
        for (const std::string& uri : uris) {
            rest.insert(rest.end(), {"--open", uri});
        }
        return MountInBackground(rest);
    }
    return MountHere(point, uris, readyFd);
}

int CommandUmount(const std::vector<std::string>& args) {
    if (args.size() == 1 && IsHelp(args[0])) {
        std::fputs(kUmountHelp, stdout);
        return kExitOk;
    }
    if (args.size() != 1) {
        return BadUsage("umount", "give the directory of one mount");
    }
    const std::string point = MountPoint("umount", args[0]);
    if (point.empty()) {
        return kExitUsage;
    }
    const std::string source = MountedSource(point);
    if (source.empty()) {
        std::fprintf(stderr, "korvo umount: %s is not a korvo mount\n", point.c_str());
        return kExitLibrary;
    }
    // The mount's own program ends its waiting reads and unmounts; one that is gone left a mount
    // nobody answers, which is only detached.
    const pid_t pid =
        source.compare(0, std::strlen(kSourcePrefix), kSourcePrefix) == 0
            ? static_cast<pid_t>(std::atol(source.c_str() + std::strlen(kSourcePrefix)))
            : 0;
    std::string comm;
    if (pid > 0) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::getline(in, comm);
    }
    if (comm == "korvo" && ::kill(pid, SIGTERM) == 0) {
        // Done once the directory is gone and the program has closed its readers: the service
        // then counts none of them.
        const int64_t deadline = NowMs() + 10000;
        while (NowMs() < deadline) {
            if (MountedSource(point) != source && !Alive(pid)) {
                return kExitOk;
            }
            SleepMs(10);
        }
    }
    if (!DetachMount(point)) {
        std::fprintf(stderr, "korvo umount: cannot unmount %s\n", point.c_str());
        return kExitLibrary;
    }
    return kExitOk;
}

} // namespace korvo::cli
