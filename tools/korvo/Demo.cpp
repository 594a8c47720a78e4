// `korvo demo`: the whole job in one command. A private nginx on a loopback port serves a
// generated file (with --torrent: a loopback seeder, korvo-seed, shares it as a torrent), a private
// service downloads it, a second reader asks for 64 KiB far ahead while the download runs, and the
// result is checked against the source by SHA-256. Everything the demo makes lives below one
// temporary directory, removed at the end.
//
// The library opens its per-user named objects when it is loaded, so the demo does its work in a
// fresh copy of this program whose XDG_RUNTIME_DIR and KORVO_REGISTRY_ROOT point into the
// temporary directory: a service the user runs is neither seen nor disturbed.
#include "Korvo.h"
#include "Sha256.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace korvo::cli {

namespace {

// The first process sets this only in the environment of its fresh copy, so its presence tells
// CommandDemo that it runs as the copy and names the temporary root.
constexpr const char* kRootVariable = "KORVO_DEMO_ROOT";
// The first process's pid as decimal text; the copy compares it with getppid() to learn whether
// the first process is already gone.
constexpr const char* kParentVariable = "KORVO_DEMO_PARENT";
// 256 << 20 = 268435456 bytes, used when --size is not given.
constexpr uint64_t kDefaultSize = 256ull << 20;
// The far read starts at min(this, size / 32 * 25), rounded down to a multiple of kFarLength: for
// the default size, 256 MiB / 32 * 25 = 200 MiB exactly.
constexpr uint64_t kFarOffset = 200ull << 20;
// 65536 bytes: both the length of the far read and the step its offset is aligned to.
constexpr uint32_t kFarLength = 64u << 10;
// Passed as decimal text to "korvo-seed make" as the torrent's piece length.
constexpr uint64_t kTorrentPieceLength = 256u << 10;

// Printed as is by --help; the numbers it names are those of the constants above.
const char kDemoHelp[] =
    "usage: korvo demo [--size SIZE] [--torrent]\n"
    "Serves a generated file (default 256M) from a private nginx on a loopback port, starts a\n"
    "private download service, downloads the file through the library with a progress line,\n"
    "meanwhile reads 64 KiB at 200 MiB (or at 25/32 of a smaller file) and shows how long that\n"
    "read waited, checks the SHA-256 of the result against the source, and removes everything it\n"
    "made. A service you run yourself is not touched. nginx must be installed.\n"
    "--torrent: the file is shared instead as a torrent (256 KiB pieces) by a seeder on\n"
    "127.0.0.1 (korvo-seed), and the service fetches it with the torrent plug-in from that\n"
    "private swarm alone (no DHT, discovery, tracker or port mapping). Both are built where\n"
    "libtorrent-rasterbar is installed; nginx is not needed.\n";

// ---- The served file -------------------------------------------------------------------------
// Every 8-byte word is a mix of its index, so any range can be produced again for comparison.
uint64_t Mix(uint64_t x) {
    // A fixed chain of add, xor-shift and multiply steps with no state, so the same index always
    // gives the same word on any call.
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The byte at file position p is byte p % 8 of Mix(p / 8) as stored in memory, so any range can be
// produced from any offset: for offset 13 and size 10, bytes 5 to 7 of Mix(1) come first, then
// bytes 0 to 6 of Mix(2).
void FillPattern(uint64_t offset, uint8_t* out, size_t size) {
    for (size_t i = 0; i < size;) {
        const uint64_t at = offset + i;
        const uint64_t word = Mix(at / 8);
        const size_t from = at % 8;
        const size_t take = std::min<size_t>(8 - from, size - i);
        uint8_t bytes[8];
        std::memcpy(bytes, &word, 8);
        std::memcpy(out + i, bytes + from, take);
        i += take;
    }
}

// Writes the file and returns its SHA-256 (empty on failure).
std::string WriteSource(const std::string& path, uint64_t size) {
    // O_TRUNC empties a file left from an earlier run, so its size is exactly `size`.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return {};
    }
    Sha256 hash;
    // The hash is taken over the generated buffer before it is written, not read back from disk.
    std::vector<uint8_t> buffer(1 << 20);
    bool ok = true;
    // Stops early on a write failure or an interrupt; either one makes the result empty below.
    for (uint64_t at = 0; ok && at < size && !Interrupted();) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - at));
        FillPattern(at, buffer.data(), n);
        hash.Update(buffer.data(), n);
        size_t done = 0;
        // write may take only part of the buffer, so this loops until all n bytes are out; EINTR
        // retries, and a return of 0 counts as failure so the loop cannot spin.
        while (ok && done < n) {
            const ssize_t w = ::write(fd, buffer.data() + done, n - done);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            ok = w > 0;
            done += w > 0 ? static_cast<size_t>(w) : 0;
        }
        at += n;
    }
    // close() is called first, so the descriptor is closed on every path, even when a write
    // already failed.
    ok = ::close(fd) == 0 && ok && !Interrupted();
    return ok ? hash.FinishHex() : std::string();
}

