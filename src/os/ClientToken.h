// The client token: a per-process name whose lock file is held exclusively for the process's
// whole life. The service decides that a client died when its token can no longer be found held.
#pragma once

#include <string>

namespace KorvoOS {

class ClientToken {
public:
    // "0x%08x_BAAAD9EC-7110-4565-8DBC-F9DD2F788EBB" of `pid`.
    static std::string NameForProcess(unsigned pid);

    // This process's token, created and locked on first use (at library load) and, in the child
    // of a fork, on the child's first use. Never blocks: when the name of this process id is held
    // already (a forked child of an earlier process with the same id, another pid namespace
    // sharing the directory), a fresh name of the same form is chosen whose number cannot be a
    // process id. Empty name when no token could be had; Problem() then says why.
    static const ClientToken& ForThisProcess();

    const std::string& Name() const { return name_; }
    bool Held() const { return fd_ >= 0; }
    const std::string& Problem() const { return problem_; }

    // True when a token of that name exists and some process holds it. Probes through a new
    // descriptor, never the holder's own (which would downgrade its lock).
    static bool IsAlive(const std::string& name);
    // Deletes a dead token's file while holding its lock, so that a process re-creating the same
    // name cannot lose its fresh token. False when the token is alive or missing.
    static bool RemoveIfDead(const std::string& name);
    // Deletes every dead token of the shared-object directory (those of processes that ended
    // without removing theirs: killed, or never unloading the library). Returns how many.
    static size_t ReclaimDead();
    // Removes this process's token file and lets go of it, as the library unloads: a process that
    // ended leaves nothing behind. Only the process that made the token removes it (never a
    // forked child that did not). A later use makes a fresh one.
    static void ReleaseForThisProcess();

private:
    ClientToken() = default;
    void Create();
    static void ForgetInChild();

    std::string name_;
    std::string problem_;
    int fd_ = -1;   // the held lock file, open for the life of the process
    int pid_ = 0;   // the process the token was made for
};

} // namespace KorvoOS
