#include "service/PYRServiceCore.h"

#include "engine/descriptors/DownloadDescriptor.h"
#include "engine/job/JobEvents.h"
#include "os/ClientToken.h"
#include "os/FileUrl.h"
#include "os/Log.h"
#include "os/PathUtils.h"
#include "os/SharedDirectory.h"
#include "os/TextConvert.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

uint64_t ElapsedMs(Clock::time_point since) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

constexpr uint64_t kNamedObjectRange = 1024;

} // namespace

PYRServiceCore::PYRServiceCore(ServiceDirectories directories, ServiceTimings timings)
    : directories_(WithDefaultDirectories(std::move(directories))), timings_(timings),
      cache_(directories_.work, directories_.downloads) {
    handlers_[CommandChannel::kStopCommand] = [](const DescriptorStore&, DescriptorStore&) {
        return PYR_OK; // the loop ends after the answer
    };
    InstallHandlers();
}

PYRServiceCore::~PYRServiceCore() = default;

PYRServiceCore::Job PYRServiceCore::MakeJob() {
    Job job;
    job.charge = std::make_unique<JobCharge>(cache_);
    job.ddi = std::make_unique<PYRServiceFileDDI>(&numbers_, job.charge.get());
    return job;
}

void PYRServiceCore::Attach(const std::string& token, PYRServiceFileDDI* job) {
    if (token.empty() || job == nullptr) {
        return;
    }
    std::lock_guard lock(clientLock_);
    ++clients_[token][job];
    ++job->ClientReferences();
}

void PYRServiceCore::Detach(const std::string& token, PYRServiceFileDDI* job) {
    if (token.empty() || job == nullptr) {
        return;
    }
    std::lock_guard lock(clientLock_);
    const auto client = clients_.find(token);
    if (client == clients_.end()) {
        return;
    }
    const auto hold = client->second.find(job);
    if (hold == client->second.end()) {
        return; // never more detaches than attaches
    }
    if (--hold->second == 0) {
        client->second.erase(hold);
    }
    --job->ClientReferences();
}

PYRResult PYRServiceCore::Retire(PYRServiceFileDDI* job, bool deleteCompanions, bool deleteOutput) {
    std::lock_guard lock(jobsLock_);
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (it->second.ddi.get() != job) {
            continue;
        }
        it->second.charge->ReleaseAll();
        {
            std::lock_guard queue(queueLock_);
            retired_.push_back({std::move(it->second), deleteCompanions, deleteOutput});
        }
        jobs_.erase(it);
        KickHousekeeping();
        return PYR_OK;
    }
    return PYR_INVALID_PARAM;
}

void PYRServiceCore::RetirementSweep() {
    std::lock_guard lock(jobsLock_);
    bool any = false;
    for (bool again = true; again;) {
        again = false;
        for (auto& [uri, job] : jobs_) {
            PYRServiceFileDDI* ddi = job.ddi.get();
            const PYRResult status = ddi->Status();
            bool companions = false;
            bool output = false;
            if (status != PYR_OK && ddi->Aborted()) {
                companions = output = true;
            } else if (status != PYR_OK && status != PYR_WOULD_BLOCK &&
                       ddi->ClientReferences().load() == 0) {
                if (ddi->HoldsPartial()) {
                    // Kept for a later resume: the housekeeping thread makes it an idle entry.
                    KickHousekeeping();
                    continue;
                }
                // Failed with nothing worth keeping: it goes with the files it made; a finished
                // output stays.
                companions = true;
            } else if (status == PYR_OK && ddi->ClientReferences().load() == 0 &&
                       ddi->RemoveRequested()) {
                companions = ddi->DeleteCompanionsRequested();
                output = ddi->DeleteOutputRequested();
            } else {
                continue;
            }
            Retire(ddi, companions, output);
            any = again = true;
            break;
        }
    }
    if (any) {
        RequestSave();
    }
}

