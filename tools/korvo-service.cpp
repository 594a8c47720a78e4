// korvo-service: hosts the download service.
//
//   korvo-service [start] [--work DIR] [--downloads DIR] [--plugins DIR]
//   korvo-service --register
//
// Defaults: work directory ${XDG_STATE_HOME:-~/.local/state}/korvo, downloads
// ${XDG_CACHE_HOME:-~/.cache}/korvo/downloads, plug-ins the "korvo/plugins" folder beside the
// library (in the build tree as in an installed one). "--register" stores this
// program's absolute path as "PYRServicePath" for the current user, so that PYRServiceStart can
// launch it. Prints one line at start and one at exit to standard error.
#include "KorvoDownloadManager.h"
#include "os/KorvoSettings.h"
#include "os/TextConvert.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Home() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? home : "";
}

std::string XdgDir(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') {
        return value;
    }
    return Home() + fallback;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectories(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string part = path.substr(0, i);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    return IsDirectory(path);
}

// The "korvo/plugins" folder beside the library, which the library takes by default too (the build
// tree has one, as an installed tree does); named here so the start line can print it.
std::string DefaultPluginDirectory() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&PYRServiceRun), &info) == 0 ||
        info.dli_fname == nullptr) {
        return {}; // the library's own default; never the current directory
    }
    const std::string library = info.dli_fname;
    const size_t slash = library.rfind('/');
    return (slash == std::string::npos ? std::string(".") : library.substr(0, slash)) +
           "/korvo/plugins";
}

int Usage() {
    std::fprintf(stderr,
                 "usage: korvo-service [start] [--work DIR] [--downloads DIR] [--plugins DIR]\n"
                 "       korvo-service --register\n");
    return 2;
}

int Register() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "korvo-service: cannot find its own path\n");
        return 1;
    }
    self[n] = '\0';
    if (!kvds::SetSetting(kvds::SettingsScope::Settings, kvds::kServicePathKey,
                          kvds::kServicePathValue, std::string(self))) {
        std::fprintf(stderr, "korvo-service: cannot register %s\n", self);
        return 1;
    }
    std::fprintf(stderr, "korvo-service: registered %s\n", self);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string work = XdgDir("XDG_STATE_HOME", "/.local/state") + "/korvo";
    std::string downloads = XdgDir("XDG_CACHE_HOME", "/.cache") + "/korvo/downloads";
    std::string plugins;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--register" && argc == 2) {
            return Register();
        }
        if (arg == "start" && i == 1) {
            continue;
        }
        if (i + 1 >= argc) {
            return Usage();
        }
        if (arg == "--work") {
            work = argv[++i];
        } else if (arg == "--downloads") {
            downloads = argv[++i];
        } else if (arg == "--plugins") {
            plugins = argv[++i];
        } else {
            return Usage();
        }
    }
    if (plugins.empty()) {
        plugins = DefaultPluginDirectory();
    }
    if (!MakeDirectories(work) || !MakeDirectories(downloads)) {
        std::fprintf(stderr, "korvo-service: cannot create %s or %s\n", work.c_str(),
                     downloads.c_str());
        return 1;
    }
    const std::u16string work16 = kvpm::ToUtf16(work);
    const std::u16string downloads16 = kvpm::ToUtf16(downloads);
    const std::u16string plugins16 = kvpm::ToUtf16(plugins);
    const PYRServiceConfig config{plugins.empty() ? nullptr : plugins16.c_str(), work16.c_str(),
                                  downloads16.c_str(), nullptr};
    std::fprintf(stderr, "korvo-service: pid %d, work %s, downloads %s, plug-ins %s\n",
                 static_cast<int>(::getpid()), work.c_str(), downloads.c_str(),
                 plugins.empty() ? "(beside the library)" : plugins.c_str());
    const PYRResult result = PYRServiceRun(&config);
    std::fprintf(stderr, "korvo-service: pid %d ended with %d\n", static_cast<int>(::getpid()),
                 static_cast<int>(result));
    return static_cast<int>(result);
}
