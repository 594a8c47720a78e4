// Helpers shared by every test program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace korvo::test {

// The private directory this test process was given at start-up (removed when it exits).
// XDG_RUNTIME_DIR points at "<root>/run" and KORVO_REGISTRY_ROOT at "<root>/registry".
const std::string& TestRoot();

// A fresh, empty directory below TestRoot().
std::string MakeTempDir(const std::string& prefix = "t");

// Points HOME, XDG_CACHE_HOME and XDG_STATE_HOME at fresh directories below TestRoot(), for tests
// that start the service the way users do (`korvo service start` takes its defaults from them):
// this process and its children then keep nothing in the user's real directories.
void UsePrivateHome();

// Whole-file helpers for fixtures; both abort the test (ADD_FAILURE) on error.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// A loopback TCP port nothing listens on (bound for a moment to learn a free one, then closed, so
// a connect there is refused); 0 when none could be had.
uint16_t PortNobodyListensOn();

// How long a child killed with SIGKILL may take to be gone. A thread of it in an uninterruptible
// disk wait (a flush, or the block layer throttling writeback on a busy disk) keeps the process
// until the wait ends, which a loaded machine stretches to seconds.
inline constexpr std::chrono::seconds kKilledExitBound{30};

// A child process started from a program path and arguments. The child inherits the environment,
// so it shares this test's private directories. The destructor kills a child still running.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Starts `program` with `args` (argv[0] is the program). Returns false if it could not start.
    // Standard output and standard error go to the files named, when given.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::string& stdoutPath = {}, const std::string& stderrPath = {});
    // Waits for the exit; returns the exit status, 128+signal when killed by a signal, or -1 on
    // time-out (the child keeps running).
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void Kill(int signal = 9);
    pid_t Pid() const { return pid_; }
    bool Running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// A program run to its end: its exit status (128 + signal; -1 when it could not be started, or
// did not end within the time given and was killed) and what it wrote to its standard output and
// standard error.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};
ProgramRun RunToEnd(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs `body` in a forked child as the unprivileged user "nobody" (uid and gid 65534, no
// supplementary groups) and returns the child's exit status: `body`'s result, 128+signal when it
// was killed, or 125 when privileges could not be dropped. Returns -1 without forking when this
// process is not root (the caller is unprivileged already: nothing to drop). `body` must report
// through its result (0 for success), not through test assertions; it runs in a copy of this
// process that ends with _exit.
int RunUnprivileged(const std::function<int()>& body);
constexpr uid_t kUnprivilegedUid = 65534;

// Plants `name` in the directory `dir` as "nobody" (through RunUnprivileged): a file holding
// `content`, or with `directory` an empty directory (mode 0700). `dir` is reached through a
// descriptor this process opened, so its ancestors (the private test root) need not be open to
// "nobody"; `dir` itself is opened to everyone only while the child runs. False when it could not
// be done (not root, or the name exists).
bool PlantAsUnprivileged(const std::string& dir, const std::string& name,
                         const std::string& content = {}, bool directory = false);

// Peak resident memory of this process so far (VmHWM), in KiB; 0 when it cannot be read.
uint64_t PeakResidentKiB();

// Polls `condition` every millisecond until it holds or `timeout` passes; returns its last value.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace korvo::test
