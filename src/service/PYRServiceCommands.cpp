// The service's command handlers. They run on the service's main thread inside the command lock,
// one at a time; missing parameters read as empty texts or their defaults.
#include "engine/descriptors/DownloadDescriptor.h"
#include "os/PathUtils.h"
#include "os/TextConvert.h"
#include "service/PYRServiceCore.h"
#include "service/PYRServiceProtocol.h"

#include <new>
#include <set>
#include <unistd.h>

namespace {

using namespace PYRServiceProtocol;

std::string Param(const DescriptorStore& request, const char* key) {
    return request.GetText(kParams, key);
}

void RemovePath(const std::u16string& path) {
    std::string native;
    if (kvpm::ToNativePath(path, native)) {
        ::unlink(native.c_str());
    }
}

} // namespace

void PYRServiceCore::InstallHandlers() {
    handlers_[kFileList] = [this](const DescriptorStore&, DescriptorStore& a) {
        return FileList(a);
    };
    handlers_[kFileInfo] = [this](const DescriptorStore& r, DescriptorStore& a) {
        return FileInfo(r, a);
    };
    handlers_[kOpen] = [this](const DescriptorStore& r, DescriptorStore&) { return Open(r); };
    handlers_[kPause] = [this](const DescriptorStore& r, DescriptorStore&) { return PauseJob(r); };
    handlers_[kSetCacheConfig] = [this](const DescriptorStore& r, DescriptorStore&) {
        return SetCacheConfig(r);
    };
    handlers_[kGetCacheConfig] = [this](const DescriptorStore& r, DescriptorStore& a) {
        return GetCacheConfig(r, a);
    };
    handlers_[kConfigurationPath] = [this](const DescriptorStore& r, DescriptorStore& a) {
        return ConfigurationPath(r, a);
    };
    handlers_[kClearCache] = [this](const DescriptorStore&, DescriptorStore&) {
        return ClearCache();
    };
    handlers_[kRelease] = [this](const DescriptorStore& r, DescriptorStore& a) {
        return ReleaseJob(r, a);
    };
    handlers_[kPluginError] = [this](const DescriptorStore& r, DescriptorStore& a) {
        return PluginError(r, a);
    };
}

std::u16string PYRServiceCore::TemporaryDescriptorPath() const {
    const std::u16string temporary = kvpm::TemporaryFileName(cache_.DownloadDirectory());
    if (temporary.empty()) {
        return temporary;
    }
    RemovePath(temporary); // only its name is wanted
    return temporary + u".ddi";
}

PYRServiceFileDDI* PYRServiceCore::FindJob(const std::u16string& uri) {
    std::lock_guard lock(jobsLock_);
    const auto it = jobs_.find(uri);
    return it == jobs_.end() ? nullptr : it->second.ddi.get();
}

std::u16string PYRServiceCore::CacheKeyOf(const std::string& path) const {
    const std::u16string wide = path.empty() ? directories_.downloads : kvpm::ToUtf16(path);
    return PYRCacheStore::DirectoryKey(kvpm::FullPath(wide));
}

JobStartParams PYRServiceCore::ParamsFor(const DescriptorStore& request,
                                         std::u16string source) const {
    JobStartParams params;
    params.source = std::move(source);
    params.outputName = kvpm::ToUtf16(Param(request, "out_filename"));
    params.outputDirectory = kvpm::ToUtf16(Param(request, "out_path"));
    // "abs_paths" is not taken from a client: full paths (and the keys about a download's files
    // that come with them) belong to the service's restarts from its own records alone, never to
    // a descriptor a client names, which may come from anywhere.
    params.absolutePaths = false;
    params.perPluginOptions = request;
    params.pluginDirectory = directories_.plugins;
    params.workDirectory = directories_.work;
    params.downloadDirectory = directories_.downloads;
    return params;
}

PYRResult PYRServiceCore::StartJob(Job& job, JobStartParams params) {
    job.params = params;
    return job.ddi->Start(params);
}

PYRResult PYRServiceCore::FileList(DescriptorStore& answer) {
    std::set<std::u16string> uris;
    for (const std::u16string& uri : cache_.FileMapUris()) {
        uris.insert(uri);
    }
    {
        std::lock_guard lock(jobsLock_);
        for (auto& [uri, job] : jobs_) {
            DescriptorStore scratch; // ready: published and every plug-in ready
            if (job.ddi->Describe(&scratch, kFileSection, true) == PYR_OK) {
                uris.insert(uri);
            }
        }
    }
    for (const std::u16string& uri : uris) {
        answer.Set(kFileListSection, kvpm::ToUtf8(uri), "1");
    }
    return PYR_OK;
}

