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
//     "fileMap":        "file://" + full path of a descriptor file -> "1".
//   A save writes one descriptor per job, "<i>.ddi" in the download directory; the next load reads
//   them back into the file map and deletes them.
// - Eviction: idle downloads of the file map first (most recent first), then jobs without clients
//   (most recently active first), until each directory is back under its maximum.
//
// Only files inside the download directory are ever read back as descriptors or deleted: a
// "settings.ddi" or a descriptor that names a path elsewhere is counted but never makes the
// service delete a file outside the directory it owns.
//
// Locks, outermost first: file-map lock -> cache lock -> deletion lock. The caller's jobs lock
// (held around Save and EvictJobs) comes before all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/DescriptorStore.h"
#include "engine/PYRCacheAccounting.h"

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
        size_t index = 0;                // the caller's handle, passed back to retire
        std::u16string downloadDirectory;
        uint64_t lastActivity = 0;       // millisecond tick of its last activity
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
    // leaves them empty. The descriptors it names are read into the file map; an unreadable one is
    // deleted, the others stay until the next save (or the eviction of their entry).
    void Load();
    // Writes the settings: for job i of `jobCount` calls `saveJob(i, path)` to write its
    // descriptor to "<downloads>/<i>.ddi", replaces "settings.ddi" when there is anything to
    // write, then deletes every other ".ddi" in the download directory. PYR_FAIL when the download
    // directory cannot be listed (nothing written) or the settings cannot be written (the old
    // descriptors are then kept).
    using JobSaver = std::function<PYRResult(size_t index, const std::u16string& path)>;
    PYRResult Save(size_t jobCount, const JobSaver& saveJob);

    // Phase 1: evicts idle downloads from the file map; their files join the pending deletions.
    void EvictIdle();
    // Phase 2: retires candidates (via `retire`, which gives their size back through Release)
    // while their directory is over its maximum. Returns how many were retired.
    size_t EvictJobs(std::vector<JobCandidate> candidates,
                     const std::function<void(size_t index)>& retire);

    // Queues files for deletion; DeletePending deletes them (best effort, failures are dropped).
    void QueueDeletion(std::u16string path);
    // Queues a descriptor's output, ".ddp" and ".ddr" files, those inside the download directory.
    void QueueDescriptorFiles(const DescriptorStore& descriptor);
    void DeletePending();
    std::vector<std::u16string> PendingDeletions() const;

    // True when `path` (made absolute) lies directly in the download directory.
    bool InDownloadDirectory(std::u16string_view path) const;

    const std::u16string& WorkDirectory() const { return workDirectory_; }
    const std::u16string& DownloadDirectory() const { return downloadDirectory_; }
    std::u16string SettingsPath() const;

private:
    void AddToKey(const std::u16string& key, uint64_t amount);

    const std::u16string workDirectory_;
    const std::u16string downloadDirectory_;

    // Queues the descriptor file that the last load read for `uri`, if it is still on disk.
    // The file-map lock is held.
    void QueueLoadedDescriptor(const std::u16string& uri);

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
