// Service benchmark: korvo_service_bench PATH_TO_KORVO_SERVICE
//
// Starts a private korvo-service (its own runtime, registry and directories under a temporary
// directory), then prints
//   "round trip (command 9) over 1000 calls: median <ms> ms, p99 <ms> ms"
//   "idle service CPU over <s> s: <ms> ms (user + system)"   (KORVO_IDLE_SECONDS, default 10;
//                                                            the host's counters in /proc, as
//                                                            getrusage sees only a waited child)
//   "service resident memory: <KiB> KiB with <n> idle jobs"   for n = 0, 1 and 100
//   "round trip (command 9) while ... are saved ...: median <ms> ms, worst <ms> ms"
// Idle jobs are complete 64 KiB downloads through the built-in "File" plug-in, each opened once
// and still held by this process.
#include "os/ClientToken.h"
#include "os/TextConvert.h"
#include "service/CommandChannel.h"
#include "service/PYRServiceProtocol.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Passed to posix_spawn below, so the service inherits the XDG_RUNTIME_DIR and KORVO_REGISTRY_ROOT
// set in main and works only in the private directories.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace proto = PYRServiceProtocol;

// The protocol calls take UTF-16 text; every path and URI of the bench goes through here.
std::u16string U(const std::string& s) {
    std::u16string out;
    kvpm::Utf8ToUtf16(s, out);
    return out;
}

// CPU time (user + system) the process used so far, in milliseconds; -1 when unreadable.
double CpuMs(pid_t pid) {
    // When the process is gone the file does not open, the text stays empty, no ')' is found and
    // the result is -1.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')'); // the command name may hold spaces
    if (close == std::string::npos) {
        return -1;
    }
    // Skipping ") " leaves the stream at field 3 (the state), so the counter i matches the field
    // numbers of /proc/PID/stat: utime is field 14 and stime field 15, both in clock ticks.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
        }
    }
    // Ticks become milliseconds: for example 250 ticks at 100 ticks a second give 1000 × 250 / 100
    // = 2500 ms.
    return 1000.0 * static_cast<double>(utime + stime) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory from the "VmRSS:   1234 kB" line; atol skips the blanks after the colon and
