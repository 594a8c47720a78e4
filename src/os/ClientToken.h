// The client token: a per-process name whose lock file is held exclusively for the process's
// whole life. The service decides that a client died when its token can no longer be found held.
#pragma once

#include <string>

namespace KorvoOS {

class ClientToken {
public:
    // "0x%08x_BAAAD9EC-7110-4565-8DBC-F9DD2F788EBB" of the calling process's id.
    static std::string NameForProcess(unsigned pid);

    // This process's token, created and locked on first use (at library load). Empty name when it
    // could not be created.
    static const ClientToken& ForThisProcess();

    const std::string& Name() const { return name_; }
    bool Held() const { return fd_ >= 0; }

    // True when a token of that name exists and some process holds it. Probes through a new
    // descriptor, never the holder's own (which would downgrade its lock).
    static bool IsAlive(const std::string& name);
    // Deletes a dead token's file while holding its lock, so that a process re-creating the same
    // name cannot lose its fresh token. False when the token is alive or missing.
    static bool RemoveIfDead(const std::string& name);

private:
    ClientToken();
    std::string name_;
    int fd_ = -1; // the held lock file, open for the life of the process
};

} // namespace KorvoOS
