// Loading shared libraries at run time (plug-ins) and listing a directory's entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvpm {

// A shared library loaded with immediate binding and local symbols; unloaded when the object goes
// away (or by Close). Move-only.
class DynamicLibrary {
public:
    DynamicLibrary() = default;
    DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) {
        other.handle_ = nullptr;
    }
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary() { Close(); }

    // Loads the library at `path` (UTF-16). False when it cannot be loaded (not a library, missing
    // dependencies, unconvertible path); a library already held is closed first.
    bool Open(std::u16string_view path);
    void Close();
    bool IsOpen() const { return handle_ != nullptr; }
    // The address of the exported symbol `name`, or null.
    void* Symbol(const char* name) const;

private:
    void* handle_ = nullptr;
};

// One entry of a directory listing.
struct DirectoryEntry {
    std::u16string name; // the entry's name (no directory part)
    bool isDirectory;    // a directory, or a link to one
};

// The entries of `directory` except "." and "..", sorted by name. False when the directory cannot
// be read; entries whose names are not UTF-8 text are left out.
bool ListDirectory(std::u16string_view directory, std::vector<DirectoryEntry>* entries);

} // namespace kvpm