void PYRServiceCore::LivenessSweep() {
    std::lock_guard lock(clientLock_);
    bool erased = false;
    for (bool again = true; again;) {
        again = false;
        for (auto it = clients_.begin(); it != clients_.end(); ++it) {
            if (KorvoOS::ClientToken::IsAlive(it->first)) {
                continue;
            }
            {
                std::lock_guard jobs(jobsLock_);
                for (const auto& [job, holds] : it->second) {
                    for (auto& [uri, entry] : jobs_) {
                        if (entry.ddi.get() == job) {
                            job->ClientReferences() -= static_cast<int32_t>(holds);
                        }
                    }
                }
            }
            KorvoOS::ClientToken::RemoveIfDead(it->first);
            clients_.erase(it);
            erased = again = true;
            break;
        }
    }
    if (erased) {
        RetirementSweep();
    }
}

PYRResult PYRServiceCore::SaveSettings() {
    // Only the jobs table is read under the jobs lock; the descriptors are written (and the
    // payloads flushed) without it, so commands go on while the disk is slow. The jobs stay
    // alive meanwhile: a job leaves the table only through retirement, and retired jobs are
    // destroyed by the housekeeping thread, which is the one saving (or has ended).
    struct Saved {
        PYRServiceFileDDI* ddi;
        std::u16string source;
    };
    std::vector<Saved> jobs;
    auto collect = [&](const std::function<void()>& copyIdle) {
        std::lock_guard lock(jobsLock_);
        copyIdle(); // under the jobs lock: Open moves a download from the map to a job under it
        for (auto& [uri, job] : jobs_) {
            // A failed job is remembered only with the part of its file it fetched (the rest
            // is fetched when it is opened again): a restart must not bring back every address
            // that ever failed.
            if (Resumable(*job.ddi)) {
                jobs.push_back({job.ddi.get(), job.params.source});
            }
        }
        return jobs.size();
    };
    return cache_.Save(
        collect, [&](size_t i, const std::u16string& path, std::u16string* keep) -> PYRResult {
            // A job that fails with nothing to keep after it was collected is not remembered
            // either: a descriptor written meanwhile is taken back.
            const PYRResult r = jobs[i].ddi->SaveDescriptor(path, true);
            if (r == PYR_OK && !Resumable(*jobs[i].ddi)) {
                kvpm::FileUrlDelete(kvpm::PathToFileUrl(path).c_str());
                return PYR_FAIL;
            }
            if (r == PYR_WOULD_BLOCK) {
                // Still opening: the descriptor it opens from (a saved one, for a
                // restored download) stands for it until it can save.
                constexpr std::u16string_view kFile = u"file://";
                const std::u16string& source = jobs[i].source;
                if (source.compare(0, kFile.size(), kFile) == 0) {
                    *keep = source.substr(kFile.size());
                }
            }
            return r;
        });
}

bool PYRServiceCore::Resumable(PYRServiceFileDDI& ddi) {
    const PYRResult status = ddi.Status();
    return status == PYR_OK || status == PYR_WOULD_BLOCK || (!ddi.Aborted() && ddi.HoldsPartial());
}

void PYRServiceCore::ShelveFailedJobs(bool evenHeld) {
    // A failed download that fetched part of its file and that nobody reads any more becomes an
    // idle entry of the file map: its payload and ".ddr" stay, named by a descriptor that saves,
    // eviction and a clear treat like any other, and opened again it fetches only the rest. The
    // payload is flushed before the ".ddr" claims its chunks, without the jobs lock; the job stays
    // alive meanwhile, as only this thread (or the run loop after it ended) destroys jobs.
    auto shelvable = [evenHeld](PYRServiceFileDDI& ddi) { // HoldsPartial: failed jobs only
        return !ddi.Aborted() && (evenHeld || ddi.ClientReferences().load() == 0) &&
               ddi.HoldsPartial();
    };
    std::vector<PYRServiceFileDDI*> failed;
    {
        std::lock_guard lock(jobsLock_);
        for (auto& [uri, job] : jobs_) {
            if (shelvable(*job.ddi)) {
                failed.push_back(job.ddi.get());
            }
        }
    }
    bool any = false;
    for (PYRServiceFileDDI* job : failed) {
        DescriptorStore kept;
        const PYRResult r = job->SaveDescriptor({}, true, &kept);
        std::lock_guard lock(jobsLock_);
        const auto it = std::find_if(jobs_.begin(), jobs_.end(),
                                     [&](const auto& entry) { return entry.second.ddi.get() == job; });
        if (it == jobs_.end() || !shelvable(*job)) {
            continue; // opened again, held again, or cleared meanwhile
        }
        KeepFailedJob(job, it->first, r, std::move(kept));
        any = true;
    }
    if (any) {
        RequestSave();
    }
}

