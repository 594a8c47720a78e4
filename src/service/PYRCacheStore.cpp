// PYRCacheStore in memory: directory keys and the cache table's accounting, the file map, the
// queue of files to delete, and eviction. What the store reads and writes in the work and download
// directories (settings, descriptors, the record of own files) is in PYRCacheStoreDisk.cpp.
#include "service/PYRCacheStore.h"

#include "engine/descriptors/DownloadDescriptor.h"
#include "engine/descriptors/UrlFile.h"
#include "os/PathUtils.h"
#include "os/TextConvert.h"
#include "service/PYRCacheStoreNames.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

using PYRCacheStoreNames::HasDdiExtension;
using PYRCacheStoreNames::Native;

bool IsSeparator(char16_t c) {
    return c == u'/' || c == u'\\';
}

} // namespace

PYRCacheStore::PYRCacheStore(std::u16string workDirectory, std::u16string downloadDirectory)
    : workDirectory_(DirectoryKey(kvpm::FullPath(workDirectory))),
      downloadDirectory_(DirectoryKey(kvpm::FullPath(downloadDirectory))) {}

std::u16string PYRCacheStore::DirectoryKey(std::u16string_view directory) {
    size_t n = directory.size();
    while (n > 0 && IsSeparator(directory[n - 1])) {
        --n;
    }
    return std::u16string(directory.substr(0, n));
}

std::u16string PYRCacheStore::FileKey(std::u16string_view filePath) {
    return DirectoryKey(kvpm::DriveAndDirectory(filePath));
}

void PYRCacheStore::AddToKey(const std::u16string& key, uint64_t amount) {
    std::lock_guard lock(cacheLock_);
    cache_[key].current += amount; // a new record has the default maximum
}

void PYRCacheStore::AddSize(std::u16string_view filePath, int64_t amount) {
    AddToKey(FileKey(filePath), static_cast<uint64_t>(amount));
}

bool PYRCacheStore::Charge(const std::u16string& directory, uint64_t bytes) {
    AddToKey(DirectoryKey(directory), bytes);
    return true;
}

void PYRCacheStore::Release(const std::u16string& directory, uint64_t bytes) {
    AddToKey(DirectoryKey(directory), 0 - bytes);
}

void PYRCacheStore::SetMaximum(std::u16string_view directory, uint64_t maximum) {
    std::lock_guard lock(cacheLock_);
    cache_[DirectoryKey(directory)].maximum = maximum == 0 ? kDefaultMaximum : maximum;
}

PYRCacheStore::Record PYRCacheStore::Lookup(std::u16string_view directory) const {
    std::lock_guard lock(cacheLock_);
    const auto it = cache_.find(DirectoryKey(directory));
    return it == cache_.end() ? Record{} : it->second;
}

bool PYRCacheStore::HasRecord(std::u16string_view directory) const {
    std::lock_guard lock(cacheLock_);
    return cache_.count(DirectoryKey(directory)) != 0;
}

void PYRCacheStore::PutFileMapEntry(const std::u16string& uri, DescriptorStore descriptor) {
    std::lock_guard lock(fileMapLock_);
    fileMap_[uri] = std::move(descriptor);
}

bool PYRCacheStore::TakeFileMapEntry(const std::u16string& uri, DescriptorStore& out) {
    std::lock_guard lock(fileMapLock_);
    const auto it = fileMap_.find(uri);
    if (it == fileMap_.end()) {
        return false;
    }
    out = std::move(it->second);
    fileMap_.erase(it);
    return true;
}

bool PYRCacheStore::HasFileMapEntry(const std::u16string& uri) const {
    std::lock_guard lock(fileMapLock_);
    return fileMap_.count(uri) != 0;
}

size_t PYRCacheStore::FileMapSize() const {
    std::lock_guard lock(fileMapLock_);
    return fileMap_.size();
}

std::vector<std::u16string> PYRCacheStore::FileMapUris() const {
    std::lock_guard lock(fileMapLock_);
    std::vector<std::u16string> uris;
    for (const auto& entry : fileMap_) {
        uris.push_back(entry.first);
    }
    return uris;
}

std::map<std::u16string, DescriptorStore> PYRCacheStore::TakeFileMap() {
    std::lock_guard lock(fileMapLock_);
    for (const auto& entry : fileMap_) {
        QueueLoadedDescriptor(entry.first);
    }
    return std::exchange(fileMap_, {});
}

void PYRCacheStore::QueueLoadedDescriptor(const std::u16string& uri) {
    const auto it = loadedDescriptors_.find(uri);
    if (it != loadedDescriptors_.end()) {
        QueueDeletion(std::move(it->second)); // before the files it names
        loadedDescriptors_.erase(it);
    }
}

