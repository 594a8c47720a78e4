// Opening the readers of a file list's entries.
#pragma once

#include "KorvoDownloadManager.h"

namespace korvo::api {

// PYRFileOpenURIEx without blocking, for a URI the service listed: the reader attaches only to a
// download the service still knows and never starts one, so a download removed since the list
// was taken fails here (PYR_INVALID_PARAM) instead of being fetched again.
PYRResult OpenListedDownload(const char16_t* uri, PYRFileHandle* file);

} // namespace korvo::api
