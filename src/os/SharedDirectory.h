// The per-user directory that holds every cross-process object of the library: the command block,
// resume blocks, lock files, named mutexes and client tokens.
//
// The directory is checked once and then held open: every object is created, opened and removed
// relative to that descriptor (openat and friends), so a directory swapped in under the same path
// after the check is never used.
#pragma once

#include <string>

namespace KorvoOS {

// The path of this process's shared-object directory, computed, created and checked on first use
// and then cached. Empty when no usable directory could be had; every named object then fails.
const std::string& SharedObjectDirectory();
// The held descriptor of that directory, -1 when there is none.
int SharedObjectDirectoryFd();
// Why the directory was refused ("<path>: owned by uid 1001, not by this user (uid 1000)", ...);
// empty when it is usable.
const std::string& SharedObjectDirectoryProblem();

// Computes the directory from the environment without caching: the first of $XDG_RUNTIME_DIR,
// $TMP, $TMPDIR and /tmp that names an existing directory, plus "/boost_interprocess", created with
// mode 0700 when missing. Fails (false) when the directory cannot be created or is not safe: not a
// directory (a symbolic link counts as not one), owned by another user, or writable by group or
// others. `problem`, when given, receives the directory and the reason of a refusal.
bool ResolveSharedObjectDirectory(std::string& out, std::string* problem = nullptr);
// The same, keeping the checked directory open: returns its descriptor (O_CLOEXEC), or -1.
int OpenSharedObjectDirectory(std::string& out, std::string* problem = nullptr);

// Opens (flags as for open(2), O_CLOEXEC and O_NOFOLLOW added) the object file `name` in the
// shared-object directory. Refuses, with -1, a name containing '/' or starting with '.', a missing
// directory, and anything but a regular file owned by this user and not writable by group or
// others. Returns the descriptor.
int OpenSharedObjectFile(const std::string& name, int flags);
// Removes the object file `name`; false when it is not there or cannot be removed.
bool RemoveSharedObject(const std::string& name);
// True when `fd` is the file that `name` currently names in the directory.
bool IsSharedObject(int fd, const std::string& name);

// Full path of the object file `name`, or empty when there is no shared-object directory. For
// messages and tests; the library itself never opens objects by path.
std::string SharedObjectPath(const std::string& name);

} // namespace KorvoOS