// stops at the unit, giving 1234. -1 when no such line is read.
long RssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// Binary mode writes the bytes unchanged; the temporary stream is flushed and closed at the end of
// the statement, before the service can read the file.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: korvo_service_bench PATH_TO_KORVO_SERVICE\n");
        return 2;
    }
    // Line buffering makes each result line appear as soon as it is printed, even when stdout is a
    // pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    char tmpl[] = "/tmp/korvo-service-bench-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    for (const char* d : {"/run", "/registry", "/work", "/dl", "/src"}) {
        ::mkdir((root + d).c_str(), 0700);
    }
    ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    ::setenv("KORVO_REGISTRY_ROOT", (root + "/registry").c_str(), 1);
    CommandChannel::Instance();
    KorvoOS::ClientToken::ForThisProcess();

    const std::string work = root + "/work";
    const std::string dl = root + "/dl";
    // The service is started as "PATH start --work DIR --downloads DIR", with the path as its own
    // argv[0].
    std::vector<std::string> args = {argv[1], "start", "--work", work, "--downloads", dl};
    std::vector<char*> cargs;
    for (std::string& a : args) {
        cargs.push_back(a.data());
    }
    cargs.push_back(nullptr);
    pid_t host = -1;
    if (::posix_spawn(&host, argv[1], nullptr, nullptr, cargs.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[1]);
        return 1;
    }
    // Waits at most 500 × 10 ms = 5 s for the service; it goes on either way, and a service that
    // never came up shows as "command 9 failed".
    for (int i = 0; i < 500 && !CommandChannel::Instance().ServiceRunning(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::vector<double> ms;
    uint64_t max = 0;
    uint64_t cur = 0;
    // The loop stops at the first failure, so fewer than 1000 times may be kept; the sorted list
    // gives the median at size/2 and p99 at size × 99 / 100 (500 and 990 for 1000 calls).
    for (int i = 0; i < 1000; ++i) {
        const auto t0 = Clock::now();
        if (proto::SendGetCacheConfig(U(dl), &max, &cur) != PYR_OK) {
            std::fprintf(stderr, "command 9 failed\n");
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        std::printf("round trip (command 9) over %zu calls: median %.3f ms, p99 %.3f ms\n",
                    ms.size(), ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
    }

    {
        const char* env = std::getenv("KORVO_IDLE_SECONDS");
        // A missing, zero or negative KORVO_IDLE_SECONDS means 10 seconds.
        const int seconds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 10;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the last save settles
        const double before = CpuMs(host);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double after = CpuMs(host);
        std::printf("idle service CPU over %d s: %.0f ms (user + system, %ld ticks a second)\n",
                    seconds, after - before, ::sysconf(_SC_CLK_TCK));
    }

    const std::string payload(64 * 1024, 'k');
    int opened = 0;
    // The targets are cumulative: opened carries over, so the first pass opens none, the second
    // one job and the third 99 more, and each line reports memory with all jobs opened so far.
    for (int target : {0, 1, 100}) {
        for (; opened < target; ++opened) {
            const std::string n = std::to_string(opened);
            const std::string source = root + "/src/s" + n + ".bin";
            WriteText(source, payload);
            const std::string ddi = root + "/src/job" + n + ".ddi";
            // Each job gets its own output, .ddp and .ddr names, a 16384-byte chunk size (four
            // chunks for the 64 KiB payload) and the single File plug-in reading its source file.
            WriteText(ddi, R"({"header": {"fileType": "DDI", "version": "1.0"}, "ddi-1.0": {)"
                           R"("out_filename": "o)" +
                               n + R"(.bin", "ddp_filename": "o)" + n +
                               R"(.bin.ddp", "ddr_filename": "o)" + n +
                               R"(.bin.ddr", "chunkSize": "16384"},)"
                               R"("ddi-plugin-list-1.0": {"f1": "File"},)"
                               R"("ddi-plugin-f1": {"filename": ")" +
                               source + R"("}})");
            // The result is not checked here; whether the job came up is learned by polling its
            // info below.
            proto::SendOpen(U("file://" + ddi), u"", u"", false);
        }
        // Let every job finish and settle.
        int complete = 0;
        // Every job opened so far is polled, up to 200 × 5 ms = 1 s each; PYR_WOULD_BLOCK keeps
        // polling, any other error ends that job's polling without counting it.
        for (int i = 0; i < opened; ++i) {
            const std::u16string uri =
                U("file://" + root + "/src/job" + std::to_string(i) + ".ddi");
            DescriptorStore info;
            for (int t = 0; t < 200; ++t) {
                // Cleared before every request so fields of an earlier answer cannot count as this
                // one's.
                info = {};
                const PYRResult r = proto::SendFileInfo(uri, info);
                if (r == PYR_OK && info.GetU64("file", "validBytes") == payload.size()) {
                    ++complete;
                    break;
                }
                if (r != PYR_OK && r != PYR_WOULD_BLOCK) {
                    std::fprintf(stderr, "job %d: %d\n", i, static_cast<int>(r));
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::printf("service resident memory: %ld KiB with %d idle jobs (%d complete)\n",
                    RssKiB(host), opened, complete);
    }

    // Round trips while saves run: large downloads start and finish beside the idle jobs, and
    // each start and finish makes the service save every descriptor (flushing the payloads).
    {
        // Four 64 MiB sources with 65536-byte chunks (1024 chunks each), named L0 to L3 so they
        // never clash with the idle jobs' o0, o1, ... files.
        const int large = 4;
        const size_t largeBytes = size_t{64} << 20;
        const std::string bytes(largeBytes, 'L');
        std::vector<std::u16string> uris;
        for (int i = 0; i < large; ++i) {
            std::string n = "L";
            n += std::to_string(i);
            const std::string source = root + "/src/" + n + ".bin";
            WriteText(source, bytes);
            const std::string ddi = root + "/src/" + n + ".ddi";
            WriteText(ddi, R"({"header": {"fileType": "DDI", "version": "1.0"}, "ddi-1.0": {)"
                           R"("out_filename": ")" +
                               n + R"(.bin", "ddp_filename": ")" + n +
                               R"(.bin.ddp", "ddr_filename": ")" + n +
                               R"(.bin.ddr", "chunkSize": "65536"},)"
                               R"("ddi-plugin-list-1.0": {"f1": "File"},)"
                               R"("ddi-plugin-f1": {"filename": ")" +
                               source + R"("}})");
            uris.push_back(U("file://" + ddi));
        }
        // Only the prober thread touches during until it is joined, so no lock guards it; done is
        // atomic because main sets it while the prober reads it.
        std::atomic<bool> done{false};
        std::vector<double> during;
        std::thread prober([&] {
            while (!done.load()) {
                const auto t0 = Clock::now();
                proto::SendGetCacheConfig(U(dl), &max, &cur);
                during.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        for (const std::u16string& uri : uris) {
            proto::SendOpen(uri, u"", u"", false);
        }
        for (const std::u16string& uri : uris) {
            // Each large download gets up to 12000 × 5 ms = 60 s to report all its bytes before
            // the next one is checked.
            for (int t = 0; t < 12000; ++t) {
                DescriptorStore info;
                if (proto::SendFileInfo(uri, info) == PYR_OK &&
                    info.GetU64("file", "validBytes") == largeBytes) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000)); // the completion saves
        // The prober stops only after the completion saves have had their second, so its times
        // cover them.
        done = true;
        prober.join();
        std::sort(during.begin(), during.end());
        if (!during.empty()) {
            std::printf("round trip (command 9) while %d x %zu MiB downloads start, finish and "
                        "are saved beside %d idle jobs, over %zu calls: median %.3f ms, worst "
                        "%.3f ms\n",
                        large, largeBytes >> 20, opened, during.size(), during[during.size() / 2],
                        during.back());
        }
    }

    // An empty request asks the service to stop; waitpid then reaps it before its directories are
    // removed.
    DescriptorStore request;
    DescriptorStore answer;
    PYRService::SendCommand(CommandChannel::kStopCommand, request, answer);
    int status = 0;
    ::waitpid(host, &status, 0);
    // The path from mkdtemp is quoted for the shell; the bench exits 1 when the removal fails.
    std::string cleanup = "rm -rf '" + root + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