PYRResult PYRServiceCore::FileInfo(const DescriptorStore& request, DescriptorStore& answer) {
    std::lock_guard lock(jobsLock_);
    PYRServiceFileDDI* job = FindJob(kvpm::ToUtf16(Param(request, "uri")));
    if (job == nullptr) {
        return PYR_INVALID_DDI;
    }
    return job->Describe(&answer, kFileSection, true);
}

PYRResult PYRServiceCore::Open(const DescriptorStore& request) {
    // The client lock before the jobs lock, the order the liveness sweep takes them in.
    std::lock_guard clients(clientLock_);
    std::lock_guard lock(jobsLock_);
    const std::u16string uri = kvpm::ToUtf16(Param(request, "uri"));
    const std::string token = Param(request, "pid");
    DescriptorStore stored;
    bool known = cache_.HasFileMapEntry(uri);
    const auto it = jobs_.find(uri);
    if (!known && it == jobs_.end() && Param(request, "known_only") == "1") {
        // A listing's reader: a download removed since the list was taken stays removed.
        return PYR_INVALID_PARAM;
    }
    if (!known && it != jobs_.end() && it->second.ddi->ClientReferences().load() == 0 &&
        !it->second.ddi->Aborted() && it->second.ddi->Status() != PYR_OK &&
        it->second.ddi->Status() != PYR_WOULD_BLOCK) {
        PYRServiceFileDDI* failed = it->second.ddi.get();
        if (failed->HoldsPartial()) {
            // It fetched part of its file: kept as an idle download now, as the housekeeping
            // thread would keep it, and opened below like any other (whenever this open comes).
            DescriptorStore kept;
            const PYRResult saved = failed->SaveDescriptor({}, true, &kept);
            KeepFailedJob(failed, uri, saved, std::move(kept));
            known = saved == PYR_OK;
        } else {
            // Failed with nothing worth keeping, and nobody holds it: the next sweep would retire
            // it with its files. Doing it now lets this open start afresh, wherever it asks the
            // output to go (a retry after a failed attempt would otherwise meet the old
            // attempt's output name).
            Retire(failed, true, false);
        }
    }
    if (const auto again = jobs_.find(uri); !known && again != jobs_.end()) {
        Job& job = again->second;
        const std::u16string outName = kvpm::ToUtf16(Param(request, "out_filename"));
        const std::u16string outPath = kvpm::ToUtf16(Param(request, "out_path"));
        const std::u16string jobName = !job.params.outputName.empty()
                                           ? job.params.outputName
                                           : kvpm::FileNameAndExtension(job.ddi->OutFilename());
        if (!outName.empty() && outName != jobName) {
            return PYR_OUTFILENAME_ALREADY_SET;
        }
        const std::u16string jobDir = !job.params.outputDirectory.empty()
                                          ? job.params.outputDirectory
                                          : job.params.downloadDirectory;
        if (!outPath.empty() && PYRCacheStore::DirectoryKey(kvpm::FullPath(outPath)) !=
                                    PYRCacheStore::DirectoryKey(kvpm::FullPath(jobDir))) {
            return PYR_OUTPATH_ALREADY_SET;
        }
        const PYRResult status = job.ddi->Status();
        if (status != PYR_OK && status != PYR_WOULD_BLOCK) {
            // Restarted from its descriptor, saved under a name of its own (never over a
            // descriptor that the settings on disk name).
            const std::u16string path = TemporaryDescriptorPath();
            PYRResult r;
            if (!path.empty() && job.ddi->SaveDescriptor(path) == PYR_OK) {
                // Its own record, names as it resolved them: its files are resumed where they
                // are. The output name and directory asked for first still answer later opens.
                const JobStartParams asked = job.params;
                JobStartParams params = ParamsFor(request, u"file://" + path);
                params.outputName.clear();
                params.absolutePaths = true;
                r = StartJob(job, std::move(params));
                job.params.outputName = asked.outputName;
                job.params.outputDirectory = asked.outputDirectory;
            } else {
                r = job.ddi->Restart();
            }
            if (r != PYR_OK && r != PYR_WOULD_BLOCK) {
                return r;
            }
        }
        Attach(token, job.ddi.get());
        return job.ddi->Status();
    }
    Job job;
    try {
        job = MakeJob();
    } catch (const std::bad_alloc&) {
        return PYR_OUT_OF_MEMORY;
    }
    PYRResult r;
    if (!known) {
        r = StartJob(job, ParamsFor(request, uri));
    } else {
        cache_.TakeFileMapEntry(uri, stored);
        // The entry's size was counted at load; the job counts it again once it publishes.
        const std::u16string storedOut = kvpm::ToUtf16(stored.GetText(ddi::kMain, "out_filename"));
        const int64_t storedSize = static_cast<int64_t>(stored.GetU64(ddi::kMain, "totalSize"));
        cache_.AddSize(storedOut, -storedSize);
        const std::u16string path = TemporaryDescriptorPath();
        std::string native;
        if (path.empty() || !kvpm::ToNativePath(path, native) || stored.Save(native) != PYR_OK) {
            r = PYR_FAIL;
        } else {
            JobStartParams params = ParamsFor(request, u"file://" + path);
            params.outputName.clear();
            params.outputDirectory.clear();
            params.absolutePaths = true;
            r = StartJob(job, std::move(params));
        }
        if (r != PYR_OK && r != PYR_WOULD_BLOCK) {
            cache_.AddSize(storedOut, storedSize);
            cache_.PutFileMapEntry(uri, std::move(stored)); // the entry stays
        }
    }
    if (r != PYR_OK && r != PYR_WOULD_BLOCK) {
        return r;
    }
    PYRServiceFileDDI* ddi = job.ddi.get();
    jobs_[uri] = std::move(job);
    Attach(token, ddi);
    return r;
}

