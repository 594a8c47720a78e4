// `korvo ls`, `korvo cache`, `korvo clear`, `korvo service` and `korvo version`.
#include "Korvo.h"

#include <cstdio>

namespace korvo::cli {

namespace {

const char kLsHelp[] =
    "usage: korvo ls\n"
    "Lists the service's downloads: size, bytes downloaded, percent, current rate and URI.\n"
    "The service is started when none runs.\n";

const char kCacheHelp[] =
    "usage: korvo cache [DIR] [--max SIZE]\n"
    "Shows the cache of a download directory (default: the service's download directory): the\n"
    "bytes its downloads take and the most they may take. --max sets that limit (K, M, G\n"
    "suffixes accepted). The service is started when none runs.\n";

const char kClearHelp[] =
    "usage: korvo clear\n"
    "Removes every download that no reader uses; those in use go when they are released.\n"
    "The service is started when none runs.\n";

const char kServiceHelp[] =
    "usage: korvo service start [--work DIR] [--downloads DIR] [--plugins DIR]\n"
    "       korvo service stop\n"
    "       korvo service status\n"
    "start   starts the host program korvo-service beside korvo (else the registered one) unless\n"
    "        a service runs, and waits until it answers; the options are passed to it\n"
    "stop    asks the running service to stop and waits until it has\n"
    "status  prints whether a service runs; exit status 0 when one runs, 3 otherwise\n";

const char kVersionHelp[] = "usage: korvo version\n"
                            "Prints the library's product name and version.\n";

// Accepts only --help; anything else is a usage error. -1 to go on.
int NoArguments(const std::string& command, const std::vector<std::string>& args,
                const char* help) {
    // Returns -1 for no arguments, which callers treat as "go on", because every real exit status
    // is zero or more.
    if (args.empty()) {
        return -1;
    }
    if (IsHelp(args[0])) {
        std::fputs(help, stdout);
        return kExitOk;
    }
    return BadUsage(command, "unexpected argument " + args[0]);
}

// Same convention: -1 when a service is running or was started, otherwise the kExitLibrary status
// from Fail after the error is printed.
int StartForCommand() {
    const PYRResult r = EnsureService();
    return r == PYR_OK ? -1 : Fail("cannot start the download service", r);
}

} // namespace

int CommandLs(const std::vector<std::string>& args) {
    if (int status = NoArguments("ls", args, kLsHelp); status >= 0) {
        return status;
    }
    if (int status = StartForCommand(); status >= 0) {
        return status;
    }
    // The list is allocated by PYRGetFileList and must go back through PYRFreeFileList; each URI
    // is copied with Utf8 first, so nothing read from the list is used after it is freed.
    PYRFileList* list = nullptr;
    const PYRResult r = PYRGetFileList(&list);
    if (r != PYR_OK) {
        return Fail("cannot list the downloads", r);
    }
    std::printf("%-11s %-11s %5s  %-12s %s\n", "SIZE", "VALID", "DONE", "RATE", "URI");
    // A download the service has not reopened since it started is not ready at once: give such
    // entries a moment before showing them without figures.
    const int64_t deadline = NowMs() + 3000;
    for (const PYRFileListEntry* e = list->first; e != nullptr; e = e->next) {
        const std::string uri = Utf8(e->uri);
        PYRFileInfo info{};
        // An entry that carries no info has not been reopened yet; only then is the handle polled
        // for readiness.
        bool known = e->info != nullptr;
        if (known) {
            info = *e->info;
        } else {
            PYRResult check;
            // Polls every 10 ms while the check reports PYR_WOULD_BLOCK. The deadline is shared by
            // all entries, so the whole listing waits at most about 3 s, and later entries get
            // only what time is left.
            while ((check = PYRFileCheck(e->file)) == PYR_WOULD_BLOCK && NowMs() < deadline) {
                SleepMs(10);
            }
            // Any other check result, or a failed PYRFileGetInfo, counts as unknown; that row is
            // printed with "?" in every figure column.
            known = check == PYR_OK && PYRFileGetInfo(e->file, &info) == PYR_OK;
        }
        if (!known) {
            std::printf("%-11s %-11s %5s  %-12s %s\n", "?", "?", "?", "?", uri.c_str());
            continue;
        }
        // A total size of 0 counts as 100% and avoids dividing by zero. Example: 5242880 of
        // 10485760 bytes gives "50%".
        const double percent = info.totalSize == 0
                                   ? 100.0
                                   : 100.0 * static_cast<double>(info.validBytes) / info.totalSize;
        char done[16];
        std::snprintf(done, sizeof done, "%.0f%%", percent);
        // FormatRate takes bytes per second, so info.rate is divided by 8, taking it as bits per
        // second. Example: 800000000 becomes 100000000 B/s, about "95.4 MiB/s".
        std::printf("%-11s %-11s %5s  %-12s %s\n", FormatSize(info.totalSize).c_str(),
                    FormatSize(info.validBytes).c_str(), done,
                    FormatRate(static_cast<double>(info.rate) / 8).c_str(), uri.c_str());
    }
    // The count is the list's own count field, not the number of rows printed by the loop.
    std::printf("%d download%s\n", list->count, list->count == 1 ? "" : "s");
    PYRFreeFileList(list);
    // Output goes to a buffered stdout, so only the flush shows whether it was really written; a
    // failure exits kExitOutput.
    return std::fflush(stdout) == 0 ? kExitOk : kExitOutput;
}

int CommandCache(const std::vector<std::string>& args) {
    std::string dir;
    bool setMax = false;
    uint64_t max = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (IsHelp(a)) {
            std::fputs(kCacheHelp, stdout);
            return kExitOk;
        }
        // --max takes the next argument as its value. When it is the last argument it falls to the
        // next branch and is reported as an incomplete option.
        if (a == "--max" && i + 1 < args.size()) {
            if (!ParseSize(args[++i], max)) {
                return BadUsage("cache", "not a size: " + args[i]);
            }
            setMax = true;
        } else if (!a.empty() && a[0] == '-') {
            return BadUsage("cache", "unknown or incomplete option " + a);
        } else if (dir.empty()) {
            dir = a;
        } else {
            return BadUsage("cache", "one directory only");
        }
    }
    if (int status = StartForCommand(); status >= 0) {
        return status;
    }
    const std::u16string dir16 = Utf16(dir);
    // An empty DIR is passed as a null path, which stands for the service's download directory
    // named in the help text.
    const char16_t* path = dir.empty() ? nullptr : dir16.c_str();
    if (setMax) {
        // Only the first field, the limit, is taken from the command line; the other two are
        // passed as zero.
        const PYRCacheConfig config{max, 0, 0};
        const PYRResult r = PYRSetCacheConfig(path, &config);
        if (r != PYR_OK) {
            return Fail("cannot set the cache limit", r);
        }
    }
    // The configuration is read back even after a set, so the line printed shows the limit the
    // service now holds together with its current use.
    PYRCacheConfig config{};
    const PYRResult r = PYRGetCacheConfig(path, &config);
    if (r != PYR_OK) {
        return Fail("cannot read the cache configuration", r);
    }
    std::string shown = dir;
    if (shown.empty()) {
        // When no DIR was given, the service is asked for its download directory path. If that
        // also comes back empty, the output falls back to the placeholder "(download directory)".
        shown = ConfigurationPath(kDownloadDirectoryPath);
    }
    std::printf("%s: %s used of at most %s\n",
                shown.empty() ? "(download directory)" : shown.c_str(),
                FormatSize(config.currentSize).c_str(), FormatSize(config.maxSize).c_str());
    return std::fflush(stdout) == 0 ? kExitOk : kExitOutput;
}

