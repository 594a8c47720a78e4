// PYRServiceCore: the download service inside the process that hosts it. Run() owns the whole
// life: start-up under the serialize lock (service lock, command block, settings load), the run
// loop (one command per pass, sweeps once a second, settings save every 30 s, exit after 30 s
// without commands and without jobs in use), the housekeeping thread (client liveness, deferred
// destruction of retired jobs, pending deletions) and shutdown (settings save, jobs destroyed,
// per-job named objects removed).
//
// Locks, outermost first: the command lock (held by the channel while a handler runs) -> client
// lock -> jobs lock -> queue lock; the jobs lock comes before the cache store's own locks.
#pragma once

#include "KorvoDownloadManager.h"
#include "engine/job/PYRJobNumbers.h"
#include "engine/job/PYRServiceFileDDI.h"
#include "service/CommandChannel.h"
#include "service/PYRCacheStore.h"
#include "service/ServiceDirectories.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// The service's intervals, in milliseconds; tests shorten them.
struct ServiceTimings {
    uint32_t loopSleep = 10;
    uint32_t sweepInterval = 1000;
    uint32_t saveInterval = 30000;
    uint32_t idleExit = 30000;
    uint32_t housekeepingSleep = 10;
    uint32_t livenessPasses = 32;
};

// Forwards a job's cache charge to the store and gives it back exactly once: at retirement (so
// eviction sees the smaller size at once) or when the job closes, whichever comes first.
class PYRJobCharge final : public IPYRCacheAccounting {
public:
    explicit PYRJobCharge(PYRCacheStore& store) : store_(store) {}
    bool Charge(const std::u16string& directory, uint64_t bytes) override {
        std::lock_guard lock(lock_);
        store_.Charge(directory, bytes);
        directory_ = directory;
        bytes_ += bytes;
        return true;
    }
    void Release(const std::u16string& directory, uint64_t bytes) override {
        std::lock_guard lock(lock_);
        if (directory == directory_ && bytes <= bytes_) {
            store_.Release(directory, bytes);
            bytes_ -= bytes;
        }
    }
    void RecordOwnFile(const std::u16string& path, const std::string& identity) override {
        store_.RecordOwnFile(path, identity);
    }
    void ReleaseAll() {
        std::lock_guard lock(lock_);
        store_.Release(directory_, bytes_);
        bytes_ = 0;
    }

private:
    PYRCacheStore& store_;
    std::mutex lock_;
    std::u16string directory_;
    uint64_t bytes_ = 0;
};

class PYRServiceCore {
public:
    // Empty directories take their defaults (WithDefaultDirectories).
    PYRServiceCore(ServiceDirectories directories, ServiceTimings timings);
    ~PYRServiceCore();
    PYRServiceCore(const PYRServiceCore&) = delete;
    PYRServiceCore& operator=(const PYRServiceCore&) = delete;

    // Blocks for the service's life. 0 after a normal end; PYR_INVALID_PARAM (and a log line)
    // when PrepareServiceDirectories refuses the directories; PYR_SERVICE_ALREADY_RUNNING when
    // another service runs; PYR_SERVICE_IPC_ERROR when the channel objects are unusable.
    PYRResult Run();

    using JobCharge = PYRJobCharge;
    struct Job {
        std::unique_ptr<JobCharge> charge;
        std::unique_ptr<PYRServiceFileDDI> ddi;
        JobStartParams params; // as last started
    };

    // Client table (tokens are the 48-byte names of ClientToken).
    void Attach(const std::string& token, PYRServiceFileDDI* job);
    void Detach(const std::string& token, PYRServiceFileDDI* job);
    // Moves the job to the deferred-destruction queue; PYR_INVALID_PARAM when it is not a job.
    PYRResult Retire(PYRServiceFileDDI* job, bool deleteCompanions, bool deleteOutput);
    void RetirementSweep();
    void LivenessSweep();
    // Writes the settings and every job's descriptor. Only the housekeeping thread calls it while
    // the service runs (RequestSave asks it to), and the run loop at the end, after that thread.
    PYRResult SaveSettings();
    void RequestSave() {
        saveRequested_.store(true);
        KickHousekeeping();
    }

