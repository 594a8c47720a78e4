// `korvo get` and `korvo cat`: a download through the service, watched or read while it runs.
#include "CatReads.h"
#include "Korvo.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <signal.h>
#include <unistd.h>
#include <vector>

namespace korvo::cli {

namespace {

const char kGetHelp[] =
    "usage: korvo get URI [-o NAME] [--dir DIR]\n"
    "Downloads URI through the download service and prints the path of the finished file.\n"
    "  -o NAME     name of the finished file (its directory part is ignored)\n"
    "  --dir DIR   directory of the finished file (default: the current directory)\n"
    "The finished file is handed over: the service forgets the download and deletes its\n"
    "companion files, so no cache limit ever evicts the file. An interrupted download stays\n"
    "with the service and goes on from where it stopped when asked for again.\n"
    "When the service already holds URI for other readers (a `korvo cat` of it, say), its file\n"
    "stays with it and a copy is written here instead; a file of the same name is never\n"
    "replaced: the copy is then named NAME(1), NAME(2) ...\n"
    "A source that changes during the download is fetched again whole.\n"
    "A progress line (percent, bytes, rate, time left) goes to standard error; when that is not\n"
    "a terminal, a plain line every two seconds. The service is started when none runs.\n";

const char kCatHelp[] =
    "usage: korvo cat URI [--offset N] [--length N]\n"
    "Writes the bytes of URI to standard output in order, while the service downloads it.\n"
    "  --offset N  start N bytes into the file (K, M, G suffixes accepted)\n"
    "  --length N  write at most N bytes\n"
    "The service is started when none runs.\n";

// Restarts of a download whose source changed that `korvo get` follows before it gives up.
constexpr int kSourceRestarts = 8;

} // namespace

int CommandGet(const std::vector<std::string>& args) {
    std::string uri, name, dir;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (IsHelp(a)) {
            std::fputs(kGetHelp, stdout);
            return kExitOk;
        }
        if ((a == "-o" || a == "--dir") && i + 1 < args.size()) {
            (a == "-o" ? name : dir) = args[++i];
        } else if (!a.empty() && a[0] == '-') {
            return BadUsage("get", "unknown or incomplete option " + a);
        } else if (uri.empty()) {
            uri = a;
        } else {
            return BadUsage("get", "one URI only");
        }
    }
    if (uri.empty()) {
        return BadUsage("get", "missing URI");
    }
    // Like any downloader run from a shell: into the current directory unless told otherwise.
    if (dir.empty() || dir[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            return Fail("cannot tell the current directory", PYR_FAIL);
        }
        dir = dir.empty() ? std::string(cwd) : std::string(cwd) + "/" + dir;
    }
    CatchInterrupts();
    PYRResult r = EnsureService();
    if (r != PYR_OK) {
        return Fail("cannot start the download service", r);
    }
    PYRFileHandle file = nullptr;
    r = OpenAndWait(uri, name, dir, &file);
    // The service holds the address already, for readers of its own: its file stays theirs, and
    // this one gets a copy once the download is complete.
    const bool held = r == PYR_OUTPATH_ALREADY_SET || r == PYR_OUTFILENAME_ALREADY_SET;
    if (held) {
        r = OpenAndWait(uri, {}, {}, &file);
    }
    if (r == PYR_ABORTED) {
        return kExitInterrupted;
    }
    if (r != PYR_OK) {
        return Fail("cannot open " + uri, r);
    }
    Progress progress("korvo: get");
    PYRFileInfo info{};
    std::string path;
    r = WatchDownload(file, progress, path, info);
    // A source that changed during the download restarts it under a new shared timestamp: the
    // handle that watched the old version is invalid, and a new one follows the new version.
    for (int restarts = 0; r == PYR_INVALID_FILE_HANDLE && restarts < kSourceRestarts;
         ++restarts) {
        std::fprintf(stderr, "\nkorvo: %s changed during the download; fetching it again\n",
                     uri.c_str());
        PYRFileHandle again = nullptr;
        r = held ? OpenAndWait(uri, {}, {}, &again) : OpenAndWait(uri, name, dir, &again);
        if (r != PYR_OK) {
            break;
        }
        PYRFileClose(file);
        file = again;
        r = WatchDownload(file, progress, path, info);
    }
    if (info.totalSize != 0 || r == PYR_OK) {
        progress.Finish(info.validBytes, info.totalSize);
    }
    if (r == PYR_ABORTED) {
        PYRFileClose(file);
        std::fprintf(stderr, "korvo: interrupted; the service keeps the partial download\n");
        return kExitInterrupted;
    }
    if (r == PYR_NOTIMPL) {
        PYRFileClose(file);
        return Fail(uri + " is a local file, read directly: nothing to download", r);
    }
    if (r != PYR_OK) {
        ReportSourceError(uri, file, r);
        PYRFileClose(file);
        return Fail("download of " + uri + " failed", r);
    }
    if (held || !InDirectory(path, dir)) {
        // Held for other readers, or kept elsewhere (a download the service remembered from
        // before): the service's file stays with it.
        std::string placed;
        const int status =
            CopyDownloadInto(file, info.totalSize, dir, name.empty() ? path : name, placed);
        PYRFileClose(file);
        if (status != kExitOk) {
            return status;
        }
        std::printf("%s\n", placed.c_str());
        return std::fflush(stdout) == 0 ? kExitOk : kExitOutput;
    }
    // The file is the user's now: the service removes the download once this handle closes,
    // deleting its companion files and keeping the output (the close returns once they are gone).
    r = PYRFileRemove(file, 1, 0);
    PYRFileClose(file);
    if (r != PYR_OK) {
        return Fail("cannot hand " + path + " over from the download service", r);
    }
    std::printf("%s\n", path.c_str());
    return std::fflush(stdout) == 0 ? kExitOk : kExitOutput;
}

