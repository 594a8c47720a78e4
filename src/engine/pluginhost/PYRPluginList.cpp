/*
 * Starts, tracks and stops the plug-in hosts of one download job. Start walks the descriptor's
 * plug-in list, builds each instance's options, loads one PYRPluginHost per entry and keeps only
 * those that loaded, while NoteFailedInstance folds the failures into one cause. Count, ForEach
 * and StopAll take lock_, and AnySeekable and AllReady read the hosts through ForEach. StopAll
 * takes each host out of the map under lock_ but destroys it after releasing the lock.
 */
#include "engine/pluginhost/PYRPluginList.h"

#include "engine/descriptors/DownloadDescriptor.h"
#include "os/Log.h"
#include "os/TextConvert.h"

#include <new>
#include <vector>

using KorvoOS::CAutoMutex;

namespace {

// Logs an instance that did not start and gives the cause the list reports should none start:
// the first kind not found wins over plug-ins that refused.
int32_t NoteFailedInstance(const std::string& name, const std::string& kind, bool found,
                           PYRPluginResult result, const std::u16string& directory,
                           int32_t before) {
    // A plug-in that was found but refused keeps any earlier cause, so a kind reported missing
    // before still decides.
    if (found) {
        kvpm::LogLine("plug-in instance \"" + name + "\" of kind \"" + kind +
                      "\" refused to start (" + std::to_string(result) + ")");
        return before != 0 ? before : PYR_CAUSE_PLUGIN_REFUSED;
    }
    kvpm::LogLine("no plug-in of kind \"" + kind + "\" (instance \"" + name + "\") in " +
                  kvpm::ToUtf8(directory));
    // A missing kind replaces an earlier refusal but not an earlier missing kind: with a refusing
    // then b missing the result is the not-found cause; with b missing then c missing, b's cause
    // stays.
    if (before != 0 && before != PYR_CAUSE_PLUGIN_REFUSED) {
        return before;
    }
    // A missing torrent kind gets its own cause, so the caller can tell it apart from any other
    // kind that is missing.
    return kind == ddi::kTorrentPluginKind ? PYR_CAUSE_NO_TORRENT_PLUGIN : PYR_CAUSE_NO_PLUGIN;
}

} // namespace

PYRResult PYRPluginList::Start(const DescriptorStore& descriptor,
                               const DescriptorStore& perPluginOptions,
                               const PluginStartParams& params, int32_t* cause) {
    int32_t why = 0; // the cause of a failure, should nothing run
    try {
        auto list = descriptor.All().find(ddi::kPluginList);
        // Separates an absent or empty list (PYR_INVALID_DDI at the end) from a list whose every
        // entry failed (PYR_PLUGIN_ERROR).
        const bool listed = list != descriptor.All().end() && !list->second.empty();
        if (list != descriptor.All().end()) {
            for (const auto& [name, kind] : list->second) {
                {
                    // Compares against hosts already in the map, for example from an earlier
                    // Start; the lock is dropped before Load, so it is not held while the plug-in
                    // starts.
                    CAutoMutex hold(&lock_);
                    if (hosts_.count(name) != 0) {
                        return PYR_INVALID_DDI;
                    }
                }
                PluginOptions options;
                auto own = descriptor.All().find(ddi::kPluginSectionPrefix + name);
                if (own != descriptor.All().end()) {
                    // std::map::insert never overwrites, so the descriptor's own keys, inserted
                    // first, win over the same keys in perPluginOptions.
                    options.insert(own->second.begin(), own->second.end());
                }
                auto given = perPluginOptions.All().find(name);
                if (given != perPluginOptions.All().end()) {
                    options.insert(given->second.begin(), given->second.end()); // keeps existing
                }
                std::u16string kind16;
                // A kind that does not convert skips Load and fails with PYR_PLUGIN_FAIL.
                const bool text = kvpm::Utf8ToUtf16(kind, kind16); // else no plug-in has it
                auto host =
                    std::make_unique<PYRPluginHost>(std::move(kind16), params.callback,
                                                    params.pluginDirectory, params.workDirectory);
                const PYRPluginResult loaded =
                    text ? host->Load(options, params.totalSize, params.chunkSize)
                         : PYR_PLUGIN_FAIL;
                if (loaded != PYR_PLUGIN_OK) {
                    // Requiring text means a kind that did not convert is reported as not found,
                    // not as refused.
                    why = NoteFailedInstance(name, kind, text && host->Found(), loaded,
                                             params.pluginDirectory, why);
                    continue;
                }
                // Retaken only to publish the loaded host; from here the map owns it.
                CAutoMutex hold(&lock_);
                hosts_.emplace(name, std::move(host));
            }
        }
        CAutoMutex hold(&lock_);
        // Preload data lets the download run even when no plug-in started at all.
        if (!hosts_.empty() || params.preloadSize != 0) {
            return PYR_OK;
        }
        // A descriptor that names plug-ins none of which could start (a kind not installed, or
        // refusing to create) is a valid download this service cannot fetch: PYR_PLUGIN_ERROR,
        // so no reader takes the descriptor itself for the content.
        if (listed && cause != nullptr) {
            *cause = why;
        }
        return listed ? PYR_PLUGIN_ERROR : PYR_INVALID_DDI;
    } catch (const std::bad_alloc&) {
        // Hosts added before the allocation failure stay in the map.
        return PYR_OUT_OF_MEMORY;
    }
}

void PYRPluginList::StopAll() {
    // Checking for an empty map on every pass also picks up hosts added while an earlier one was
    // being destroyed.
    for (;;) {
        std::unique_ptr<PYRPluginHost> host;
        {
            CAutoMutex hold(&lock_);
            if (hosts_.empty()) {
                return;
            }
            host = std::move(hosts_.begin()->second);
            hosts_.erase(hosts_.begin());
        }
        host.reset(); // destroys the instance, outside the lock
    }
}

size_t PYRPluginList::Count() {
    CAutoMutex hold(&lock_);
    return hosts_.size();
}

void PYRPluginList::ForEach(
    const std::function<bool(const std::string& name, PYRPluginHost& host)>& fn) {
    // Holding the lock for the whole walk keeps StopAll from taking out and destroying a host
    // while fn uses it.
    CAutoMutex hold(&lock_);
    for (auto& [name, host] : hosts_) {
        if (!fn(name, *host)) {
            return;
        }
    }
}

bool PYRPluginList::AnySeekable() {
    bool any = false;
    // The assignment records the answer, and its negation stops the walk at the first seekable
    // host; with no hosts the answer stays false.
    ForEach([&](const std::string&, PYRPluginHost& host) { return !(any = host.IsSeekable()); });
    return any;
}

bool PYRPluginList::AllReady() {
    bool all = true;
    // The first host that is not ready stops the walk with false; an empty list answers true.
    ForEach([&](const std::string&, PYRPluginHost& host) { return all = host.IsReady(); });
    return all;
}
