// The plug-ins of one download job: instance name -> PYRPluginHost, started from the descriptor's
// plug-in list and stopped together.
//
// Lock: the list's own CKorvoMutex (the job's "plug-in lock") guards the map. Hosts are destroyed
// outside it, because destroying one waits for the instance's threads, which may be inside a
// callback that takes the job's locks.
#pragma once

#include "KorvoDownloadManager.h"
#include "engine/descriptors/DescriptorStore.h"
#include "engine/pluginhost/PYRPluginHost.h"
#include "os/KorvoMutex.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

struct PluginStartParams {
    IPYRPluginHostCallback* callback = nullptr; // the job
    std::u16string pluginDirectory;
    std::u16string workDirectory;
    uint64_t totalSize = 0; // 0 while unknown
    uint64_t chunkSize = 0;
    uint32_t preloadSize = 0; // a download with preload data may run without any plug-in
};

class PYRPluginList {
public:
    PYRPluginList() = default;
    PYRPluginList(const PYRPluginList&) = delete;
    PYRPluginList& operator=(const PYRPluginList&) = delete;
    ~PYRPluginList() { StopAll(); }

    // Starts every instance of the descriptor's "ddi-plugin-list-1.0" (name -> kind), in name
    // order. Each gets the keys of "ddi-plugin-<name>" plus those keys of the section <name> of
    // `perPluginOptions` that the descriptor did not set. An instance whose plug-in fails to load
    // is dropped (with a log line naming its kind, and the plug-in directory when none was
    // found). PYR_INVALID_DDI when an instance of that name is already running, or when the
    // descriptor lists no plug-in and `preloadSize` is 0; PYR_PLUGIN_ERROR when it lists some but
    // none runs afterwards and `preloadSize` is 0, with `*cause` (optional) saying why:
    // PYR_CAUSE_NO_TORRENT_PLUGIN or PYR_CAUSE_NO_PLUGIN when a kind was not found (the first
    // such instance decides), else PYR_CAUSE_PLUGIN_REFUSED; PYR_OUT_OF_MEMORY.
    PYRResult Start(const DescriptorStore& descriptor, const DescriptorStore& perPluginOptions,
                    const PluginStartParams& params, int32_t* cause = nullptr);
    // Takes every host out of the map and destroys it (outside the lock).
    void StopAll();

    size_t Count();
    // Calls `fn` for every host, in name order, under the lock; stops early when it returns false.
    void ForEach(const std::function<bool(const std::string& name, PYRPluginHost& host)>& fn);
    bool AnySeekable();
    bool AllReady();
    KorvoOS::CKorvoMutex& Lock() { return lock_; }

private:
    KorvoOS::CKorvoMutex lock_;
    std::map<std::string, std::unique_ptr<PYRPluginHost>> hosts_;
};
