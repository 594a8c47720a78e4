// Opening files and directories that the service loads or writes when someone else may have had a
// hand in the directory: never through a symbolic link, and only when the object itself can be
// trusted (this user's or root's, and writable by nobody else).
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace kvpm {

// Why an object with status `st` cannot be trusted: "owned by uid 1001, not by this user (uid
// 1000)" or "writable by group or others (mode 0666)". Empty when it is owned by this user (or
// root) and neither group nor others may write it.
std::string UntrustedReason(const struct stat& st);

// Opens `name` relative to the directory descriptor `dirFd` (AT_FDCWD: relative to the current
// directory, or an absolute path) with open(2) `flags` and `mode`, adding O_NOFOLLOW and
// O_CLOEXEC, without blocking on a FIFO or device. The opened descriptor must be a regular file
// that UntrustedReason accepts. Returns the descriptor in blocking mode, or -1 with errno set
// (ELOOP for a symbolic link, EACCES for an untrusted or irregular file) and `problem`, when given,
// saying why.
int OpenTrustedFileAt(int dirFd, const char* name, int flags, mode_t mode,
                      std::string* problem = nullptr);

// Opens the directory `path` (its last component never through a symbolic link), creating it and
// any missing parents with mode 0700 when `create` is set. The directory must be one that
// UntrustedReason accepts. Returns its descriptor (O_RDONLY | O_DIRECTORY | O_CLOEXEC), or -1 with
// `problem`, when given, naming the directory and the reason ("/srv/dl: writable by group or
// others (mode 1777)").
int OpenTrustedDirectory(const std::string& path, bool create, std::string* problem = nullptr);

// The same check without keeping the descriptor. True when the directory is usable.
bool CheckTrustedDirectory(const std::string& path, bool create, std::string* problem = nullptr);

} // namespace kvpm