// ---- Helper processes ------------------------------------------------------------------------
// Starts a program in a process group of its own (a Ctrl-C meant for the demo does not reach it;
// the demo stops it), standard input on /dev/null and both outputs appended to `log`.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
    // The argument vector is built before fork, so the child only changes its group and
    // descriptors and then execs.
    std::vector<char*> argv = Argv(args);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int in = ::open("/dev/null", O_RDONLY);
        // Opened for appending, so several processes may share one log: StartSwarm writes both
        // seeder runs to seed.log.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in >= 0) {
            ::dup2(in, 0);
        }
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // In the parent: the child's pid, or -1 when fork failed. execv does no PATH search, so
    // args[0] must be a path, and the child leaves with _exit(127) when the exec fails.
    return pid;
}

// The helpers a demo started, so that the first process can stop them when the demo itself was
// killed before it could.
constexpr const char* kHelpersFile = "/helpers";

// One pid per line in root/helpers; negative pids from failed forks are not written.
void NoteHelper(const std::string& root, pid_t pid) {
    if (pid > 0) {
        std::ofstream(root + kHelpersFile, std::ios::app) << pid << "\n";
    }
}

// Only the first process calls this, after the copy ended without a normal exit; every pid listed
// is sent SIGKILL.
void KillLeftHelpers(const std::string& root) {
    std::ifstream in(root + kHelpersFile);
    long pid = 0;
    while (in >> pid) {
        if (pid > 0) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
}

// Non-blocking; a true result also reaps the child, so the same pid is not waited on again.
bool Exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// SIGTERM, then SIGKILL when it has not ended within `graceMs`; reaps it.
void Stop(pid_t& pid, int graceMs) {
    // -1 means not started, failed to start or already stopped; this makes a second Stop of the
    // same pid a no-op.
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    // Checks every 10 ms; with a grace of 0 the first check is already past the deadline, so
    // SIGKILL follows SIGTERM at once.
    const int64_t deadline = NowMs() + graceMs;
    while (!Exited(pid)) {
        if (NowMs() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        SleepMs(10);
    }
    // Cleared through the reference, so the caller's variable shows that the process is gone.
    pid = -1;
}

// Searches each PATH entry, an empty one meaning the current directory, then three fixed
// locations; empty when none is executable.
std::string FindNginx() {
    if (const char* path = std::getenv("PATH")) {
        std::stringstream dirs(path);
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            const std::string candidate = (dir.empty() ? "." : dir) + "/nginx";
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
    }
    for (const char* candidate :
         {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/local/nginx/sbin/nginx"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// A port that was free a moment ago (the kernel's choice for an ephemeral bind).
uint16_t FreePort() {
    // Binding to port 0 on loopback lets the kernel choose the port; the socket is closed before
    // returning, so another process can take the port first, which StartNginx retries on.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// A successful connect to loopback means something listens on the port.
bool Accepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

// True only when the file could be opened and the text flushed to it.
bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

// nginx in the foreground as one process (it switches to no other user, so root and normal users
// alike), everything it writes below `dir`. Returns its pid and sets `port`, or -1.
pid_t StartNginx(const std::string& root, const std::string& nginx, const std::string& dir,
                 const std::string& www, uint16_t& port, std::string& error) {
    // Failures are ignored here; a directory that is missing shows up later when the files in it
    // cannot be written.
    for (const char* sub : {"/logs", "/tmp"}) {
        ::mkdir((dir + sub).c_str(), 0700);
    }
    // Up to ten tries, each with a new port from FreePort, for the case where another process took
    // the port in between.
    for (int attempt = 0; attempt < 10; ++attempt) {
        port = FreePort();
        const std::string conf = dir + "/nginx.conf";
        const std::string tmp = dir + "/tmp";
        // daemon off and master_process off keep nginx as the one spawned process, so the pid
        // returned is the server; pid, logs and all temp paths lie below `dir`, and root maps
        // /demo.bin to www/demo.bin.
        std::string text = "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                           "pid " +
                           dir + "/nginx.pid;\nerror_log " + dir +
                           "/logs/error.log warn;\n"
                           "events { worker_connections 256; }\nhttp {\n"
                           "    access_log off;\n    default_type application/octet-stream;\n"
                           "    sendfile on;\n    tcp_nopush on;\n    keepalive_timeout 65;\n"
                           "    client_body_temp_path " +
                           tmp +
                           "/body;\n"
                           "    proxy_temp_path " +
                           tmp +
                           "/proxy;\n"
                           "    fastcgi_temp_path " +
                           tmp +
                           "/fastcgi;\n"
                           "    uwsgi_temp_path " +
                           tmp +
                           "/uwsgi;\n"
                           "    scgi_temp_path " +
                           tmp +
                           "/scgi;\n"
                           "    server {\n        listen 127.0.0.1:" +
                           std::to_string(port) +
                           ";\n"
                           "        root " +
                           www + ";\n        location / { }\n    }\n}\n";
        const std::string log = dir + "/logs/error.log";
        // The error log is emptied on every try, so the search for "Address already in use" below
        // sees only this try.
        if (port == 0 || !WriteText(conf, text) || !WriteText(log, "")) {
            error = "cannot write the nginx configuration in " + dir;
            return -1;
        }
        pid_t pid =
            Spawn({nginx, "-p", dir + "/", "-c", conf, "-e", log}, dir + "/logs/stdout.log");
        // Noted before the result is checked, as in every other Spawn call, so KillLeftHelpers can
        // find it if the demo is killed.
        NoteHelper(root, pid);
        if (pid < 0) {
            error = "cannot start " + nginx;
            return -1;
        }
        // Polls every 20 ms for up to 10 s until the port accepts or nginx exits.
        const int64_t deadline = NowMs() + 10000;
        bool exited = false;
        while (NowMs() < deadline && !(exited = Exited(pid))) {
            if (Accepts(port)) {
                return pid;
            }
            SleepMs(20);
        }
        // When nginx exited by itself Exited already reaped it, so only a process still running is
        // stopped.
        if (!exited) {
            Stop(pid, 2000);
        }
        std::ifstream in(log);
        std::stringstream content;
        content << in.rdbuf();
        // Only a bind conflict leads to another try; any other failure ends at once with the log's
        // text as the error.
        if (content.str().find("Address already in use") == std::string::npos) {
            error = "nginx did not start: " + content.str();
            return -1;
        }
    }
    error = "no free loopback port for nginx";
    return -1;
}

// ---- The torrent's swarm ---------------------------------------------------------------------
// The torrent plug-in in the plug-in folder beside the library (built there, or installed). Empty
// when there is none (built without libtorrent).
std::string FindTorrentPlugin() {
    // dladdr on a library function gives the path of the loaded library, so the plug-in is looked
    // for next to the library actually in use.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&PYRServiceRun), &info) == 0 ||
        info.dli_fname == nullptr) {
        return {};
    }
    const std::string library = info.dli_fname;
    const size_t slash = library.rfind('/');
    const std::string plugin =
        (slash == std::string::npos ? std::string(".") : library.substr(0, slash)) +
        "/korvo/plugins/torrent.so";
    return ::access(plugin.c_str(), R_OK) == 0 ? plugin : std::string();
}

// Waits up to `timeoutMs` for `pid` to end; its exit status, or -1 (killed when still running).
int WaitExit(pid_t pid, int timeoutMs) {
    // On a timeout or an interrupt the process is stopped with no grace; a child ended by a signal
    // also yields -1.
    const int64_t deadline = NowMs() + timeoutMs;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (NowMs() >= deadline || Interrupted()) {
            Stop(pid, 0);
            return -1;
        }
        SleepMs(20);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes `dir`/demo.torrent of `file` and starts a seeder of it on 127.0.0.1. Returns the seeder's
// pid and sets `port`, or -1 and `error`.
pid_t StartSwarm(const std::string& root, const std::string& seedTool, const std::string& file,
                 const std::string& dir, std::string& torrent, uint16_t& port, std::string& error) {
    // Two runs of the tool: "make" must exit 0 within 120 s, then "seed" runs until it is stopped.
    torrent = dir + "/demo.torrent";
    const std::string log = dir + "/seed.log";
    pid_t pid = Spawn({seedTool, "make", file, std::to_string(kTorrentPieceLength), torrent}, log);
    NoteHelper(root, pid);
    if (pid < 0 || WaitExit(pid, 120000) != 0) {
        error = "cannot make a torrent of " + file + " (see " + log + ")";
        return -1;
    }
    // The seeder writes its listening port to this file; values outside 1 to 65535, or a file not
    // yet written, keep the polling going for up to 20 s.
    const std::string status = dir + "/status";
    pid = Spawn({seedTool, "seed", file, torrent, status}, log);
    NoteHelper(root, pid);
    if (pid < 0) {
        error = "cannot start " + seedTool;
        return -1;
    }
    const int64_t deadline = NowMs() + 20000;
    while (NowMs() < deadline && !Interrupted() && !Exited(pid)) {
        unsigned long value = 0;
        if ((std::ifstream(status) >> value) && value > 0 && value < 65536) {
            port = static_cast<uint16_t>(value);
            return pid;
        }
        SleepMs(20);
    }
    // Reached on the deadline, an interrupt or the seeder's own exit.
    Stop(pid, 2000);
    error = "the seeder did not start (see " + log + ")";
    return -1;
}

// ---- The demo itself -------------------------------------------------------------------------
struct FarRead {
    // Demo prints the far read's line only when waitedMs is no longer -1, that is, when the
    // blocking read was actually timed.
    PYRResult result = PYR_FAIL;
    int64_t waitedMs = -1;
    uint64_t downloadedBefore = 0; // contiguous bytes from the start when the read was issued
    bool matches = false;
};

// A second reader with a handle of its own, as a player seeking far ahead would be.
void ReadFarAhead(const std::string& uri, PYRFileConfig* const* config, uint64_t offset,
                  FarRead& out) {
    // Runs on its own thread with a handle of its own, opened through OpenAndWait like the main
    // handle and sharing the same config.
    PYRFileHandle file = nullptr;
    out.result = OpenAndWait(uri, {}, {}, &file, config);
    if (out.result != PYR_OK) {
        return;
    }
    PYRFileInfo info{};
    // With a bitmap, only the contiguous bytes from the start are counted; without one, validBytes
    // stands in.
    if (PYRFileGetInfo(file, &info) == PYR_OK && info.chunkBitmap != nullptr) {
        PYRGetFileValidBytes(&info, 0, info.totalSize, &out.downloadedBefore,
                             PYR_VALID_BYTES_CONTIGUOUS);
    } else {
        out.downloadedBefore = info.validBytes;
    }
    std::vector<uint8_t> got(kFarLength), want(kFarLength);
    uint32_t n = 0;
    AbortOnInterrupt(file);
    // The timing covers only the blocking seek-and-read, not the open before it.
    const int64_t start = NowMs();
    out.result = PYRFileSeekAndRead(file, got.data(), offset, kFarLength, &n, PYR_READ_BLOCKING);
    out.waitedMs = NowMs() - start;
    AbortOnInterrupt(nullptr);
    FillPattern(offset, want.data(), want.size());
    // A match needs PYR_OK, all 65536 bytes and equality with the pattern produced again for the
    // same offset.
    out.matches = out.result == PYR_OK && n == kFarLength && got == want;
    PYRFileClose(file);
}

// nftw callback: FTW_DEPTH visits a directory's entries before the directory itself, so remove()
// finds it empty; returning 0 keeps the walk going past entries that could not be removed.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

// Returns the exit status; every directory and helper it makes lies below `root`.
int Demo(const std::string& root, uint64_t size, bool torrent) {
    const std::string www = root + "/www";
    const std::string work = root + "/work";
    const std::string downloads = root + "/downloads";
    const std::string swarm = root + "/swarm";
    // Only one of swarm and nginx is made, depending on --torrent.
    for (const std::string& dir : {www, work, downloads, torrent ? swarm : root + "/nginx"}) {
        ::mkdir(dir.c_str(), 0700);
    }
    const std::string service = ServiceProgramBeside();
    if (service.empty()) {
        std::fprintf(stderr, "korvo demo: korvo-service is not beside %s\n",
                     SelfDirectory().c_str());
        return kExitLibrary;
    }
    std::string nginx, seedTool, plugin;
    if (torrent) {
        seedTool = SelfDirectory() + "/korvo-seed";
        plugin = FindTorrentPlugin();
        if (::access(seedTool.c_str(), X_OK) != 0 || plugin.empty()) {
            std::fprintf(stderr,
                         "korvo demo: the torrent plug-in or korvo-seed is missing (they are "
                         "built where libtorrent-rasterbar is installed: tools/setup.sh)\n");
            return kExitLibrary;
        }
    } else if ((nginx = FindNginx()).empty()) {
        std::fprintf(stderr, "korvo demo: nginx not found (install it: tools/setup.sh)\n");
        return kExitLibrary;
    }
    std::printf("korvo demo: generating a %s file\n", FormatSize(size).c_str());
    std::fflush(stdout);
    const std::string sourceHash = WriteSource(www + "/demo.bin", size);
    if (sourceHash.empty()) {
        std::fprintf(stderr, "korvo demo: cannot write %s/demo.bin\n", www.c_str());
        return kExitOutput;
    }

    pid_t nginxPid = -1, seederPid = -1, servicePid = -1;
    // Passed by address to OpenAndWait and to the far reader's thread; freed once at the end,
    // after both handles are closed.
    PYRFileConfig* config = nullptr; // the torrent plug-in's options: the swarm's one peer
    PYRFileHandle file = nullptr;
    // Starts as a failure, so every break that does not set it reports kExitLibrary.
    int status = kExitLibrary;
    std::thread farReader;
    FarRead far;
    // For a 1 MiB file: 1048576 / 32 * 25 = 819200, rounded down to 12 * 65536 = 786432. For a 32
    // KiB file the offset is 0, and the check below skips the far read, since 65536 > 32768.
    const uint64_t farOffset = std::min(kFarOffset, size / 32 * 25) / kFarLength * kFarLength;
    // A loop that runs once, so each failure can break to the single cleanup path after it.
    do {
        uint16_t port = 0;
        std::string error, uri;
        std::vector<std::string> serviceArgs{service, "start", "--work", work};
        serviceArgs.insert(serviceArgs.end(), {"--downloads", downloads});
        if (torrent) {
            std::string torrentFile;
            seederPid =
                StartSwarm(root, seedTool, www + "/demo.bin", swarm, torrentFile, port, error);
            if (seederPid < 0) {
                if (Interrupted()) {
                    status = kExitInterrupted;
                } else {
                    std::fprintf(stderr, "korvo demo: %s\n", error.c_str());
                }
                break;
            }
            uri = "file://" + torrentFile;
            const std::u16string peer = Utf16("127.0.0.1:" + std::to_string(port));
            // The torrent plug-in is given the seeder as its one peer and listens on loopback
            // only.
            if (PYRSetFileConfigPluginOption(&config, u"libtorrent", u"peers", peer.c_str()) !=
                    PYR_OK ||
                PYRSetFileConfigPluginOption(&config, u"libtorrent", u"listen_interfaces",
                                             u"127.0.0.1:0") != PYR_OK) {
                std::fprintf(stderr, "korvo demo: cannot set the torrent's options\n");
                break;
            }
            serviceArgs.push_back("--plugins");
            // The plug-in's directory is the folder passed to the service as --plugins.
            serviceArgs.push_back(plugin.substr(0, plugin.rfind('/')));
            std::printf("korvo demo: a seeder (pid %d) shares %s on 127.0.0.1:%u\n",
                        static_cast<int>(seederPid), uri.c_str(), static_cast<unsigned>(port));
        } else {
            nginxPid = StartNginx(root, nginx, root + "/nginx", www, port, error);
            if (nginxPid < 0) {
                std::fprintf(stderr, "korvo demo: %s\n", error.c_str());
                break;
            }
            uri = "http://127.0.0.1:" + std::to_string(port) + "/demo.bin";
            std::printf("korvo demo: nginx serves %s\n", uri.c_str());
        }

        servicePid = Spawn(serviceArgs, root + "/service.log");
        NoteHelper(root, servicePid);
        // The service counts as failed when it could not be started or did not come up within 10
        // s.
        if (servicePid < 0 || !WaitForService(true, 10000)) {
            std::fprintf(stderr, "korvo demo: the download service did not start (see %s)\n",
                         (root + "/service.log").c_str());
            break;
        }
        std::printf("korvo demo: a private download service runs (pid %d)\n",
                    static_cast<int>(servicePid));
        std::fflush(stdout);

        // The elapsed time runs from the open to the end of the download, so it includes the wait
        // for the open.
        const int64_t start = NowMs();
        PYRResult r = OpenAndWait(uri, {}, {}, &file, &config);
        if (r != PYR_OK) {
            status = r == PYR_ABORTED ? kExitInterrupted : Fail("cannot open " + uri, r);
            break;
        }
        // The far read only runs when its whole 64 KiB lies inside the file.
        if (farOffset + kFarLength <= size) {
            // `far` goes by reference, so this thread only reads it after join().
            farReader = std::thread(ReadFarAhead, uri, &config, farOffset, std::ref(far));
        }
        Progress progress("korvo demo:");
        PYRFileInfo info{};
        std::string path;
        r = WatchDownload(file, progress, path, info);
        progress.Finish(info.validBytes, info.totalSize);
        const int64_t elapsed = NowMs() - start;
        // Joined before `far` is read below.
        if (farReader.joinable()) {
            farReader.join();
        }
        if (r != PYR_OK) {
            status =
                r == PYR_ABORTED ? kExitInterrupted : Fail("download of " + uri + " failed", r);
            break;
        }
        const std::string resultHash = Sha256OfFile(path);
        // Clamped to at least 1 ms so the rate's division never divides by zero.
        const double seconds = static_cast<double>(std::max<int64_t>(elapsed, 1)) / 1000.0;
        std::printf("korvo demo: downloaded %s in %.2f s (%s) to %s\n", FormatSize(size).c_str(),
                    seconds, FormatRate(static_cast<double>(size) / seconds).c_str(), path.c_str());
        bool ok = resultHash == sourceHash;
        // The far read only decides the outcome when it ran.
        if (far.waitedMs >= 0) {
            ok = ok && far.matches;
            std::printf("korvo demo: read of %s at %s waited %lld ms (download was at %s): %s\n",
                        FormatSize(kFarLength).c_str(), FormatSize(farOffset).c_str(),
                        static_cast<long long>(far.waitedMs),
                        FormatSize(far.downloadedBefore).c_str(),
                        far.matches ? "bytes match the source"
                                    : ("FAILED: " + ErrorText(far.result)).c_str());
        }
        std::printf("korvo demo: sha256 %s %s\n", resultHash.c_str(),
                    resultHash == sourceHash ? "matches the source"
                                             : ("differs from the source " + sourceHash).c_str());
        std::printf("korvo demo: %s\n", ok ? "passed" : "FAILED");
        status = ok ? kExitOk : kExitLibrary;
    } while (false);

    // A thread still joinable when destroyed ends the program, so the break paths join it too.
    if (farReader.joinable()) {
        farReader.join();
    }
    if (file != nullptr) {
        PYRFileClose(file);
    }
    if (servicePid > 0) {
        // The service is first asked to stop; it gets up to 15 s, then is stopped with no grace.
        PYRServiceStop();
        const int64_t deadline = NowMs() + 15000;
        while (!Exited(servicePid) && NowMs() < deadline) {
            SleepMs(10);
        }
        if (NowMs() >= deadline) {
            Stop(servicePid, 0);
        }
    }
    // No-ops when the process was never started or has already been stopped.
    Stop(nginxPid, 5000);
    Stop(seederPid, 5000);
    PYRFreeFileConfig(&config);
    if (status == kExitInterrupted) {
        std::printf("korvo demo: interrupted\n");
    }
    std::fflush(stdout);
    return status;
}

} // namespace

// Runs in one of two roles: as the first process, which makes the root and cleans up, or as the
// fresh copy that does the demo.
int CommandDemo(const std::vector<std::string>& args, char** argv) {
    uint64_t size = kDefaultSize;
    bool torrent = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (IsHelp(args[i])) {
            std::fputs(kDemoHelp, stdout);
            return kExitOk;
        }
        if (args[i] == "--torrent") {
            torrent = true;
        } else if (args[i] == "--size" && i + 1 < args.size()) {
            // A size of 0 is rejected along with text that does not parse.
            if (!ParseSize(args[++i], size) || size == 0) {
                return BadUsage("demo", "not a size: " + args[i]);
            }
        } else {
            return BadUsage("demo", "unknown or incomplete option " + args[i]);
        }
    }
    if (const char* root = std::getenv(kRootVariable)) {
        // The first process waits for this one; should it be killed, this one stops too (through
        // the interrupt path, which stops the helpers) and removes the directory itself.
        CatchInterrupts();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const std::string parent = std::getenv(kParentVariable) ? std::getenv(kParentVariable) : "";
        if (parent != std::to_string(::getppid())) {
            ::raise(SIGTERM); // it is gone already
        }
        const int status = Demo(root, size, torrent);
        // After an interrupt the copy removes the root itself, as well as the first process doing
        // so.
        if (Interrupted()) {
            ::nftw(root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        }
        return status;
    }
    // The first process: make the private directory, run the demo in a fresh copy of this program
    // pointed at it, and remove it whatever happened.
    const char* base = std::getenv("TMPDIR");
    // TMPDIR is used only when it is absolute; mkdtemp replaces the six X's in place.
    std::string root =
        std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/korvo-demo-XXXXXX";
    if (::mkdtemp(root.data()) == nullptr) {
        std::fprintf(stderr, "korvo demo: cannot make a temporary directory: %s\n",
                     std::strerror(errno));
        return kExitOutput;
    }
    // These become XDG_RUNTIME_DIR and KORVO_REGISTRY_ROOT of the copy.
    const std::string run = root + "/run", registry = root + "/registry";
    ::mkdir(run.c_str(), 0700);
    ::mkdir(registry.c_str(), 0700);
    // Flushed before fork so that no buffered output is left in both processes.
    std::fflush(stdout);
    // The copy execs this same program with the same arguments and finds kRootVariable set.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        ::setenv("KORVO_REGISTRY_ROOT", registry.c_str(), 1);
        ::setenv(kRootVariable, root.c_str(), 1);
        ::setenv(kParentVariable, std::to_string(::getppid()).c_str(), 1);
        ::execv("/proc/self/exe", argv);
        std::fprintf(stderr, "korvo demo: cannot run itself: %s\n", std::strerror(errno));
        ::_exit(kExitLibrary);
    }
    // Ctrl-C reaches both processes: the copy stops its helpers and ends; this one then cleans up.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    int status = 0;
    // waitpid is retried when a signal interrupts it; when fork failed there is no child to wait
    // for.
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A copy ended by a signal may have left helpers running, so every pid it noted is killed.
    if (child > 0 && !WIFEXITED(status)) {
        KillLeftHelpers(root);
    }
    ::nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (child < 0) {
        return kExitLibrary;
    }
    // A copy killed by a signal maps to 128 plus the signal number.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace korvo::cli