int CommandCat(const std::vector<std::string>& args) {
    std::string uri;
    uint64_t offset = 0;
    uint64_t length = UINT64_MAX;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (IsHelp(a)) {
            std::fputs(kCatHelp, stdout);
            return kExitOk;
        }
        if ((a == "--offset" || a == "--length") && i + 1 < args.size()) {
            if (!ParseSize(args[i + 1], a == "--offset" ? offset : length)) {
                return BadUsage("cat", "not a size: " + args[i + 1]);
            }
            ++i;
        } else if (!a.empty() && a[0] == '-') {
            return BadUsage("cat", "unknown or incomplete option " + a);
        } else if (uri.empty()) {
            uri = a;
        } else {
            return BadUsage("cat", "one URI only");
        }
    }
    if (uri.empty()) {
        return BadUsage("cat", "missing URI");
    }
    // A reader that went away (`korvo cat URI | head`) ends the copy quietly: EPIPE, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    CatchInterrupts();
    PYRResult r = EnsureService();
    if (r != PYR_OK) {
        return Fail("cannot start the download service", r);
    }
    PYRFileHandle file = nullptr;
    // The read tells a new download where to begin: its first connection asks for the whole run
    // there at once, not for the source's first block.
    PYRFileConfig* config = nullptr;
    {
        const std::string at = std::to_string(offset);
        const std::u16string at16(at.begin(), at.end());
        if (PYRSetFileConfigPluginOption(&config, u"urifile1", u"FirstOffset", at16.c_str()) !=
            PYR_OK) {
            PYRFreeFileConfig(&config); // only a hint: the read works without it
        }
    }
    r = OpenAndWait(uri, {}, {}, &file, config != nullptr ? &config : nullptr);
    PYRFreeFileConfig(&config);
    if (r == PYR_ABORTED) {
        return kExitInterrupted;
    }
    if (r != PYR_OK) {
        return Fail("cannot open " + uri, r);
    }
    PYRFileInfo info{};
    r = PYRFileGetInfo(file, &info);
    uint64_t remaining = 0;
    if (r == PYR_OK && offset < info.totalSize) {
        remaining = std::min(length, info.totalSize - offset);
        r = PYRFileSeek(file, static_cast<int64_t>(offset), PYR_SEEK_FROM_START, nullptr);
    }
    // Reads of what is there, up to 4 MiB (see CatReadSize); a read waits for at most 256 KiB
    // beyond what is there, so output follows the download closely.
    constexpr uint32_t kBuffer = 4u << 20;
    constexpr uint32_t kLeast = 256u << 10;
    std::vector<uint8_t> buffer(kBuffer);
    int status = kExitOk;
    uint64_t position = offset;
    AbortOnInterrupt(file);
    while (r == PYR_OK && remaining > 0) {
        // The bitmap only sizes the read: the read itself checks every chunk under the lock.
        if (info.validBytes < info.totalSize && (r = PYRFileGetInfo(file, &info)) != PYR_OK) {
            break;
        }
        const uint32_t want = CatReadSize(info, position, remaining, kLeast, kBuffer);
        uint32_t got = 0;
        r = PYRFileRead(file, buffer.data(), want, &got, PYR_READ_BLOCKING);
        if (r != PYR_OK) {
            break;
        }
        if (got == 0) {
            r = PYR_FAIL;
            break;
        }
        // EPIPE (the reader went away) lets the caller stop quietly.
        const int error = WriteAllTo(1, buffer.data(), got);
        if (error == EPIPE) {
            break;
        }
        if (error != 0) {
            std::fprintf(stderr, "korvo: cannot write the output: %s\n", std::strerror(error));
            status = kExitOutput;
            break;
        }
        remaining -= got;
        position += got;
    }
    AbortOnInterrupt(nullptr);
    if (r == PYR_INVALID_FILE_HANDLE) {
        // The bytes written so far are of a version the source no longer has.
        std::fprintf(stderr, "korvo: %s changed while it was read; its bytes would mix two "
                             "versions\n",
                     uri.c_str());
    } else if (r != PYR_OK && !(r == PYR_ABORTED && Interrupted())) {
        ReportSourceError(uri, file, r);
    }
    PYRFileClose(file);
    if (r == PYR_ABORTED && Interrupted()) {
        return kExitInterrupted;
    }
    if (r != PYR_OK) {
        return Fail("cannot read " + uri, r);
    }
    return status;
}

} // namespace korvo::cli