void PYRServiceCore::KeepFailedJob(PYRServiceFileDDI* job, std::u16string uri, PYRResult saved,
                                   DescriptorStore kept) {
    std::lock_guard lock(jobsLock_);
    if (saved != PYR_OK) {
        Retire(job, true, false); // nothing could be recorded: it goes with its files
        return;
    }
    Retire(job, false, false); // gives its charge back: the entry is counted instead
    cache_.AddSize(kvpm::ToUtf16(kept.GetText(ddi::kMain, "out_filename")),
                   static_cast<int64_t>(kept.GetU64(ddi::kMain, "totalSize")));
    cache_.PutFileMapEntry(uri, std::move(kept));
}

void PYRServiceCore::DestroyOneRetired() {
    Retired entry;
    {
        std::lock_guard queue(queueLock_);
        if (retired_.empty()) {
            return;
        }
        entry = std::move(retired_.front());
        retired_.pop_front();
    }
    entry.job.ddi->Close(entry.deleteCompanions, entry.deleteOutput);
    entry.job.ddi.reset();
}

void PYRServiceCore::HousekeepingPass(bool liveness) {
    if (liveness) {
        LivenessSweep();
        KorvoOS::ClientToken::ReclaimDead(); // those of killed processes no client table knew
    }
    ShelveFailedJobs(false);
    if (saveRequested_.exchange(false)) {
        // The files of retired jobs and forgotten entries go before the settings stop naming
        // them: a crash in between leaves a descriptor whose files are gone (the load drops or
        // restarts it), never files that nothing names.
        for (;;) {
            {
                std::lock_guard queue(queueLock_);
                if (retired_.empty()) {
                    break;
                }
            }
            DestroyOneRetired();
        }
        cache_.DeletePending([this](const std::u16string& path) { return HeldByJob(path); });
        SaveSettings(); // here, never on the loop that answers commands
    }
    DestroyOneRetired();
    cache_.DeletePending([this](const std::u16string& path) { return HeldByJob(path); });
}

bool PYRServiceCore::HeldByJob(const std::u16string& path) {
    const std::u16string full = kvpm::FullPath(path);
    std::lock_guard lock(jobsLock_);
    for (auto& [uri, job] : jobs_) {
        PYRServiceFileDDI* ddi = job.ddi.get();
        // The output name is the job's file only once it finished (the payload renamed to it);
        // before, another download's finished file may stand under that name.
        const bool finished = ddi->TotalSize() != 0 && ddi->ValidBytes() == ddi->TotalSize();
        for (const std::u16string& name : {finished ? ddi->OutFilename() : std::u16string(),
                                           ddi->DdpFilename(), ddi->DdrFilename()}) {
            if (!name.empty() && kvpm::FullPath(name) == full) {
                return true;
            }
        }
    }
    return false;
}

void PYRServiceCore::EvictJobs() {
    std::lock_guard lock(jobsLock_);
    std::vector<PYRCacheStore::JobCandidate> candidates;
    std::vector<PYRServiceFileDDI*> byIndex;
    for (auto& [uri, job] : jobs_) {
        PYRServiceFileDDI* ddi = job.ddi.get();
        if (ddi->Status() != PYR_OK || ddi->ClientReferences().load() != 0) {
            continue;
        }
        uint64_t activity = 0;
        if (ddi->LastActivity(&activity) != PYR_OK) {
            continue; // its block is held by a reader right now: not a candidate this pass
        }
        // Grouped under the directory its size is charged to: that of its own output.
        candidates.push_back(
            {byIndex.size(), kvpm::DriveAndDirectory(ddi->OutFilename()), activity});
        byIndex.push_back(ddi);
    }
    const size_t retired =
        cache_.EvictJobs(std::move(candidates), [&](size_t i) { Retire(byIndex[i], true, true); });
    if (retired != 0) {
        RequestSave();
    }
}

