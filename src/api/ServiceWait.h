// Making sure the service runs before a command that needs it: shared by the open functions and
// the cache configuration functions.
#pragma once

#include "KorvoDownloadManager.h"

namespace korvo::api {

// Starts the service when none runs (the registered host program) and waits up to about 3 s for
// it to come up. 0 once it runs; PYR_SERVICE_IPC_ERROR when it could not be started or did not
// come up in time.
PYRResult StartAndWaitForService();

} // namespace korvo::api