    PYRCacheStore& Cache() { return cache_; }
    const ServiceDirectories& Directories() const { return directories_; }
    CommandChannel::HandlerTable& Handlers() { return handlers_; }

    // The jobs table, by source address; guarded by JobsLock().
    std::recursive_mutex& JobsLock() { return jobsLock_; }
    std::map<std::u16string, Job>& Jobs() { return jobs_; }
    Job MakeJob();

private:
    // The command handlers (codes 3 to 13).
    void InstallHandlers();
    PYRResult FileList(DescriptorStore& answer);
    PYRResult FileInfo(const DescriptorStore& request, DescriptorStore& answer);
    PYRResult Open(const DescriptorStore& request);
    PYRResult PauseJob(const DescriptorStore& request);
    PYRResult SetCacheConfig(const DescriptorStore& request);
    PYRResult GetCacheConfig(const DescriptorStore& request, DescriptorStore& answer);
    PYRResult ConfigurationPath(const DescriptorStore& request, DescriptorStore& answer);
    PYRResult ClearCache();
    PYRResult ReleaseJob(const DescriptorStore& request, DescriptorStore& answer);
    PYRResult PluginError(const DescriptorStore& request, DescriptorStore& answer);
    PYRResult StartJob(Job& job, JobStartParams params);
    JobStartParams ParamsFor(const DescriptorStore& request, std::u16string source) const;
    std::u16string CacheKeyOf(const std::string& path) const;
    PYRServiceFileDDI* FindJob(const std::u16string& uri);
    // A fresh ".ddi" name in the download directory ("" when none can be made).
    std::u16string TemporaryDescriptorPath() const;

    static void HousekeepingMain(const KorvoOS::StopFlag* stop, void* user, uintptr_t);
    void HousekeepingPass(bool liveness);
    void DestroyOneRetired();
    // Open, opening, or failed holding part of its file (not cleared): worth saving and resuming.
    static bool Resumable(PYRServiceFileDDI& ddi);
    // Failed jobs that hold part of their file (and that no client holds, unless `evenHeld`)
    // become idle entries of the file map; their files stay for a later resume.
    void ShelveFailedJobs(bool evenHeld);
    // Jobs lock held or taken: the failed job leaves the jobs table (its files kept) and `kept`,
    // its descriptor as SaveDescriptor gave it (`saved`), becomes the file-map entry of `uri`;
    // when that save failed, the job is retired with its files.
    void KeepFailedJob(PYRServiceFileDDI* job, std::u16string uri, PYRResult saved,
                       DescriptorStore kept);
    // True when a job in the table holds `path` as its payload, its ".ddr" or its finished output.
    bool HeldByJob(const std::u16string& path);
    // Refreshes the open jobs' blocks; true while a job still fetches or opens (the loop then
    // comes back after loopSleep rather than at the next sweep).
    bool BlockPass();
    void KickHousekeeping();
    void PeriodicSweeps();
    size_t JobsInUse();
    void EvictJobs();
    void AutoPause();
    void Shutdown();

    const ServiceDirectories directories_;
    const ServiceTimings timings_;
    PYRCacheStore cache_;
    PYRJobNumbers numbers_;
    CommandChannel::HandlerTable handlers_;

    std::recursive_mutex clientLock_;
    std::map<std::string, std::map<PYRServiceFileDDI*, unsigned>> clients_;

    std::recursive_mutex jobsLock_;
    std::map<std::u16string, Job> jobs_;

    struct Retired {
        Job job;
        bool deleteCompanions;
        bool deleteOutput;
    };
    std::mutex queueLock_;
    std::deque<Retired> retired_;

    std::atomic<bool> housekeepingStop_{false};
    std::mutex housekeepingLock_; // with housekeepingWake_: the housekeeping thread's wait
    std::condition_variable housekeepingWake_;
    bool housekeepingKick_ = false;
    std::atomic<bool> saveRequested_{false};
};
