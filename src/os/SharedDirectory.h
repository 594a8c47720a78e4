// The per-user directory that holds every cross-process object of the library: the command block,
// resume blocks, lock files, named mutexes and client tokens.
#pragma once

#include <string>

namespace KorvoOS {

// The shared-object directory of this process, computed and created on first use and then cached.
// Empty when no usable directory could be had; every named object then fails to open.
const std::string& SharedObjectDirectory();

// Computes the directory from the environment without caching: the first of $XDG_RUNTIME_DIR,
// $TMP, $TMPDIR and /tmp that names an existing directory, plus "/boost_interprocess", created with
// mode 0700 when missing. Fails (false) when the directory cannot be created or is not safe: not a
// directory, owned by another user, or writable by group or others.
bool ResolveSharedObjectDirectory(std::string& out);

// Opens (flags as for open(2), O_CLOEXEC and O_NOFOLLOW added) the object file `name` in the
// shared-object directory. Refuses, with -1, a name containing '/', a missing directory, and a
// file that is owned by another user or writable by group or others. Returns the descriptor.
int OpenSharedObjectFile(const std::string& name, int flags);

// Full path of the object file `name`, or empty when there is no shared-object directory.
std::string SharedObjectPath(const std::string& name);

} // namespace KorvoOS
