// Text, sizes, the progress line, starting the service and the output path of a handle.
#include "Korvo.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <limits.h>
#include <mutex>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace korvo::cli {

std::u16string Utf16(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        uint32_t cp = 0xFFFD;
        size_t length = 1;
        if (byte < 0x80) {
            cp = byte;
        } else {
            const size_t need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
            if (need != 0 && i + need <= text.size()) {
                uint32_t value = byte & (0x7F >> need);
                bool ok = true;
                for (size_t k = 1; k < need; ++k) {
                    const auto next = static_cast<unsigned char>(text[i + k]);
                    ok = ok && (next & 0xC0) == 0x80;
                    value = (value << 6) | (next & 0x3F);
                }
                if (ok && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
                    cp = value;
                    length = need;
                }
            }
        }
        i += length;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf8(const char16_t* text) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    for (size_t i = 0; text[i] != 0; ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string ErrorText(PYRResult code) {
    // The library's message reads "(NAME) text": put the name first, then the number.
    const std::string message = Utf8(PYRGetErrorString(static_cast<uint32_t>(code)));
    if (message.size() > 2 && message[0] == '(') {
        const size_t close = message.find(") ");
        if (close != std::string::npos) {
            return message.substr(1, close - 1) + " (" + std::to_string(code) +
                   "): " + message.substr(close + 2);
        }
    }
    return message + " (" + std::to_string(code) + ")";
}

int Fail(const std::string& what, PYRResult code) {
    std::fprintf(stderr, "korvo: %s: %s\n", what.c_str(), ErrorText(code).c_str());
    return kExitLibrary;
}

int BadUsage(const std::string& command, const std::string& what) {
    std::fprintf(stderr, "korvo %s: %s\nTry 'korvo %s --help'.\n", command.c_str(), what.c_str(),
                 command.c_str());
    return kExitUsage;
}

bool IsHelp(const std::string& arg) {
    return arg == "--help" || arg == "-h";
}

bool ParseSize(const std::string& text, uint64_t& bytes) {
    size_t i = 0;
    uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
        ++i;
    }
    if (i == 0) {
        return false;
    }
    std::string suffix = text.substr(i);
    for (char& c : suffix) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    static const struct {
        const char* suffix;
        unsigned shift;
    } kSuffixes[] = {{"", 0},     {"B", 0},   {"K", 10},   {"KB", 10}, {"KIB", 10},
                     {"M", 20},   {"MB", 20}, {"MIB", 20}, {"G", 30},  {"GB", 30},
                     {"GIB", 30}, {"T", 40},  {"TB", 40},  {"TIB", 40}};
    int shift = -1;
    for (const auto& s : kSuffixes) {
        if (suffix == s.suffix) {
            shift = static_cast<int>(s.shift);
        }
    }
    if (shift < 0) {
        return false;
    }
    if (shift != 0 && value > (UINT64_MAX >> shift)) {
        return false;
    }
    bytes = value << shift;
    return true;
}

std::string FormatSize(uint64_t bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, value < 10 ? "%.2f %s" : "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string FormatRate(double bytesPerSecond) {
    if (!(bytesPerSecond > 0)) {
        return "0 B/s";
    }
    return FormatSize(static_cast<uint64_t>(std::llround(bytesPerSecond))) + "/s";
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {

std::string FormatDuration(double seconds) {
    if (!(seconds >= 0) || seconds > 99 * 3600) {
        return "--:--";
    }
    const auto total = static_cast<long>(std::ceil(seconds));
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60,
                      total % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    }
    return text;
}

constexpr int64_t kTerminalRedrawMs = 200;
constexpr int64_t kPlainLineMs = 2000;
constexpr int64_t kRateWindowMs = 1000;
// No new bytes for this long: the line says "stalled" instead of a time left.
constexpr int64_t kStalledMs = 5000;
// How long an open may wait for the service to reach the source.
constexpr int64_t kOpenTimeoutMs = 60000;

} // namespace

Progress::Progress(std::string label) : label_(std::move(label)), terminal_(::isatty(2) == 1) {}

double Progress::AverageRate(uint64_t valid) const {
    const int64_t elapsed = NowMs() - startMs_;
    if (startMs_ < 0 || elapsed <= 0 || valid < startValid_) {
        return 0;
    }
    return static_cast<double>(valid - startValid_) * 1000.0 / static_cast<double>(elapsed);
}

void Progress::Update(uint64_t valid, uint64_t total) {
    const int64_t now = NowMs();
    if (startMs_ < 0) {
        startMs_ = now;
        startValid_ = valid;
        windowMs_ = now;
        windowValid_ = valid;
        lastValid_ = valid;
        lastChangeMs_ = now;
    }
    if (valid != lastValid_) {
        lastValid_ = valid;
        lastChangeMs_ = now;
    }
    if (now - windowMs_ >= kRateWindowMs) {
        rate_ = valid >= windowValid_ ? static_cast<double>(valid - windowValid_) * 1000.0 /
                                            static_cast<double>(now - windowMs_)
                                      : 0;
        windowMs_ = now;
        windowValid_ = valid;
        fullWindow_ = true;
    } else if (!fullWindow_ && now - startMs_ >= 250) {
        rate_ = AverageRate(valid); // a first figure before the first full window
    }
    const int64_t every = terminal_ ? kTerminalRedrawMs : kPlainLineMs;
    if (lastDrawMs_ < 0 ? (terminal_ || now - startMs_ >= every) : now - lastDrawMs_ >= every) {
        lastDrawMs_ = now;
        Draw(valid, total, false);
    }
}

void Progress::Finish(uint64_t valid, uint64_t total) {
    if (startMs_ < 0) {
        Update(valid, total);
    }
    rate_ = AverageRate(valid);
    Draw(valid, total, true);
}

void Progress::Draw(uint64_t valid, uint64_t total, bool last) {
    const double percent = total == 0 ? 100.0 : 100.0 * static_cast<double>(valid) / total;
    const double left =
        rate_ > 0 && total >= valid ? static_cast<double>(total - valid) / rate_ : -1;
    char took[32];
    std::snprintf(took, sizeof took, "in %.1f s", static_cast<double>(NowMs() - startMs_) / 1000.0);
    const bool stalled = !last && valid < total && NowMs() - lastChangeMs_ >= kStalledMs;
    const std::string tail = last      ? std::string(took)
                             : stalled ? std::string("stalled")
                                       : FormatDuration(left) + " left";
    if (terminal_) {
        std::fprintf(stderr, "\r%s %5.1f%%  %s / %s  %s  %s\033[K%s", label_.c_str(), percent,
                     FormatSize(valid).c_str(), FormatSize(total).c_str(),
                     FormatRate(rate_).c_str(), tail.c_str(), last ? "\n" : "");
    } else {
        std::fprintf(stderr, "%s %.1f%%, %s of %s, %s, %s\n", label_.c_str(), percent,
                     FormatSize(valid).c_str(), FormatSize(total).c_str(),
                     FormatRate(rate_).c_str(), tail.c_str());
    }
    std::fflush(stderr);
}

std::string SelfDirectory() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return ".";
    }
    std::string path(self, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string ServiceProgramBeside() {
    const std::string program = SelfDirectory() + "/korvo-service";
    return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
}

std::vector<char*> Argv(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

int RunAndWait(const std::vector<std::string>& args) {
    std::vector<char*> argv = Argv(args);
    const pid_t child = ::fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool LaunchDetached(const std::vector<std::string>& args) {
    std::vector<char*> argv = Argv(args);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (child == 0) {
        // Between fork and exec: only async-signal-safe calls. The grandchild is reparented at
        // once, so nothing waits for it here and no zombie is left behind.
        ::setsid();
        if (::fork() == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execv(argv[0], argv.data());
            const int error = errno;
            (void)!::write(fds[1], &error, sizeof error);
            ::_exit(127);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t n;
    while ((n = ::read(fds[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

bool WaitForService(bool running, int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    while ((PYRServiceIsRunning() == 1) != running) {
        if (NowMs() >= deadline) {
            return false;
        }
        SleepMs(10);
    }
    return true;
}

PYRResult EnsureService(const std::vector<std::string>& serviceArgs) {
    if (PYRServiceIsRunning() == 1) {
        return PYR_OK;
    }
    const std::string beside = ServiceProgramBeside();
    if (!beside.empty()) {
        std::vector<std::string> argv{beside, "start"};
        argv.insert(argv.end(), serviceArgs.begin(), serviceArgs.end());
        if (!LaunchDetached(argv)) {
            return PYR_FAIL;
        }
    } else {
        const PYRResult r = PYRServiceStart(nullptr);
        if (r != PYR_OK) {
            return r;
        }
    }
    // A first start creates the work and download directories and loads the settings: allow for
    // a slow disk.
    return WaitForService(true, 10000) ? PYR_OK : PYR_SERVICE_IPC_ERROR;
}

PYRResult OutputPath(PYRFileHandle file, std::string& path) {
    uint32_t size = 0;
    PYRResult r = PYRFileGetOutputPath(file, nullptr, &size);
    if (r != PYR_OUT_OF_MEMORY) {
        return r == PYR_OK ? PYR_FAIL : r;
    }
    std::u16string buffer(size / sizeof(char16_t) + 1, u'\0');
    r = PYRFileGetOutputPath(file, buffer.data(), &size);
    if (r == PYR_OK) {
        path = Utf8(buffer.c_str());
    }
    return r;
}

std::string ConfigurationPath(uint32_t type) {
    uint32_t size = 0;
    if (PYRGetConfigurationPath(type, nullptr, &size) != PYR_OUT_OF_MEMORY) {
        return {};
    }
    std::u16string buffer(size / sizeof(char16_t) + 1, u'\0');
    if (PYRGetConfigurationPath(type, buffer.data(), &size) != PYR_OK) {
        return {};
    }
    return Utf8(buffer.c_str());
}

bool ReportSourceError(const std::string& uri, PYRFileHandle file, PYRResult failure) {
    if (file == nullptr || failure == PYR_OK || failure == PYR_ABORTED) {
        return false;
    }
    const int32_t pluginError = PYRFileGetPluginError(file);
    if (pluginError == 0 || pluginError == failure || pluginError == PYR_NOTIMPL) {
        return false;
    }
    // The service's own causes come with the plug-in directory it looked in.
    const std::string text =
        pluginError < 0 ? ServiceCauseText(pluginError, ConfigurationPath(kPluginDirectoryPath))
                        : SourceErrorText(uri, pluginError);
    if (text.empty()) {
        // The plug-in's own number still says more than the command's code.
        std::fprintf(stderr, "korvo: %s: the source's plug-in reported error %d\n", uri.c_str(),
                     static_cast<int>(pluginError));
    } else {
        std::fprintf(stderr, "korvo: %s: %s\n", uri.c_str(), text.c_str());
    }
    return true;
}

PYRResult OpenAndWait(const std::string& uri, const std::string& name, const std::string& dir,
                      PYRFileHandle* file, PYRFileConfig* const* config) {
    *file = nullptr;
    const std::u16string uri16 = Utf16(uri);
    const std::u16string name16 = Utf16(name);
    const std::u16string dir16 = Utf16(dir);
    PYRFileHandle handle = nullptr;
    PYRResult r = PYRFileOpenURIEx(uri16.c_str(), name.empty() ? nullptr : name16.c_str(),
                                   dir.empty() ? nullptr : dir16.c_str(), config, &handle,
                                   PYR_OPEN_NONBLOCKING);
    if (r != PYR_OK && r != PYR_WOULD_BLOCK) {
        return r;
    }
    if (r == PYR_WOULD_BLOCK) {
        // A blocking read of nothing at the start returns once the open has settled: it sleeps
        // on the service's job event, so the download's readiness is seen at once, without a
        // sleep and a command round trip per look. It runs on a thread of its own, so that this
        // one can abort it when the source never answers; an interrupt aborts it as well.
        std::mutex lock;
        std::condition_variable changed;
        bool settled = false;
        AbortOnInterrupt(handle);
        std::thread waiter([&] {
            uint8_t nothing = 0;
            uint32_t got = 0;
            (void)PYRFileRead(handle, &nothing, 0, &got, PYR_READ_BLOCKING);
            std::lock_guard<std::mutex> hold(lock);
            settled = true;
            changed.notify_one();
        });
        bool timedOut = false;
        {
            std::unique_lock<std::mutex> hold(lock);
            if (!changed.wait_for(hold, std::chrono::milliseconds(kOpenTimeoutMs),
                                  [&] { return settled; })) {
                timedOut = true;
                PYRFileAbort(handle); // the read ends within its next look at the flag
            }
        }
        waiter.join();
        AbortOnInterrupt(nullptr);
        if (timedOut) {
            std::fprintf(stderr, "korvo: %s: no answer from the source within %d s\n", uri.c_str(),
                         static_cast<int>(kOpenTimeoutMs / 1000));
            PYRFileClose(handle);
            return PYR_WOULD_BLOCK;
        }
        r = Interrupted() ? PYR_ABORTED : PYRFileCheck(handle);
    }
    if (r != PYR_OK) {
        // The plug-in's error says more than the command's code (an HTTP 404, say).
        ReportSourceError(uri, handle, r);
        PYRFileClose(handle);
        return r;
    }
    *file = handle;
    return PYR_OK;
}

PYRResult WatchDownload(PYRFileHandle file, Progress& progress, std::string& path,
                        PYRFileInfo& info) {
    for (;;) {
        if (Interrupted()) {
            return PYR_ABORTED;
        }
        const PYRResult r = PYRFileGetInfo(file, &info);
        if (r != PYR_OK) {
            return r;
        }
        progress.Update(info.validBytes, info.totalSize);
        if (info.validBytes >= info.totalSize) {
            const PYRResult done = OutputPath(file, path);
            if (done != PYR_WOULD_BLOCK) {
                return done;
            }
        }
        // Short enough that the end of a fast download is seen at once; each look only copies a
        // few counters from the shared block.
        SleepMs(20);
    }
}

namespace {

volatile sig_atomic_t g_interrupted = 0;
std::atomic<PYRFileHandle> g_abortOnInterrupt{nullptr};

void OnInterrupt(int) {
    g_interrupted = 1;
    // Only sets the handle's abort flag, which blocking calls test every few milliseconds.
    if (PYRFileHandle file = g_abortOnInterrupt.load()) {
        PYRFileAbort(file);
    }
}

} // namespace

void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() {
    return g_interrupted != 0;
}

void AbortOnInterrupt(PYRFileHandle file) {
    g_abortOnInterrupt.store(file);
}

} // namespace korvo::cli
