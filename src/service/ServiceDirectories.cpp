/*
 * Works out where the service keeps its state, its downloads and its plug-ins, and checks those
 * places before use. Empty directories get defaults: XDG state and cache directories for work and
 * downloads, and a folder beside the loaded code for plug-ins. PrepareServiceDirectories then
 * requires all three to be non-empty text, requires the work and download directories to pass the
 * trusted-directory check, and refuses a plug-in directory that is or lies inside either of them,
 * comparing paths with symbolic links resolved.
 */
#include "service/ServiceDirectories.h"

#include "os/DynamicLibrary.h"
#include "os/TextConvert.h"
#include "os/TrustedFile.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

// The variable counts only as an absolute path; empty or relative values fall back to HOME plus
// `fallback`, such as "/home/u" + "/.cache".
std::u16string XdgDirectory(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') {
        return kvpm::ToUtf16(value);
    }
    const char* home = std::getenv("HOME");
    return kvpm::ToUtf16(std::string(home != nullptr ? home : "") + fallback);
}

// `path` with every symbolic link of its existing part resolved, for comparing directories.
std::filesystem::path Resolved(const std::string& path) {
    std::error_code error;
    std::filesystem::path resolved =
        std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
    // When resolving fails, the lexically normalised path is compared instead, so the check still
    // runs.
    return error ? std::filesystem::path(path).lexically_normal() : resolved;
}

// True when `inner` is `outer` or lies below it.
bool WithinOrSame(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    // Compares whole path components, not characters: outer "/a/b" holds inner "/a/b/c", but not
    // "/a/bc".
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) {
            continue; // a trailing separator
        }
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

} // namespace

ServiceDirectories WithDefaultDirectories(ServiceDirectories given) {
    if (given.work.empty()) {
        given.work = XdgDirectory("XDG_STATE_HOME", "/.local/state") + u"/korvo";
    }
    if (given.downloads.empty()) {
        given.downloads = XdgDirectory("XDG_CACHE_HOME", "/.cache") + u"/korvo/downloads";
    }
    if (given.plugins.empty()) {
        const std::string beside =
            kvpm::DirectoryOfLoadedCode(reinterpret_cast<const void*>(&WithDefaultDirectories));
        // Without a known place the search finds nothing, rather than looking somewhere arbitrary.
        given.plugins = kvpm::ToUtf16(beside.empty() ? std::string("/nonexistent/korvo/plugins")
                                                     : beside + "/korvo/plugins");
    }
    return given;
}

PYRResult PrepareServiceDirectories(const ServiceDirectories& directories, std::string* problem) {
    std::string work, downloads, plugins;
    if (!kvpm::Utf16ToUtf8(directories.work, work) ||
        !kvpm::Utf16ToUtf8(directories.downloads, downloads) ||
        !kvpm::Utf16ToUtf8(directories.plugins, plugins) || work.empty() || downloads.empty() ||
        plugins.empty()) {
        *problem = "a service directory is empty or not text";
        return PYR_INVALID_PARAM;
    }
    // Work is checked before downloads; the first failure is the one reported.
    for (const std::string* dir : {&work, &downloads}) {
        std::string why;
        if (!kvpm::CheckTrustedDirectory(*dir, true, &why)) {
            *problem = (dir == &work ? "work directory " : "download directory ") + why;
            return PYR_INVALID_PARAM;
        }
    }
    // Both sides are resolved, so a symbolic link cannot hide a plug-in directory inside the work
    // or download directory.
    const std::filesystem::path pluginPath = Resolved(plugins);
    for (const std::string* dir : {&work, &downloads}) {
        if (WithinOrSame(pluginPath, Resolved(*dir))) {
            *problem = "plug-in directory " + plugins + " is or lies inside the " +
                       (dir == &work ? "work" : "download") + " directory " + *dir +
                       ": downloads must never land where code is loaded from";
            return PYR_INVALID_PARAM;
        }
    }
    return PYR_OK;
}