int CommandClear(const std::vector<std::string>& args) {
    if (int status = NoArguments("clear", args, kClearHelp); status >= 0) {
        return status;
    }
    if (int status = StartForCommand(); status >= 0) {
        return status;
    }
    const PYRResult r = PYRClearCache();
    if (r != PYR_OK) {
        return Fail("cannot clear the cache", r);
    }
    std::printf("cache cleared\n");
    return kExitOk;
}

int CommandService(const std::vector<std::string>& args) {
    if (args.empty()) {
        return BadUsage("service", "missing start, stop or status");
    }
    if (IsHelp(args[0])) {
        std::fputs(kServiceHelp, stdout);
        return kExitOk;
    }
    const std::string& action = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // --help anywhere after the action prints the help and exits before any option is checked.
    for (const std::string& a : rest) {
        if (IsHelp(a)) {
            std::fputs(kServiceHelp, stdout);
            return kExitOk;
        }
    }
    if (action == "start") {
        // The options are read in name-value pairs, so an unknown name, or a name with no value
        // after it, ends with a usage error.
        for (size_t i = 0; i < rest.size(); i += 2) {
            if ((rest[i] != "--work" && rest[i] != "--downloads" && rest[i] != "--plugins") ||
                i + 1 >= rest.size()) {
                return BadUsage("service", "unknown or incomplete option " + rest[i]);
            }
        }
        // Starting when a service is already running is reported and counted as success; in that
        // case the options are never passed on.
        if (PYRServiceIsRunning() == 1) {
            std::printf("the service is already running\n");
            return kExitOk;
        }
        // The options are passed on to the host program after "start".
        const PYRResult r = EnsureService(rest);
        if (r != PYR_OK) {
            return Fail("cannot start the download service", r);
        }
        std::printf("the service is running\n");
        return kExitOk;
    }
    // Only start takes options, so stop and status reject anything that follows them.
    if (!rest.empty()) {
        return BadUsage("service", "unexpected argument " + rest[0]);
    }
    if (action == "stop") {
        if (PYRServiceIsRunning() != 1) {
            std::printf("the service is not running\n");
            return kExitOk;
        }
        const PYRResult r = PYRServiceStop();
        if (r != PYR_OK) {
            return Fail("cannot stop the download service", r);
        }
        // PYRServiceStop only asks the service to stop, so the command waits up to 15 s for it to
        // be gone. A timeout is reported as PYR_SERVICE_IPC_ERROR.
        if (!WaitForService(false, 15000)) {
            return Fail("the service did not stop", PYR_SERVICE_IPC_ERROR);
        }
        std::printf("the service has stopped\n");
        return kExitOk;
    }
    if (action == "status") {
        const bool running = PYRServiceIsRunning() == 1;
        std::printf("the service is %s\n", running ? "running" : "not running");
        // kExitNotRunning has the value 3, the same as kExitOutput, so a script sees the same code
        // for both.
        return running ? kExitOk : kExitNotRunning;
    }
    return BadUsage("service", "unknown action " + action);
}

int CommandVersion(const std::vector<std::string>& args) {
    if (int status = NoArguments("version", args, kVersionHelp); status >= 0) {
        return status;
    }
    PYRVersionInfo v{};
    const PYRResult r = PYRGetVersion(&v);
    if (r != PYR_OK) {
        return Fail("cannot read the version", r);
    }
    // The version is printed as the product name, four dotted numbers and then the label.
    std::printf("%s %d.%d.%d.%d %s\n", v.productName, v.major, v.minor, v.release, v.build,
                v.label);
    return kExitOk;
}

} // namespace korvo::cli
