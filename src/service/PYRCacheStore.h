// PYRCacheStore: what the service remembers across restarts and how it keeps download directories
// under their size limits.
//
// - The cache table: directory key -> { maximum, current size }. A directory key is a directory
//   path without its trailing separators; the key of a file is the key of its directory part.
//   A record created by a size addition starts with the default maximum of 4 GiB; a maximum set
//   or loaded as 0 becomes that default.
// - The file map: source URI -> descriptor of a download whose files are on disk but which has no
//   job.
// - "settings.ddi" in the work directory:
//     "cacheConfigMap": directory key -> maximum (only maxima other than the default),
//     "fileMap":        "file:///" + full path of a descriptor file -> "1" ("file:////dir/n.ddi";
//                       the earlier "file:///dir/n.ddi" is read too, any other key refused).
//   A save writes one descriptor per job under fresh names, "<g>-<i>.ddi" in the download
//   directory; the next load reads them back into the file map.
// - Eviction: idle downloads of the file map first (most recent first), then jobs without clients
//   (most recently active first), until each directory is back under its maximum.
//
// Only files inside the download directory are ever read back as descriptors. Files elsewhere are
// deleted only when a descriptor that a job of this service saved names them (its own download's
// files), and never while a live job holds the name. A ".ddp"/".ddr" there that no descriptor
// names is reclaimed only when its identity is one a job recorded (RecordOwnFile).
//
// Locks, outermost first: file-map lock -> cache lock -> deletion lock. The caller's jobs lock
// (held around Save and EvictJobs) comes before all of them.
#pragma once

#include "engine/descriptors/DescriptorStore.h"
#include "engine/job/PYRCacheAccounting.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class PYRCacheStore final : public IPYRCacheAccounting {
public:
    static constexpr uint64_t kDefaultMaximum = 0x100000000ull;

    struct Record {
        uint64_t maximum = kDefaultMaximum;
        uint64_t current = 0;
        uint64_t reserved = 0;
    };

    // A job as the second eviction phase sees it: only jobs that are open (status 0) and have no
    // client are candidates.
    struct JobCandidate {
        size_t index = 0; // the caller's handle, passed back to retire
        std::u16string downloadDirectory;
        uint64_t lastActivity = 0; // millisecond tick of its last activity
    };

    PYRCacheStore(std::u16string workDirectory, std::u16string downloadDirectory);

    // "/a/b//" -> "/a/b"; a path made only of separators gives "".
    static std::u16string DirectoryKey(std::u16string_view directory);
    static std::u16string FileKey(std::u16string_view filePath);

    // Adds a signed amount to the current size of the file's directory (wrapping modulo 2^64),
    // creating its record with the default maximum.
    void AddSize(std::u16string_view filePath, int64_t amount);
    // IPYRCacheAccounting: the same on a directory.
    bool Charge(const std::u16string& directory, uint64_t bytes) override;
    void Release(const std::u16string& directory, uint64_t bytes) override;
    // Appends the identity of a payload or ".ddr" a job opened in the download directory to the
    // record of the service's own files ("companions.ids" in the work directory, one identity a
    // line); files elsewhere are never reclaimed and are not recorded.
    void RecordOwnFile(const std::u16string& path, const std::string& identity) override;

    // Sets the maximum of a directory (0 means the default), creating its record.
    void SetMaximum(std::u16string_view directory, uint64_t maximum);
    // The directory's record, or a default one when it has none (none is created).
    Record Lookup(std::u16string_view directory) const;
    bool HasRecord(std::u16string_view directory) const;

    // File map.
    void PutFileMapEntry(const std::u16string& uri, DescriptorStore descriptor);
    // Moves the entry out of the map; false when there is none.
    bool TakeFileMapEntry(const std::u16string& uri, DescriptorStore& out);
    bool HasFileMapEntry(const std::u16string& uri) const;
    size_t FileMapSize() const;
    std::vector<std::u16string> FileMapUris() const;
    // Removes every entry and returns them (clear cache); the descriptor files they were loaded
    // from join the pending deletions.
    std::map<std::u16string, DescriptorStore> TakeFileMap();

    // Reads "settings.ddi" into the tables (emptied first). A missing, oversized or invalid file
    // leaves them empty. The descriptors it names are read into the file map; an unreadable one,
    // and a finished one whose output is gone, are deleted, the others stay until the next save
    // (or the eviction of their entry). Then the ".ddp"/".ddr" files of the download directory
    // that no descriptor names and whose identity the record of own files holds are reclaimed,
    // each with a log line (only after a settings file was read: without one, what it named is
    // unknown); any other file there is left alone. The record then keeps the identities of the
    // files the loaded descriptors name.
    void Load();
    // Writes the settings: for job i of `jobCount` calls `saveJob(i, path, &keep)` to write its
    // descriptor to "<downloads>/<g>-<i>.ddi" (g: one above every generation in the directory,
    // so no earlier file is overwritten), replaces "settings.ddi" when there is anything to
    // write, then deletes every other ".ddi" in the download directory. A job that cannot save
    // yet (still opening) may set `keep` to the ".ddi" it opens from: one in the download
    // directory stays and is named in the settings. PYR_FAIL when the download directory cannot
    // be listed (nothing written) or the settings cannot be written (the old descriptors are
    // then kept and this generation's removed).
    using JobSaver =
        std::function<PYRResult(size_t index, const std::u16string& path, std::u16string* keep)>;
    PYRResult Save(size_t jobCount, const JobSaver& saveJob);
    // The same, the jobs counted by `collect` after the download directory was listed (a
    // descriptor written meanwhile by a job that `collect` does not see is never deleted).
    // `collect` calls its argument (which copies the file map) while it holds the lock under
    // which downloads move from the file map to jobs, and returns the number of jobs.
    using Collector = std::function<size_t(const std::function<void()>& copyIdle)>;
    PYRResult Save(const Collector& collect, const JobSaver& saveJob);

    // Phase 1: evicts idle downloads from the file map; their files join the pending deletions.
    void EvictIdle();
    // Phase 2: retires candidates (via `retire`, which gives their size back through Release)
    // while their directory is over its maximum. Returns how many were retired.
    size_t EvictJobs(std::vector<JobCandidate> candidates,
                     const std::function<void(size_t index)>& retire);

    // Queues files for deletion; DeletePending deletes them (best effort, failures are dropped),
    // the ".ddi" descriptors after every other file.
    void QueueDeletion(std::u16string path);
    // Queues a descriptor's output, ".ddp" and ".ddr" files: those inside the download directory,
    // or wherever they are when a job of this service saved it ("companions_owned"), and only
    // while they are the files its saved identities name ("ddp_id", "ddr_id"; names alone when it
    // saved none; the auxiliary file only by "dep_id"). A finished
    // download's ".ddp" name is not queued (it was renamed to the output), nor an unfinished
    // one's output name (its output does not exist yet). Without `withOutput`, neither the output
    // nor the auxiliary file beside it (a file of another download stands under that name).
    void QueueDescriptorFiles(const DescriptorStore& descriptor, bool withOutput = true);
    // Deletes the queued files that are regular files of this user (not links), except those for
    // which `held` answers true (names a live job holds now).
    void DeletePending(const std::function<bool(const std::u16string&)>& held = {});
    std::vector<std::u16string> PendingDeletions() const;

    // True when `path` (made absolute) lies directly in the download directory.
    bool InDownloadDirectory(std::u16string_view path) const;

    const std::u16string& WorkDirectory() const { return workDirectory_; }
    const std::u16string& DownloadDirectory() const { return downloadDirectory_; }
    std::u16string SettingsPath() const;
    std::u16string OwnFilesPath() const;

