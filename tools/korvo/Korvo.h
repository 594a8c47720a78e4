// Pieces shared by the subcommands of `korvo`, the command users run. Everything here goes through
// the library's exported functions only, as any application would use them.
#pragma once

#include "KorvoDownloadManager.h"

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace korvo::cli {

// Exit statuses of every subcommand.
enum Exit : int {
    kExitOk = 0,
    kExitLibrary = 1,    // the library or the service reported an error (its code is printed)
    kExitUsage = 2,      // bad command line
    kExitOutput = 3,     // the output could not be written
    kExitNotRunning = 3, // `korvo service status`: no service runs
    kExitInterrupted = 130,
};

// ---- Text ----------------------------------------------------------------------------------
std::u16string Utf16(const std::string& text);
std::string Utf8(const char16_t* text);
// "PYR_SERVICE_IPC_ERROR (7): Service IPC error, possibly service is not running".
std::string ErrorText(PYRResult code);
// Prints "korvo: <what>: <ErrorText(code)>" on standard error and returns kExitLibrary.
int Fail(const std::string& what, PYRResult code);
// Prints "korvo: <what>" and a hint on standard error and returns kExitUsage.
int BadUsage(const std::string& command, const std::string& what);

// ---- Sizes ---------------------------------------------------------------------------------
// "1048576", "512K", "20M", "2G" (binary multiples, either case, an optional trailing "B" or
// "iB"). False for anything else or on overflow.
bool ParseSize(const std::string& text, uint64_t& bytes);
// "0 B", "12.0 KiB", "256.0 MiB", "1.50 GiB".
std::string FormatSize(uint64_t bytes);
// bytes per second as "95.3 MiB/s".
std::string FormatRate(double bytesPerSecond);

// ---- Progress ------------------------------------------------------------------------------
// The progress of one download on standard error: on a terminal one line rewritten in place
// (percent, bytes, rate, time left); otherwise a plain line every few seconds.
class Progress {
public:
    explicit Progress(std::string label);
    // Call as often as wanted; draws at most a few times a second.
    void Update(uint64_t valid, uint64_t total);
    // Draws the last state (with the average rate and the time taken) and ends the line.
    void Finish(uint64_t valid, uint64_t total);
    double AverageRate(uint64_t valid) const; // bytes per second since the first update

private:
    void Draw(uint64_t valid, uint64_t total, bool last);

    std::string label_;
    bool terminal_;
    int64_t startMs_ = -1;
    uint64_t startValid_ = 0;
    int64_t lastDrawMs_ = -1;
    int64_t windowMs_ = -1;    // start of the rate window
    uint64_t windowValid_ = 0; // bytes at the start of the rate window
    double rate_ = 0;          // bytes per second, over the last window
    bool fullWindow_ = false;  // rate_ comes from a whole window
    uint64_t lastValid_ = 0;
    int64_t lastChangeMs_ = 0; // when the byte count last moved
};

int64_t NowMs(); // monotonic milliseconds
void SleepMs(int ms);

// ---- Processes and the service -------------------------------------------------------------
// Directory of the running program (from /proc/self/exe), without the trailing slash.
std::string SelfDirectory();
// The host program beside this one, or empty when there is none.
std::string ServiceProgramBeside();
// `args` as the null-terminated array exec takes (pointing into `args`).
std::vector<char*> Argv(const std::vector<std::string>& args);
// Runs `args` (the program looked up on PATH unless it names a path) and waits for it: its exit
// status (127 when the program could not be run), 128 + the signal that ended it, or -1 when no
// process could be made.
int RunAndWait(const std::vector<std::string>& args);
// Starts `argv` as a process of its own session, with standard streams on /dev/null, and does
// not wait for it. False when it could not be started.
bool LaunchDetached(const std::vector<std::string>& argv);
// Makes sure a service runs: when none does, starts the host program beside this one (with
// `serviceArgs` after "start"), else the registered one, then waits for it to answer. 0 or the
// error to report (PYR_SETTING_NOT_FOUND when there is no program to start, PYR_SERVICE_IPC_ERROR
// when it did not come up).
PYRResult EnsureService(const std::vector<std::string>& serviceArgs = {});
// Waits until PYRServiceIsRunning gives `running`; false after `timeoutMs`.
bool WaitForService(bool running, int timeoutMs);

// ---- Handles -------------------------------------------------------------------------------
// The final path of a complete download (two-call size protocol). 0, PYR_WOULD_BLOCK before the
// download is complete, or the error.
PYRResult OutputPath(PYRFileHandle file, std::string& path);
// Opens `uri` non-blocking and waits until it can be read: PYR_ABORTED on an interrupt,
// PYR_WOULD_BLOCK when the service could not reach the source within a minute. On 0 *file holds
// one reference; on failure *file is null. `config` (optional) carries plug-in options.
PYRResult OpenAndWait(const std::string& uri, const std::string& name, const std::string& dir,
                      PYRFileHandle* file, PYRFileConfig* const* config = nullptr);
// The types of PYRGetConfigurationPath korvo asks for.
constexpr uint32_t kPluginDirectoryPath = 1;
constexpr uint32_t kDownloadDirectoryPath = 2;
// A path the service keeps, by type; empty when it cannot be had.
std::string ConfigurationPath(uint32_t type);
// "host:port" of an http or https URI (default port filled in, no user part); empty for others.
std::string SourceHost(const std::string& uri);
// The meaning of the built-in HTTP plug-in's error number for `uri`'s server ("the certificate of
// host:443 did not verify: ..."), or of the torrent plug-in's for an address of a ".torrent"
// file; empty when the number or the URI is neither plug-in's.
std::string SourceErrorText(const std::string& uri, int32_t pluginError);
// The meaning of one of the service's own causes (a negative PYR_CAUSE_ number: no plug-in could
// take the download), naming `pluginDirectory` where it looked; empty for any other number.
std::string ServiceCauseText(int32_t cause, const std::string& pluginDirectory);
// After `failure` on `file` (neither 0 nor an interrupt), prints what the source's plug-in
// reported, when it reported something; true when a line was printed.
bool ReportSourceError(const std::string& uri, PYRFileHandle file, PYRResult failure);
// Watches an open download until it is complete, drawing `progress`: 0 and the final path, the
// error that stopped it, or PYR_ABORTED on an interrupt. `info` holds the last state seen.
PYRResult WatchDownload(PYRFileHandle file, Progress& progress, std::string& path,
                        PYRFileInfo& info);

// Writes all of [data, data + size) to `fd`: 0, or the errno of the failed write.
int WriteAllTo(int fd, const uint8_t* data, size_t size);

// ---- Placing a finished download ---------------------------------------------------------------
// True when `path` lies in `directory` (the same directory once links are resolved).
bool InDirectory(const std::string& path, const std::string& directory);
// Copies the `size` bytes of the complete download `file` into `directory` under the file-name
// part of `name`: through a unique temporary file, synced, then given the name, or "name(1)" and
// on when it is taken (a file there is never replaced). kExitOk with `placed` set; otherwise the
// exit status, with the reason printed (nothing is left behind).
int CopyDownloadInto(PYRFileHandle file, uint64_t size, const std::string& directory,
                     const std::string& name, std::string& placed);

// ---- Interrupts ----------------------------------------------------------------------------
// SIGINT and SIGTERM set a flag (and abort the handle given to AbortOnInterrupt) instead of
// ending the program, so that handles are closed and helpers stopped.
void CatchInterrupts();
bool Interrupted();
// The handle whose blocking calls an interrupt ends (null for none).
void AbortOnInterrupt(PYRFileHandle file);

// ---- Subcommands (argv starts after the subcommand's name) -----------------------------------
int CommandGet(const std::vector<std::string>& args);
int CommandCat(const std::vector<std::string>& args);
int CommandLs(const std::vector<std::string>& args);
int CommandCache(const std::vector<std::string>& args);
int CommandClear(const std::vector<std::string>& args);
int CommandService(const std::vector<std::string>& args);
int CommandVersion(const std::vector<std::string>& args);
int CommandDemo(const std::vector<std::string>& args, char** argv);
// Built when the HTTP server library is there (KORVO_HAVE_SERVE).
int CommandServe(const std::vector<std::string>& args);
int CommandPlay(const std::vector<std::string>& args);
// Built when libfuse 3 is there (KORVO_HAVE_MOUNT).
int CommandMount(const std::vector<std::string>& args);
int CommandUmount(const std::vector<std::string>& args);

bool IsHelp(const std::string& arg);

} // namespace korvo::cli