void PYRServiceCore::AutoPause() {
    std::lock_guard lock(jobsLock_);
    for (auto& [uri, job] : jobs_) {
        PYRServiceFileDDI* ddi = job.ddi.get();
        if (ddi->Status() == PYR_OK && ddi->ClientReferences().load() == 0 &&
            ddi->PauseRequested() && !ddi->IsPaused()) {
            ddi->ClearPauseRequest();
            ddi->Pause(true);
        }
    }
}

size_t PYRServiceCore::JobsInUse() {
    std::lock_guard lock(jobsLock_);
    size_t n = 0;
    for (auto& [uri, job] : jobs_) {
        n += job.ddi->Status() == PYR_OK && job.ddi->ClientReferences().load() != 0 ? 1 : 0;
    }
    return n;
}

bool PYRServiceCore::BlockPass() {
    // Open jobs refresh their resume blocks (the rate ages between chunks); a job whose
    // descriptor proved invalid goes at once, one per pass, and ends the walk. A block a reader
    // holds is skipped, never waited for (under the jobs lock): the next pass refreshes it.
    std::lock_guard lock(jobsLock_);
    bool save = false;
    for (auto& [uri, job] : jobs_) {
        save = job.ddi->TakeSaveRequest() || save;
    }
    if (save) {
        RequestSave(); // a download just published or finished is remembered at once
    }
    bool busy = save;
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        PYRServiceFileDDI* ddi = it->second.ddi.get();
        const PYRResult status = ddi->Status();
        if (status == PYR_INVALID_DDI) {
            // Destroyed by the housekeeping thread like every job that leaves, so a save in
            // progress there never sees a job vanish.
            Retire(ddi, false, false);
            return true;
        }
        if (status == PYR_OK) {
            ddi->RefreshBlock();
            busy = busy || (!ddi->IsPaused() && ddi->ValidBytes() != ddi->TotalSize());
        } else if (status == PYR_WOULD_BLOCK) {
            busy = true; // still opening: its publication asks for a save soon
        }
    }
    return busy;
}

void PYRServiceCore::PeriodicSweeps() {
    RetirementSweep();
    cache_.EvictIdle();
    EvictJobs();
    AutoPause();
}

void PYRServiceCore::KickHousekeeping() {
    {
        std::lock_guard<std::mutex> lock(housekeepingLock_);
        housekeepingKick_ = true;
    }
    housekeepingWake_.notify_one();
}

void PYRServiceCore::HousekeepingMain(const KorvoOS::StopFlag*, void* user, uintptr_t) {
    auto* self = static_cast<PYRServiceCore*>(user);
    // A pass runs when work is asked for (a save, a retired job), and for the liveness sweep
    // once per livenessPasses x housekeepingSleep; while work is left, passes follow each other
    // every housekeepingSleep. An idle service wakes a few times a second, not 100 times.
    const auto sleep =
        std::chrono::milliseconds(std::max<uint32_t>(self->timings_.housekeepingSleep, 1));
    const auto livenessEvery = sleep * std::max<uint32_t>(self->timings_.livenessPasses, 1);
    Clock::time_point nextLiveness = Clock::now() + livenessEvery;
    bool pending = false;
    while (!self->housekeepingStop_.load()) {
        {
            std::unique_lock<std::mutex> lock(self->housekeepingLock_);
            const Clock::time_point until =
                pending ? std::min(Clock::now() + sleep, nextLiveness) : nextLiveness;
            self->housekeepingWake_.wait_until(lock, until, [&] {
                return self->housekeepingKick_ || self->housekeepingStop_.load();
            });
            self->housekeepingKick_ = false;
        }
        if (self->housekeepingStop_.load()) {
            break;
        }
        const bool liveness = self->timings_.livenessPasses != 0 && Clock::now() >= nextLiveness;
        if (Clock::now() >= nextLiveness) {
            nextLiveness = Clock::now() + livenessEvery;
        }
        self->HousekeepingPass(liveness);
        std::lock_guard queue(self->queueLock_);
        pending = !self->retired_.empty() || self->saveRequested_.load();
    }
}