private:
    void AddToKey(const std::u16string& key, uint64_t amount);

    const std::u16string workDirectory_;
    const std::u16string downloadDirectory_;

    // Queues the descriptor file that the last load read for `uri`, if it is still on disk.
    // The file-map lock is held.
    void QueueLoadedDescriptor(const std::u16string& uri);
    // What a descriptor's finished output is on disk: not finished yet (or saved finished while
    // its payload, whole, still had its own name: opened, it finishes again); its own file (the
    // saved payload identity, "ddp_id", and the total size); of the total size, with no identity
    // saved to check; gone (missing, or its own file of another size); another file than its own.
    enum class OutputState { kNotFinished, kOwn, kUnconfirmed, kGone, kOthers };
    static OutputState FinishedOutput(const DescriptorStore& descriptor);
    // Deletes the ".ddp" and ".ddr" files of the download directory that no loaded descriptor
    // names and that a job recorded as its own (RecordOwnFile; regular files of this user only):
    // the partial files of downloads that a crash cut off before their descriptor was saved.
    // Then rewrites the record with the identities of the `named` files.
    void ReclaimCompanions(const std::set<std::u16string>& named);

    // Guards appends to, and the rewrite of, the record of own files.
    std::mutex ownFilesLock_;

    mutable std::mutex fileMapLock_;
    std::map<std::u16string, DescriptorStore> fileMap_;
    // The descriptor file each file-map entry was read from at load. Those files stay on disk
    // until the next save has written the settings that replace them, so a host killed before
    // that save finds them again.
    std::map<std::u16string, std::u16string> loadedDescriptors_;

    mutable std::mutex cacheLock_;
    std::map<std::u16string, Record> cache_;

    mutable std::mutex deletionLock_;
    std::vector<std::u16string> pendingDeletions_;
};
