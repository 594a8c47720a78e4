#include "os/DynamicLibrary.h"

#include "os/PathUtils.h"
#include "os/TextConvert.h"

#include <algorithm>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

namespace kvpm {

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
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

void DynamicLibrary::Close() {
    if (handle_ != nullptr) {
        dlclose(handle_);
        handle_ = nullptr;
    }
}

void* DynamicLibrary::Symbol(const char* name) const {
    return handle_ != nullptr && name != nullptr ? dlsym(handle_, name) : nullptr;
}

bool ListDirectory(std::u16string_view directory, std::vector<DirectoryEntry>* entries) {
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
        entry.isDirectory = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        entries->push_back(std::move(entry));
    }
    closedir(dir);
    std::sort(entries->begin(), entries->end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return true;
}

} // namespace kvpm
