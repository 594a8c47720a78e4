// The private directory every test and replay program works in: a fresh temporary root, with
// XDG_RUNTIME_DIR (shared-object directory) at "<root>/run", KORVO_REGISTRY_ROOT (settings hives)
// at "<root>/registry" and TMP at the root, so parallel programs never meet each other or the
// user's real directories. Child processes inherit the environment and share the directories.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

namespace korvo::test {

// Makes the root below $TMPDIR (else /tmp) from `prefix` and points the environment into it.
// Empty when the root cannot be made.
inline std::string MakePrivateRoot(const char* prefix) {
    const char* base = getenv("TMPDIR");
    std::string root = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(root.data()) == nullptr) {
        perror("mkdtemp");
        return {};
    }
    const std::string run = root + "/run", registry = root + "/registry";
    mkdir(run.c_str(), 0700);
    mkdir(registry.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("KORVO_REGISTRY_ROOT", registry.c_str(), 1);
    setenv("TMP", root.c_str(), 1);
    return root;
}

} // namespace korvo::test