bool PYRCacheStore::InDownloadDirectory(std::u16string_view path) const {
    const std::u16string full = kvpm::FullPath(path);
    const std::u16string prefix = downloadDirectory_ + u"/";
    if (full.size() <= prefix.size() || full.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const std::u16string_view name = std::u16string_view(full).substr(prefix.size());
    return name.find(u'/') == std::u16string_view::npos && name != u"." && name != u"..";
}

void PYRCacheStore::QueueDeletion(std::u16string path) {
    std::lock_guard lock(deletionLock_);
    pendingDeletions_.push_back(std::move(path));
}

void PYRCacheStore::QueueDescriptorFiles(const DescriptorStore& descriptor, bool withOutput) {
    // A descriptor that a job of this service saved names files that job made (its payload, its
    // ".ddr", and the output the payload was renamed to), wherever their directory: they go as
    // they would have gone before a restart. Any other descriptor only ever loses files inside
    // the download directory.
    const bool owned = descriptor.GetText(ddi::kMain, "companions_owned") == "1";
    const uint64_t total = descriptor.GetU64(ddi::kMain, "totalSize");
    const bool finished = total != 0 && descriptor.GetU64(ddi::kMain, "validBytes") == total;
    for (const char* key : {"out_filename", "ddp_filename", "ddr_filename"}) {
        if (finished && std::string_view(key) == "ddp_filename") {
            continue; // renamed to the output: the name is free for other downloads
        }
        if ((!finished || !withOutput) && std::string_view(key) == "out_filename") {
            continue; // not made yet, or not this download's: a file of that name is another's
        }
        const std::u16string path = kvpm::ToUtf16(descriptor.GetText(ddi::kMain, key));
        // A name whose file the descriptor knows by identity ("ddp_id": the payload and the
        // output it became; "ddr_id") goes only while it still holds that file.
        const std::string id = descriptor.GetText(
            ddi::kMain, std::string_view(key) == "ddr_filename" ? "ddr_id" : "ddp_id");
        if (!path.empty() && (owned || InDownloadDirectory(path)) &&
            (id.empty() || FileHasIdentity(path, id))) {
            QueueDeletion(kvpm::FullPath(path));
        }
    }
    // The auxiliary file (a torrent's metainfo) lies beside the output under its file name only,
    // and goes with the download's other files.
    const std::u16string out = kvpm::ToUtf16(descriptor.GetText(ddi::kMain, "out_filename"));
    const std::u16string dep =
        kvpm::FileNameAndExtension(kvpm::ToUtf16(descriptor.GetText(ddi::kMain, "dep_dst")));
    const std::u16string directory = kvpm::DriveAndDirectory(out);
    if (withOutput && !descriptor.GetText(ddi::kMain, "dep_src").empty() && !dep.empty() &&
        dep != u"." && dep != u".." && !directory.empty()) {
        // Only the file the download stored, by its identity: a name a descriptor gives may be
        // any file's.
        const std::u16string path = kvpm::FullPath(directory + dep);
        const std::string id = descriptor.GetText(ddi::kMain, "dep_id");
        if ((owned || InDownloadDirectory(path)) && FileHasIdentity(path, id)) {
            QueueDeletion(path);
        }
    }
}

void PYRCacheStore::DeletePending(const std::function<bool(const std::u16string&)>& held) {
    std::vector<std::u16string> paths;
    {
        std::lock_guard lock(deletionLock_);
        paths.swap(pendingDeletions_);
    }
    // Descriptors go last: a crash part way leaves a descriptor whose files are gone (the next
    // load drops it or starts it afresh), never files that no descriptor names.
    std::stable_partition(paths.begin(), paths.end(), [](const std::u16string& path) {
        return !HasDdiExtension(kvpm::ToUtf8(path));
    });
    for (const std::u16string& path : paths) {
        if (held && held(path)) {
            continue; // a live download has the name now: never delete its file
        }
        const std::string native = Native(path);
        struct stat st {};
        // Only regular files of this user, never through a link.
        if (!native.empty() && ::lstat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid()) {
            ::unlink(native.c_str());
        }
    }
}

std::vector<std::u16string> PYRCacheStore::PendingDeletions() const {
    std::lock_guard lock(deletionLock_);
    return pendingDeletions_;
}

void PYRCacheStore::EvictIdle() {
    struct Candidate {
        uint64_t timestamp;
        uint64_t size;
        std::map<std::u16string, DescriptorStore>::iterator entry;
    };
    std::lock_guard mapLock(fileMapLock_);
    std::map<std::u16string, std::vector<Candidate>> byDirectory;
    for (auto it = fileMap_.begin(); it != fileMap_.end(); ++it) {
        const DescriptorStore& d = it->second;
        byDirectory[FileKey(kvpm::ToUtf16(d.GetText(ddi::kMain, "out_filename")))].push_back(
            {d.GetU64(ddi::kMain, "timestamp"), d.GetU64(ddi::kMain, "totalSize"), it});
    }
    for (auto& [key, candidates] : byDirectory) {
        // The most recent first; equal time stamps keep the file map's (address) order.
        std::stable_sort(
            candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.timestamp > b.timestamp; });
        std::lock_guard cacheLock(cacheLock_);
        Record& record = cache_.try_emplace(key, Record{0, 0, 0}).first->second;
        if (record.maximum == 0 || record.current <= record.maximum) {
            continue;
        }
        uint64_t excess = record.current - record.maximum;
        for (const Candidate& c : candidates) {
            record.current -= c.size;
            QueueLoadedDescriptor(c.entry->first);
            QueueDescriptorFiles(c.entry->second);
            fileMap_.erase(c.entry);
            if (c.size >= excess) {
                break;
            }
            excess -= c.size;
        }
    }
}

size_t PYRCacheStore::EvictJobs(std::vector<JobCandidate> candidates,
                                const std::function<void(size_t index)>& retire) {
    std::map<std::u16string, std::vector<JobCandidate>> byDirectory;
    for (JobCandidate& c : candidates) {
        byDirectory[DirectoryKey(c.downloadDirectory)].push_back(std::move(c));
    }
    size_t retired = 0;
    for (auto& [key, jobs] : byDirectory) {
        std::stable_sort(jobs.begin(), jobs.end(),
                         [](const JobCandidate& a, const JobCandidate& b) {
                             return a.lastActivity > b.lastActivity;
                         });
        for (const JobCandidate& job : jobs) {
            {
                // The size is tested afresh each time: retiring gives the job's size back.
                std::lock_guard lock(cacheLock_);
                const auto it = cache_.find(key);
                if (it == cache_.end() || it->second.maximum == 0 ||
                    it->second.current <= it->second.maximum) {
                    break;
                }
            }
            retire(job.index); // outside the cache lock: the job takes its own locks
            ++retired;
        }
    }
    return retired;
}