PYRResult PYRServiceCore::PauseJob(const DescriptorStore& request) {
    std::lock_guard lock(jobsLock_);
    PYRServiceFileDDI* job = FindJob(kvpm::ToUtf16(Param(request, "uri")));
    if (job == nullptr) {
        return PYR_INVALID_PARAM;
    }
    return job->Pause(request.GetU64(kParams, "pause") != 0);
}

PYRResult PYRServiceCore::SetCacheConfig(const DescriptorStore& request) {
    cache_.SetMaximum(CacheKeyOf(Param(request, "path")), request.GetU64(kParams, "max_size"));
    return PYR_OK;
}

PYRResult PYRServiceCore::GetCacheConfig(const DescriptorStore& request, DescriptorStore& answer) {
    const PYRCacheStore::Record record = cache_.Lookup(CacheKeyOf(Param(request, "path")));
    answer.SetU64(kConfigSection, "max_size", record.maximum);
    answer.SetU64(kConfigSection, "cur_size", record.current);
    return PYR_OK;
}

PYRResult PYRServiceCore::ConfigurationPath(const DescriptorStore& request,
                                            DescriptorStore& answer) {
    const std::string typeText = Param(request, "type");
    std::u16string path;
    if (!typeText.empty()) {
        switch (request.GetU64(kParams, "type")) {
        case 0:
            path = directories_.work;
            break;
        case 1:
            path = directories_.plugins;
            break;
        case 2:
            path = directories_.downloads;
            break;
        case 3:
            path = directories_.fourth;
            break;
        default:
            break;
        }
    }
    answer.Set(kConfigurationSection, "path", kvpm::ToUtf8(PYRCacheStore::DirectoryKey(path)));
    return PYR_OK;
}

PYRResult PYRServiceCore::ClearCache() {
    for (auto& [uri, descriptor] : cache_.TakeFileMap()) {
        cache_.AddSize(kvpm::ToUtf16(descriptor.GetText(ddi::kMain, "out_filename")),
                       -static_cast<int64_t>(descriptor.GetU64(ddi::kMain, "totalSize")));
        cache_.QueueDescriptorFiles(descriptor);
    }
    std::lock_guard lock(jobsLock_);
    for (auto& [uri, job] : jobs_) {
        job.ddi->Abort();
    }
    return PYR_OK;
}

PYRResult PYRServiceCore::ReleaseJob(const DescriptorStore& request, DescriptorStore& answer) {
    const std::u16string uri = kvpm::ToUtf16(Param(request, "uri"));
    bool retire = false;
    {
        // Both locks, in the liveness sweep's order, so the job cannot be retired meanwhile.
        std::lock_guard clients(clientLock_);
        std::lock_guard lock(jobsLock_);
        PYRServiceFileDDI* job = FindJob(uri);
        if (job == nullptr) {
            return PYR_INVALID_PARAM;
        }
        Detach(Param(request, "pid"), job);
        retire = job->ClientReferences().load() == 0 && job->RemoveRequested();
    }
    if (retire) {
        RetirementSweep();
        if (FindJob(uri) == nullptr) {
            // Retired by this release: its files go on the housekeeping thread at once, and the
            // client that asked for the removal waits for that before its close returns.
            answer.Set(kFileSection, "retired", "1");
        }
    }
    return PYR_OK;
}

PYRResult PYRServiceCore::PluginError(const DescriptorStore& request, DescriptorStore& answer) {
    std::lock_guard lock(jobsLock_);
    PYRServiceFileDDI* job = FindJob(kvpm::ToUtf16(Param(request, "uri")));
    if (job == nullptr) {
        return PYR_INVALID_PARAM;
    }
    answer.Set(kFileSection, "plugin_error", std::to_string(job->PluginError()));
    return PYR_OK;
}
