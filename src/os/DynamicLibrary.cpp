/*
 * Wraps dlopen, dlsym and dlclose behind a move-only handle and adds a checked loading path for
 * plug-ins. TrustedLibraryDirectory holds an opened, vetted directory descriptor. OpenTrusted
 * names a file relative to that descriptor, checks the file through it, loads it by path, and then
 * confirms that the name still refers to the checked inode. FileNames, ListDirectory and
 * DirectoryOfLoadedCode are listing helpers that return sorted names or a directory string.
 */
#include "os/DynamicLibrary.h"

#include "os/PathUtils.h"
#include "os/TextConvert.h"
#include "os/TrustedFile.h"

#include <algorithm>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvpm {

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    // The self-check matters: without it, Close would unload the library that is about to be taken
    // over.
    if (this != &other) {
        Close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

bool DynamicLibrary::Open(std::u16string_view path) {
    Close();
    std::string native;
    if (!ToNativePath(path, native) || native.empty()) {
        return false;
    }
    // dlopen takes a bare name as a search-path lookup: make sure a path is always a path.
    if (native.find('/') == std::string::npos) {
        native.insert(0, "./");
    }
    handle_ = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle_ != nullptr;
}

bool DynamicLibrary::OpenTrusted(const TrustedLibraryDirectory& directory, std::u16string_view name,
                                 std::string* problem) {
    Close();
    std::string native;
    if (!directory.IsOpen() || !Utf16ToUtf8(name, native) || native.empty() ||
        native.find('/') != std::string::npos || native == "." || native == "..") {
        if (problem != nullptr) {
            *problem = "plug-in name refused";
        }
        return false;
    }
    std::string why;
    const int fd = OpenTrustedFileAt(directory.Descriptor(), native.c_str(), O_RDONLY, 0, &why);
    if (fd < 0) {
        if (problem != nullptr) {
            *problem = directory.Path() + "/" + why;
        }
        return false;
    }
    // The directory is one nobody else may write, so the checked file is the one the name still
    // gives; the loader's own identity check (device and inode) then matches a library loaded
    // before. (Loading through "/proc/self/fd/N" would not do: the loader takes a name it has seen
    // before for the library loaded under it, and descriptor numbers are reused.)
    struct stat checked{};
    // The identity is taken before closing because the descriptor is needed only for this check;
    // if fstat fails, nothing is loaded.
    const bool statted = fstat(fd, &checked) == 0;
    close(fd);
    const std::string path = directory.Path() + "/" + native;
    handle_ = statted ? dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (handle_ == nullptr) {
        if (problem != nullptr) {
            const char* error = dlerror();
            *problem = path + ": not loadable" +
                       (error != nullptr ? std::string(" (") + error + ")" : std::string());
        }
        return false;
    }
    struct stat loaded{};
    // This runs after dlopen, with links not followed. If the entry now names another inode, the
    // library just loaded is unloaded again and the call fails.
    if (fstatat(directory.Descriptor(), native.c_str(), &loaded, AT_SYMLINK_NOFOLLOW) != 0 ||
        loaded.st_dev != checked.st_dev || loaded.st_ino != checked.st_ino) {
        Close();
        if (problem != nullptr) {
            *problem = path + ": replaced while it was being loaded";
        }
        return false;
    }
    return handle_ != nullptr;
}

void DynamicLibrary::Close() {
    if (handle_ != nullptr) {
        dlclose(handle_);
        handle_ = nullptr;
    }
}

void* DynamicLibrary::Symbol(const char* name) const {
    return handle_ != nullptr && name != nullptr ? dlsym(handle_, name) : nullptr;
}

TrustedLibraryDirectory::~TrustedLibraryDirectory() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool TrustedLibraryDirectory::Open(std::u16string_view path, std::string* problem) {
    // A reopened object first drops its earlier descriptor, so a failed Open leaves it closed
    // rather than still holding the old directory.
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!ToNativePath(path, path_) || path_.empty()) {
        if (problem != nullptr) {
            *problem = "plug-in directory name refused";
        }
        return false;
    }
    fd_ = OpenTrustedDirectory(path_, false, problem);
    return fd_ >= 0;
}

std::vector<std::u16string> TrustedLibraryDirectory::FileNames() const {
    std::vector<std::u16string> names;
    if (fd_ < 0) {
        return names;
    }
    // The listing reads through a descriptor of its own, so the held one keeps its position.
    const int listFd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd < 0 ? nullptr : fdopendir(listFd);
    if (dir == nullptr) {
        if (listFd >= 0) {
            close(listFd);
        }
        return names;
    }
    while (const dirent* e = readdir(dir)) {
        struct stat st {};
        // fstatat works relative to fd_ without following links, so a link to a directory is
        // listed here as a file, unlike in ListDirectory.
        if (fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
            continue; // ".", "..", subdirectories, or gone meanwhile
        }
        std::u16string name;
        if (Utf8ToUtf16(e->d_name, name)) {
            names.push_back(std::move(name));
        }
    }
    closedir(dir);
    // Sorted by UTF-16 code unit, so the order does not depend on the order readdir returns.
    std::sort(names.begin(), names.end());
    return names;
}

std::string DirectoryOfLoadedCode(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    const std::string file = info.dli_fname;
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    // A file directly under the root, such as "/libx.so", yields "/" instead of an empty string.
    return slash == 0 ? std::string("/") : file.substr(0, slash);
}

bool ListDirectory(std::u16string_view directory, std::vector<DirectoryEntry>* entries) {
    // Cleared first, so a false result leaves the vector empty.
    entries->clear();
    std::string native;
    if (!ToNativePath(directory, native) || native.empty()) {
        return false;
    }
    DIR* dir = opendir(native.c_str());
    if (dir == nullptr) {
        return false;
    }
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        DirectoryEntry entry;
        if (!Utf8ToUtf16(name, entry.name)) {
            continue;
        }
        struct stat st;
        const std::string full = native + "/" + name;
        // stat follows links, so a link to a directory counts as a directory; an entry that cannot
        // be statted is reported as not a directory.
        entry.isDirectory = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        entries->push_back(std::move(entry));
    }
    closedir(dir);
    // Sorted by UTF-16 code units, the same order FileNames uses.
    std::sort(entries->begin(), entries->end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return true;
}

} // namespace kvpm
