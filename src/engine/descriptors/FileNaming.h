// The naming rules of downloads, in one place: sanitizing a name taken from a source, the
// unique-name rule for files that must be created new, and the directory creation that precedes
// them. Paths are UTF-16.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Every '?', '*', ':', '|', '"', '<' and '>' becomes '_'; slashes and backslashes stay. An empty
// name, and the names "." and ".." (which would name a directory once joined to one), become
// "undefined".
std::u16string SanitizeFileName(std::u16string_view name);

// True when a path's file-name part can name a file inside a directory: not empty, not "." and
// not "..".
bool IsUsableFileName(std::u16string_view fileName);

// The n-th candidate of the unique-name rule: directory + stem + "(" + n + ")" + extension, the
// stem and the extension (with its dot) as the path splitter gives them:
// "/d/movie.avi.ddp", 1 -> "/d/movie.avi(1).ddp"; "/d/movie.avi", 2 -> "/d/movie(2).avi".
std::u16string NumberedFileName(std::u16string_view path, uint32_t n);

// Highest number the unique-name rule tries.
constexpr uint32_t kMaxUniqueNameNumber = 9999999;

enum class NameAttempt {
    kDone,   // the file was made under this name
    kTaken,  // the name is taken: try the next one
    kFailed, // a failure that another name would not cure
};

// Applies the unique-name rule: `attempt` is called with *path, then with its numbered forms
// n = 1, 2, ... up to `maxNumber`, until it answers kDone (true, and *path holds the name used) or
// kFailed, or the numbers run out (false, *path unchanged).
bool ApplyUniqueNameRule(std::u16string* path,
                         const std::function<NameAttempt(const std::u16string&)>& attempt,
                         uint32_t maxNumber = kMaxUniqueNameNumber);

// Creates `directory` and every missing parent. True when it exists as a directory afterwards.
bool CreateDirectories(std::u16string_view directory);

// Deletes the file at `path` (nothing for an empty path). True when it was deleted.
bool DeleteNamedFile(const std::u16string& path);
