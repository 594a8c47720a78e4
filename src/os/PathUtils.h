// Path dissection, full-path resolution, existence tests, directory creation and temporary file
// names. Paths are UTF-16 (std::u16string); they reach the file system as their UTF-8 form.
//
// The splitting helpers are pure text functions. They accept both '/' and '\' as separators, so
// names written on a platform that uses '\' still split the same way; there are no drive letters
// here, so "drive and directory" is simply the directory part. Joining (where this library joins
// path components) uses '/'.
#pragma once

#include <string>
#include <string_view>

namespace kvpm {

// Converts a UTF-16 path to the byte path the file system takes. Fails (false, `out` empty) for a
// path that is not valid UTF-16 or contains a NUL character.
bool ToNativePath(std::u16string_view path, std::string& out);

// Absolute form of `path`: a relative path is put under the current directory, then "." and ".."
// components and repeated '/' are removed lexically (symbolic links are not resolved; ".." at the
// root stays at the root). A trailing '/' of the input is kept. Only '/' separates here; '\' is an
// ordinary character of a name. When the resolution fails (empty or invalid input, no current
// directory, or a result longer than PATH_MAX bytes) the input is returned unchanged.
std::u16string FullPath(std::u16string_view path);

// The last component with its extension: "/a/b.c.txt" -> "b.c.txt"; "/a/" -> "".
std::u16string FileNameAndExtension(std::u16string_view path);

// The last component without its extension: "/a/b.c.txt" -> "b.c"; "/a/.cfg" -> "".
std::u16string FileNameWithoutExtension(std::u16string_view path);

// The extension of the last component from its last dot, with the dot: "/a/b.c.txt" -> ".txt";
// "/a.d/b" -> "" (a dot in a directory name does not count).
std::u16string Extension(std::u16string_view path);

// Everything up to and including the last separator: "/a/b.txt" -> "/a/"; "C:\d\f" -> "C:\d\";
// "name" -> "".
std::u16string DriveAndDirectory(std::u16string_view path);

// True when `path` names an existing file system entry (a file, a directory, or a symbolic link,
// dangling or not: the name is taken either way). False for an empty or unconvertible path.
bool Exists(std::u16string_view path);

// True when `path` exists and is a directory (symbolic links followed).
bool IsDirectory(std::u16string_view path);

// Creates one directory level (the parent must exist). True when the directory was created or
// already existed as a directory.
bool CreateDirectory(std::u16string_view path);

// Creates a new, empty file with a unique name "mod" + six characters in `directory` (no
// extension) and returns its full name (directory + '/' + name, a single '/' between them).
// Returns an empty string on failure. The caller owns the file and removes it when done.
std::u16string TemporaryFileName(std::u16string_view directory);

} // namespace kvpm
