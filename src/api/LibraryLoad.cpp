// Load-time set-up of the shared library: before any exported function can run, the process opens
// (or creates) the command channel's named objects and takes its client token. A process whose
// shared-object directory is unusable still loads; every command then reports
// PYR_SERVICE_IPC_ERROR.
#include "os/ClientToken.h"
#include "service/CommandChannel.h"

namespace {

__attribute__((constructor)) void KorvoLibraryLoad() {
    CommandChannel::Instance();
    KorvoOS::ClientToken::ForThisProcess();
}

// The client token stays held until the process ends, even when the library is unloaded.
__attribute__((destructor)) void KorvoLibraryUnload() { CommandChannel::Shutdown(); }

} // namespace
