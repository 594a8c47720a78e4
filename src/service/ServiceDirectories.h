// The service's directories: where plug-in libraries are loaded from, where its settings live and
// where downloads go by default, with the defaults of a host that names none and the checks made
// before the service starts.
#pragma once

#include "KorvoDownloadManager.h"

#include <string>

struct ServiceDirectories {
    std::u16string plugins;   // plug-in libraries; empty: the default
    std::u16string work;      // "settings.ddi", handed to plug-ins; empty: the default
    std::u16string downloads; // default output directory, job descriptors; empty: the default
    std::u16string fourth;    // only reported
};

// `given` with each empty directory replaced by its default: work
// ${XDG_STATE_HOME:-~/.local/state}/korvo, downloads ${XDG_CACHE_HOME:-~/.cache}/korvo/downloads,
// plug-ins the "korvo/plugins" folder beside the library holding this code. Never the current
// directory. The fourth stays as given.
ServiceDirectories WithDefaultDirectories(ServiceDirectories given);

// Readies the directories before the service runs: the work and download directories are created
// (mode 0700) when missing and must be directories this user (or root) owns that nobody else may
// write; the plug-in directory may be neither of them nor lie inside either, so nothing a download
// or a plug-in writes can ever be loaded as code. PYR_INVALID_PARAM with `problem` naming the
// directory and the reason when refused.
PYRResult PrepareServiceDirectories(const ServiceDirectories& directories, std::string* problem);