PYRResult PYRServiceCore::Run() {
    std::string problem;
    if (PrepareServiceDirectories(directories_, &problem) != PYR_OK) {
        kvpm::LogLine("service not started: " + problem);
        return PYR_INVALID_PARAM;
    }
    std::shared_ptr<CommandChannel> channel = CommandChannel::Acquire();
    if (!channel->StartService()) {
        return channel->ServiceRunning() ? PYR_SERVICE_ALREADY_RUNNING : PYR_SERVICE_IPC_ERROR;
    }
    // Loaded before the first command is answered: the block is free only now, and the loop
    // below is the only place that answers.
    cache_.Load();
    // What the load decided (entries dropped, finished ones recognised) is on disk before any
    // command runs: no stale descriptor outlives this run to name files that new downloads may
    // take over.
    SaveSettings();
    housekeepingStop_ = false;
    std::thread housekeeping(HousekeepingMain, nullptr, this, 0);
    // A job that publishes, gets ready or fails wakes the loop (its block pass, its save) and
    // those waiting for it to open, at once.
    JobEvents::SetListener(
        [](void* context) {
            auto* events = static_cast<CommandChannel*>(context);
            events->SignalJobEvent();
            events->RingService();
        },
        channel.get());

    Clock::time_point lastSecond = Clock::now();
    Clock::time_point lastSave = lastSecond;
    bool idle = false;
    Clock::time_point idleSince = lastSecond;
    for (;;) {
        // Read before the block is looked at: a request posted after the step ends the wait
        // below at once.
        const uint32_t seen = channel->RequestSeen();
        const CommandChannel::StepResult step = channel->ServiceStep(handlers_);
        if (step.stop) {
            break;
        }
        if (step.answered) {
            idle = false;
        } else if (step.idle && !idle) {
            idle = true;
            idleSince = Clock::now();
        }
        const bool busy = BlockPass();
        if (ElapsedMs(lastSecond) > timings_.sweepInterval) {
            PeriodicSweeps();
            if (JobsInUse() == 0 && idle && ElapsedMs(idleSince) > timings_.idleExit) {
                break;
            }
            lastSecond = Clock::now();
        }
        if (ElapsedMs(lastSave) > timings_.saveInterval) {
            RequestSave();
            lastSave = Clock::now();
        }
        // Commands and job events end the wait at once. A job still fetching gets its block
        // refreshed every loopSleep (its rate ages between chunks); with none, the loop sleeps
        // until the next sweep, so an idle service costs no CPU.
        uint32_t wait = timings_.loopSleep;
        if (!busy) {
            const uint64_t sinceSweep = ElapsedMs(lastSecond);
            wait = static_cast<uint32_t>(
                sinceSweep > timings_.sweepInterval ? 1 : timings_.sweepInterval - sinceSweep + 1);
            wait = std::max(wait, timings_.loopSleep);
        }
        channel->WaitForRequest(seen, wait);
    }

    {
        std::lock_guard<std::mutex> lock(housekeepingLock_);
        housekeepingStop_ = true;
    }
    housekeepingWake_.notify_one();
    housekeeping.join();
    ShelveFailedJobs(true); // a failed download's partial file outlives the service, named
    SaveSettings();
    Shutdown();
    JobEvents::SetListener(nullptr, nullptr); // every job is gone
    channel->ReleaseServiceLock();
    return PYR_OK;
}

void PYRServiceCore::Shutdown() {
    // The pending deletions run last; the names the saved jobs held stay theirs.
    cache_.DeletePending([this](const std::u16string& path) { return HeldByJob(path); });
    std::map<std::u16string, Job> jobs;
    {
        std::lock_guard lock(jobsLock_);
        jobs.swap(jobs_);
    }
    jobs.clear(); // each job's destructor stops it
    for (;;) {
        {
            std::lock_guard queue(queueLock_);
            if (retired_.empty()) {
                break;
            }
        }
        DestroyOneRetired();
    }
    cache_.DeletePending();
    for (uint64_t n = 0; n < kNamedObjectRange; ++n) {
        KorvoOS::RemoveSharedObject(ResumeMutexName(n));
        KorvoOS::RemoveSharedObject(ResumeBlockName(n));
    }
}
