// Loading shared libraries at run time (plug-ins) and listing a directory's entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvpm {

class TrustedLibraryDirectory;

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
    // Loads the library `name` of the checked directory `directory`: the file is opened relative to
    // the directory's descriptor without following a link, must be a regular file that this user
    // (or root) owns and nobody else may write, and the file so checked is the one loaded (never a
    // file swapped in under its name meanwhile). False when refused or not loadable; `problem`
    // then says which file and why.
    bool OpenTrusted(const TrustedLibraryDirectory& directory, std::u16string_view name,
                     std::string* problem);
    void Close();
    bool IsOpen() const { return handle_ != nullptr; }
    // The address of the exported symbol `name`, or null.
    void* Symbol(const char* name) const;

private:
    void* handle_ = nullptr;
};

// A plug-in directory checked and held open: it must be a directory (not a link to one) that this
// user or root owns and that neither group nor others may write, so that nobody else can have put
// a library in it. Move-only; closes the directory when it goes away.
class TrustedLibraryDirectory {
public:
    TrustedLibraryDirectory() = default;
    TrustedLibraryDirectory(const TrustedLibraryDirectory&) = delete;
    TrustedLibraryDirectory& operator=(const TrustedLibraryDirectory&) = delete;
    ~TrustedLibraryDirectory();

    // Opens and checks `path`. False when it is missing or refused; `problem` then names the
    // directory and the reason.
    bool Open(std::u16string_view path, std::string* problem);
    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }
    const std::string& Path() const { return path_; }
    // The names of the directory's entries that are not directories (links are not followed),
    // sorted; names that are not UTF-8 text are left out.
    std::vector<std::u16string> FileNames() const;

private:
    int fd_ = -1;      // the checked directory, O_CLOEXEC
    std::string path_; // as given, for messages
};

// The directory of the loaded library (or program) containing `address`, without a trailing '/';
// empty when it cannot be told.
std::string DirectoryOfLoadedCode(const void* address);

// One entry of a directory listing.
struct DirectoryEntry {
    std::u16string name; // the entry's name (no directory part)
    bool isDirectory;    // a directory, or a link to one
};

// The entries of `directory` except "." and "..", sorted by name. False when the directory cannot
// be read; entries whose names are not UTF-8 text are left out.
bool ListDirectory(std::u16string_view directory, std::vector<DirectoryEntry>* entries);

} // namespace kvpm
