// Load-time set-up of the shared library: before any exported function can run, the process opens
// (or creates) the command channel's named objects and takes its client token. Loading never
// blocks: a token name held by another process gives way to a fresh one. A process whose
// shared-object directory is unusable still loads; every command then reports
// PYR_SERVICE_IPC_ERROR.
#include "os/ClientToken.h"
#include "service/CommandChannel.h"

namespace {

__attribute__((constructor)) void KorvoLibraryLoad() {
    CommandChannel::Instance();
    KorvoOS::ClientToken::ForThisProcess();
}

// The unload also runs at exit(), while other threads may still be sending: it only drops the
// process's reference to the channel, and a sender keeps its own until its command ends. The client
// token's file goes with the library, so finished processes leave none behind (the service treats a
// missing token as a client gone, which at this point it is).
__attribute__((destructor)) void KorvoLibraryUnload() {
    CommandChannel::Shutdown();
    KorvoOS::ClientToken::ReleaseForThisProcess();
}

} // namespace
