// The exported service functions: run the service in this process, launch the host program,
// stop the running service, ask whether one runs.
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <type_traits>

#include "KorvoDownloadManager.h"
#include "os/KorvoSettings.h"
#include "os/TextConvert.h"
#include "service/CommandChannel.h"
#include "service/PYRServiceCore.h"

static_assert(std::is_standard_layout_v<PYRServiceConfig>);
static_assert(sizeof(PYRServiceConfig) == 4 * sizeof(void*));
static_assert(offsetof(PYRServiceConfig, otherDirectory) == 3 * sizeof(void*));

namespace {

// Runs in the grandchild between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecDetached(const char* program, char* const argv[], int errorPipe) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    // Every other descriptor goes (lock files among them) but the error pipe, which closes itself
    // on a successful exec.
    if (errorPipe > 3) {
        ::syscall(SYS_close_range, 3u, static_cast<unsigned>(errorPipe - 1), 0u);
    }
    ::syscall(SYS_close_range, static_cast<unsigned>(errorPipe + 1), ~0u, 0u);
    ::execv(program, argv);
    const int error = errno;
    (void)!::write(errorPipe, &error, sizeof error);
    ::_exit(127);
}

// Double fork: the program is reparented at once (no zombie here), in a session of its own.
PYRResult LaunchDetached(const std::string& program) {
    std::string arg0 = program;
    std::string arg1 = "start";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return PYR_FAIL;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return PYR_FAIL;
    }
    if (child == 0) {
        ::close(fds[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ExecDetached(program.c_str(), argv, fds[1]);
        }
        ::_exit(grandchild < 0 ? 1 : 0);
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
    const bool forked = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return forked && n == 0 ? PYR_OK : PYR_FAIL;
}

} // namespace

extern "C" {

PYR_API PYRResult PYRServiceRun(const PYRServiceConfig* config) {
    // A missing directory takes its default (never the current directory, which may be shared
    // or be where a download lands).
    ServiceDirectories dirs;
    if (config != nullptr) {
        for (auto [given, field] : {std::pair{config->pluginDirectory, &dirs.plugins},
                                    std::pair{config->workDirectory, &dirs.work},
                                    std::pair{config->downloadDirectory, &dirs.downloads},
                                    std::pair{config->otherDirectory, &dirs.fourth}}) {
            if (given != nullptr) {
                *field = given;
            }
        }
    }
    PYRServiceCore service(dirs, ServiceTimings{});
    return service.Run();
}

PYR_API int32_t PYRServiceIsRunning(void) {
    return CommandChannel::Acquire()->ServiceRunning() ? 1 : 0;
}

PYR_API PYRResult PYRServiceStop(void) {
    std::shared_ptr<CommandChannel> channel = CommandChannel::Acquire();
    if (!channel->ServiceRunning()) {
        return PYR_OK;
    }
    DescriptorStore request;
    DescriptorStore answer;
    return channel->SendCommand(CommandChannel::kStopCommand, request, answer);
}

PYR_API PYRResult PYRServiceStart(const char16_t* programPath) {
    if (CommandChannel::Acquire()->ServiceRunning()) {
        return PYR_OK;
    }
    std::string program;
    if (programPath != nullptr) {
        if (!kvpm::Utf16ToUtf8(programPath, program)) {
            return PYR_FAIL;
        }
    } else if (!kvds::ReadServicePath(program)) {
        return PYR_SETTING_NOT_FOUND;
    }
    if (program.empty()) {
        return PYR_SETTING_NOT_FOUND;
    }
    return LaunchDetached(program);
}

} // extern "C"
