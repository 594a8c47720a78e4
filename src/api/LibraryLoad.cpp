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

} // namespace
