/*
 * Splits UTF-16 paths as text on either separator, and provides file system helpers that first
 * turn the path into UTF-8 through ToNativePath. NameStart finds where the last component begins
 * and ExtensionDot builds on it, so every splitting function agrees on what the last component is.
 */
#include "os/PathUtils.h"

#include "os/TextConvert.h"

#include <cerrno>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kvpm {
namespace {

bool IsSeparator(char16_t c) {
    return c == u'/' || c == u'\\';
}

// Index just past the last separator (0 when there is none).
size_t NameStart(std::u16string_view path) {
    for (size_t i = path.size(); i > 0; --i) {
        if (IsSeparator(path[i - 1])) {
            return i;
        }
    }
    return 0;
}

// Position of the extension's dot within the last component, or npos.
size_t ExtensionDot(std::u16string_view path) {
    size_t start = NameStart(path);
    // A dot before start lies in a directory name. A dot exactly at start, as in ".cfg", counts as
    // the extension.
    size_t dot = path.rfind(u'.');
    if (dot == std::u16string_view::npos || dot < start) {
        return std::u16string_view::npos;
    }
    return dot;
}

} // namespace

bool ToNativePath(std::u16string_view path, std::string& out) {
    // A NUL would cut the C string that the system calls receive, so they would name a different
    // file.
    if (!Utf16ToUtf8(path, out) || out.find('\0') != std::string::npos) {
        out.clear();
        return false;
    }
    return true;
}

std::u16string FullPath(std::u16string_view path) {
    std::u16string unchanged(path);
    std::string native;
    if (path.empty() || !ToNativePath(path, native)) {
        return unchanged;
    }
    std::string joined;
    // native is non-empty here because the UTF-16 input was non-empty.
    if (native[0] == '/') {
        joined = native;
    } else {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            return unchanged;
        }
        joined = std::string(cwd) + "/" + native;
    }
    // Lexical normalisation over the '/'-separated components.
    std::vector<std::string> parts;
    size_t i = 0;
    // The <= lets the last component, which has no '/' after it, be read too, and i = next + 1
    // past the end stops the loop. Example: "/a/./b//../c" gives parts a and c, and the result
    // "/a/c".
    while (i <= joined.size()) {
        size_t next = joined.find('/', i);
        if (next == std::string::npos) {
            next = joined.size();
        }
        std::string part = joined.substr(i, next - i);
        if (part.empty() || part == ".") {
            // repeated '/' or a "." component
        } else if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else {
            parts.push_back(std::move(part));
        }
        i = next + 1;
    }
    std::string result;
    for (const auto& part : parts) {
        result += "/";
        result += part;
    }
    // When every component cancels out, as in "/..", the result is the root.
    if (result.empty()) {
        result.push_back('/');
    } else if (native.back() == '/') {
        result += "/";
    }
    // A result this long is too long for the system calls, so it counts as a failure.
    if (result.size() >= PATH_MAX) {
        return unchanged;
    }
    std::u16string wide;
    if (!Utf8ToUtf16(result, wide)) {
        return unchanged;
    }
    return wide;
}

std::u16string FileNameAndExtension(std::u16string_view path) {
    return std::u16string(path.substr(NameStart(path)));
}

std::u16string FileNameWithoutExtension(std::u16string_view path) {
    size_t start = NameStart(path);
    size_t dot = ExtensionDot(path);
    size_t end = dot == std::u16string_view::npos ? path.size() : dot;
    return std::u16string(path.substr(start, end - start));
}

std::u16string Extension(std::u16string_view path) {
    size_t dot = ExtensionDot(path);
    if (dot == std::u16string_view::npos) {
        return {};
    }
    return std::u16string(path.substr(dot));
}

std::u16string DriveAndDirectory(std::u16string_view path) {
    return std::u16string(path.substr(0, NameStart(path)));
}

bool Exists(std::u16string_view path) {
    std::string native;
    if (path.empty() || !ToNativePath(path, native)) {
        return false;
    }
    struct stat st;
    return lstat(native.c_str(), &st) == 0; // a link, even a dangling one, takes its name
}

bool IsDirectory(std::u16string_view path) {
    std::string native;
    if (path.empty() || !ToNativePath(path, native)) {
        return false;
    }
    struct stat st;
    // stat follows links, so a link to a directory counts as a directory.
    return stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectory(std::u16string_view path) {
    std::string native;
    if (path.empty() || !ToNativePath(path, native)) {
        return false;
    }
    // The umask still narrows 0777.
    if (mkdir(native.c_str(), 0777) == 0) {
        return true;
    }
    struct stat st;
    // An existing entry counts as success only when it is a directory. A file of that name fails.
    return errno == EEXIST && stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::u16string TemporaryFileName(std::u16string_view directory) {
    std::string native;
    if (directory.empty() || !ToNativePath(directory, native)) {
        return {};
    }
    if (native.back() != '/') {
        native += '/';
    }
    native += "modXXXXXX";
    // mkostemp replaces the six X characters in place and creates the file exclusively, so no
    // other caller gets the returned name.
    int fd = mkostemp(native.data(), O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    // Only the name is returned. The empty file stays on disk.
    close(fd);
    std::u16string wide;
    if (!Utf8ToUtf16(native, wide)) {
        // The file is removed so that none is left behind whose name the caller never learns.
        unlink(native.c_str());
        return {};
    }
    return wide;
}

} // namespace kvpm
