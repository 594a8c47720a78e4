// What PYRCacheStore keeps on disk: "settings.ddi" and the descriptors it names (load, with the
// checks of finished outputs; save, generation by generation), the record of the files jobs made in
// the download directory, and the reclaim at load of the partial files no descriptor names.
#include "engine/descriptors/DownloadDescriptor.h"
#include "engine/descriptors/UrlFile.h"
#include "os/File.h"
#include "os/Log.h"
#include "os/PathUtils.h"
#include "os/TextConvert.h"
#include "os/TrustedFile.h"
#include "service/PYRCacheStore.h"
#include "service/PYRCacheStoreNames.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using PYRCacheStoreNames::HasDdiExtension;
using PYRCacheStoreNames::HasExtension;
using PYRCacheStoreNames::Native;

constexpr const char* kCacheSection = "cacheConfigMap";
constexpr const char* kFileMapSection = "fileMap";

// A descriptor's key in the settings' file map: "file:///" followed by its full path, so
// "file:////dir/n.ddi" here. Settings written before used "file://" and the path
// ("file:///dir/n.ddi"); both read back as the same absolute path, and any other key is refused.
std::string FileMapKey(std::u16string_view path) {
    return "file:///" + kvpm::ToUtf8(path);
}

bool PathOfFileMapKey(std::u16string_view key, std::u16string* path) {
    std::u16string_view rest;
    if (key.substr(0, 9) == u"file:////") {
        rest = key.substr(8); // "file:///" + "/dir/n.ddi"
    } else if (key.substr(0, 8) == u"file:///") {
        rest = key.substr(7); // "file://" + "/dir/n.ddi"
    } else {
        return false;
    }
    // One leading slash, as in every path the service writes.
    if (rest.size() < 2 || rest[1] == u'/') {
        return false;
    }
    path->assign(rest);
    return true;
}

// The generation of a saved descriptor's name "<g>-<i>.ddi"; 0 for any other name.
uint64_t GenerationOf(std::string_view name) {
    uint64_t g = 0;
    size_t i = 0;
    for (; i < name.size() && i < 18 && name[i] >= '0' && name[i] <= '9'; ++i) {
        g = g * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    return i > 0 && i < name.size() && name[i] == '-' ? g : 0;
}

void RemoveFile(std::u16string_view path) {
    const std::string native = Native(path);
    if (!native.empty()) {
        ::unlink(native.c_str());
    }
}

// The record of the files jobs made in the download directory: one identity a line. Rewritten at
// every load to the files still named, so it holds about one line per known download file plus
// those made since; a longer file is taken as no record at all (nothing is reclaimed).
constexpr const char16_t* kOwnFilesName = u"/companions.ids";
constexpr size_t kMaxOwnFilesBytes = 4u << 20;

} // namespace

std::u16string PYRCacheStore::SettingsPath() const {
    return workDirectory_ + u"/settings.ddi";
}

std::u16string PYRCacheStore::OwnFilesPath() const {
    return workDirectory_ + kOwnFilesName;
}

void PYRCacheStore::RecordOwnFile(const std::u16string& path, const std::string& identity) {
    if (identity.empty() || identity.find('\n') != std::string::npos ||
        !InDownloadDirectory(path)) {
        return;
    }
    const std::string native = Native(OwnFilesPath());
    if (native.empty()) {
        return;
    }
    // One write of one line, appended: concurrent jobs never tear each other's lines. No flush:
    // a line a crash loses leaves a file that is never reclaimed, never a file wrongly deleted.
    const std::string line = identity + "\n";
    std::lock_guard lock(ownFilesLock_);
    const int fd =
        kvpm::OpenTrustedFileAt(AT_FDCWD, native.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0) {
        return;
    }
    ssize_t written;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    ::close(fd);
}

void PYRCacheStore::Load() {
    {
        std::lock_guard lock(cacheLock_);
        cache_.clear();
    }
    {
        std::lock_guard lock(fileMapLock_);
        fileMap_.clear();
        loadedDescriptors_.clear();
    }
    DescriptorStore settings;
    const std::string settingsPath = Native(SettingsPath());
    if (settings.Load(settingsPath) != PYR_OK) {
        // Without a settings file nothing says which files are this service's: those present
        // now stay. A first, empty one marks the directory as kept by this service from here on,
        // so the partial files of a download cut off before its first save are reclaimed.
        if (::access(settingsPath.c_str(), F_OK) != 0 && errno == ENOENT) {
            settings.Save(settingsPath);
        }
        return;
    }
    if (settings.HasSection(kCacheSection)) {
        std::lock_guard lock(cacheLock_);
        for (const auto& [key, value] : settings.All().at(kCacheSection)) {
            std::u16string wide;
            if (!kvpm::Utf8ToUtf16(key, wide)) {
                continue;
            }
            const uint64_t maximum = settings.GetU64(kCacheSection, key);
            cache_[wide] = Record{maximum == 0 ? kDefaultMaximum : maximum, 0, 0};
        }
    }
    std::set<std::u16string> named;
    if (!settings.HasSection(kFileMapSection)) {
        ReclaimCompanions(named);
        return;
    }
    struct Loaded {
        std::u16string path; // the descriptor file
        DescriptorStore descriptor;
        OutputState output = OutputState::kNotFinished;
    };
    std::vector<Loaded> loaded;
    for (const auto& entry : settings.All().at(kFileMapSection)) {
        std::u16string key, path;
        if (!kvpm::Utf8ToUtf16(entry.first, key) || !PathOfFileMapKey(key, &path)) {
            continue;
        }
        // Only descriptors this service wrote are read back and deleted.
        if (!InDownloadDirectory(path) || !HasDdiExtension(kvpm::ToUtf8(path))) {
            continue;
        }
        DescriptorStore descriptor;
        if (descriptor.Load(Native(path)) != PYR_OK) {
            RemoveFile(path);
            continue;
        }
        // Finished after its last save: the payload became an output, perhaps under a numbered
        // name. The entry describes that output from now on.
        std::u16string renamed;
        if (FindRenamedOutput(descriptor, &renamed)) {
            descriptor.Set(ddi::kMain, "out_filename", kvpm::ToUtf8(renamed));
            descriptor.SetU64(ddi::kMain, "validBytes", descriptor.GetU64(ddi::kMain, "totalSize"));
        }
        const OutputState output = FinishedOutput(descriptor);
        if (output == OutputState::kNotFinished && descriptor.GetU64(ddi::kMain, "validBytes") ==
                                                       descriptor.GetU64(ddi::kMain, "totalSize")) {
            // Its payload is whole but was never renamed: an unfinished download from here on
            // (its bitmap says what is valid), so nothing takes the output name for its file.
            descriptor.SetU64(ddi::kMain, "validBytes", 0);
        }
        loaded.push_back({std::move(path), std::move(descriptor), output});
    }
    // One file is one download's. The settings may be older than the disk (a clear or eviction
    // deleted files, then the host died before the next save), so a finished download's
    // descriptor may name an output that another download finished under the same name since:
    // the entry whose saved payload identity the file has keeps it; one without an identity takes
    // it only when no other entry does; every other entry naming it is dropped without touching it.
    std::set<std::u16string> claimed;
    for (const OutputState pass : {OutputState::kOwn, OutputState::kUnconfirmed}) {
        for (Loaded& l : loaded) {
            if (l.output == pass && !claimed
                                         .insert(kvpm::FullPath(kvpm::ToUtf16(
                                             l.descriptor.GetText(ddi::kMain, "out_filename"))))
                                         .second) {
                l.output = OutputState::kOthers;
            }
        }
    }
    std::set<std::u16string> kept; // the names the entries kept hold
    std::vector<const Loaded*> dropped;
    for (Loaded& l : loaded) {
        const DescriptorStore& descriptor = l.descriptor;
        // A finished download's payload name is no longer its file (renamed to the output).
        const bool finished = l.output != OutputState::kNotFinished;
        std::vector<std::u16string> names;
        for (const char* key : {"ddp_filename", "ddr_filename"}) {
            if (!finished || std::string_view(key) != "ddp_filename") {
                names.push_back(kvpm::FullPath(kvpm::ToUtf16(descriptor.GetText(ddi::kMain, key))));
            }
        }
        if (l.output == OutputState::kGone || l.output == OutputState::kOthers) {
            // Finished, but its output is gone, not what it finished as, or another download's:
            // the entry goes, and opening the address again fetches it afresh.
            dropped.push_back(&l);
            continue;
        }
        for (size_t k = 0; k < names.size(); ++k) {
            // A file under the name that is not the one this descriptor saved (its identity) is
            // not kept for it: nobody's, it is reclaimed below unless another descriptor owns it.
            const char* idKey = names.size() == 2 && k == 0 ? "ddp_id" : "ddr_id";
            const std::string id = descriptor.GetText(ddi::kMain, idKey);
            std::string current;
            if (id.empty() || !UrlFileIdentity(names[k], &current) ||
                SameFileIdentity(id, current)) {
                named.insert(names[k]);
                kept.insert(names[k]);
            }
        }
        if (finished) {
            kept.insert(
                kvpm::FullPath(kvpm::ToUtf16(descriptor.GetText(ddi::kMain, "out_filename"))));
        }
    }
    for (const Loaded* l : dropped) {
        // Its own files go; a name another entry kept holds that entry's file now.
        QueueDescriptorFiles(l->descriptor, l->output == OutputState::kGone);
        RemoveFile(l->path);
    }
    {
        std::lock_guard lock(deletionLock_);
        std::erase_if(pendingDeletions_,
                      [&](const std::u16string& p) { return kept.count(kvpm::FullPath(p)) != 0; });
    }
    for (Loaded& l : loaded) {
        if (l.output == OutputState::kGone || l.output == OutputState::kOthers) {
            continue;
        }
        AddSize(kvpm::ToUtf16(l.descriptor.GetText(ddi::kMain, "out_filename")),
                static_cast<int64_t>(l.descriptor.GetU64(ddi::kMain, "totalSize")));
        const std::u16string uri = kvpm::ToUtf16(l.descriptor.GetText(ddi::kMain, "src_uri"));
        PutFileMapEntry(uri, std::move(l.descriptor));
        std::lock_guard lock(fileMapLock_);
        auto [it, fresh] = loadedDescriptors_.try_emplace(uri, l.path);
        if (!fresh && it->second != l.path) {
            RemoveFile(it->second); // an earlier descriptor of the same address, replaced
            it->second = l.path;
        }
    }
    ReclaimCompanions(named);
}

PYRCacheStore::OutputState PYRCacheStore::FinishedOutput(const DescriptorStore& descriptor) {
    const uint64_t total = descriptor.GetU64(ddi::kMain, "totalSize");
    if (total == 0 || descriptor.GetU64(ddi::kMain, "validBytes") != total) {
        return OutputState::kNotFinished; // its payload is checked when it is opened again
    }
    const std::u16string out = kvpm::ToUtf16(descriptor.GetText(ddi::kMain, "out_filename"));
    const std::string id = descriptor.GetText(ddi::kMain, "ddp_id");
    std::string outputId;
    // Saved as finished, but cut off before its payload became the output: the payload, whole,
    // finishes again when the download is opened.
    const bool payloadWhole =
        FileHasIdentity(kvpm::ToUtf16(descriptor.GetText(ddi::kMain, "ddp_filename")), id);
    if (out.empty() || !UrlFileIdentity(out, &outputId)) {
        return payloadWhole ? OutputState::kNotFinished
                            : OutputState::kGone; // nothing (or no regular file) under the name
    }
    if (!id.empty() && !SameFileIdentity(id, outputId)) {
        return payloadWhole ? OutputState::kNotFinished : OutputState::kOthers;
    }
    uint64_t size = 0;
    if (!UrlFileSize(out, &size) || size != total) {
        return OutputState::kGone; // its own file, changed since
    }
    return id.empty() ? OutputState::kUnconfirmed : OutputState::kOwn;
}

namespace {

// The identities recorded in the text of the own-files record, one a line; a torn last line (a
// crash in an append) is no identity.
std::set<std::string> ParseOwnFiles(const std::string& text) {
    std::set<std::string> ids;
    size_t begin = 0;
    for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        if (end > begin) {
            ids.insert(text.substr(begin, end - begin));
        }
    }
    return ids;
}

// A temporary of the descriptor store's writer: "<name>.ddi.<pid>.<n>.<hex>.tmp".
bool IsDescriptorTemporary(std::string_view name) {
    const size_t ddi = name.rfind(".ddi.");
    if (ddi == std::string_view::npos || !HasExtension(name, ".tmp")) {
        return false;
    }
    std::string_view rest = name.substr(ddi + 5, name.size() - ddi - 5 - 4);
    int fields = 0;
    while (!rest.empty()) {
        const size_t dot = rest.find('.');
        const std::string_view field = rest.substr(0, dot);
        const bool hex = fields == 2;
        if (field.empty() || !std::all_of(field.begin(), field.end(), [&](char c) {
                return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f')));
            })) {
            return false;
        }
        ++fields;
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return fields == 3;
}

} // namespace

void PYRCacheStore::ReclaimCompanions(const std::set<std::u16string>& named) {
    std::lock_guard lock(ownFilesLock_);
    const std::string recordPath = Native(OwnFilesPath());
    std::string text;
    std::string problem;
    const kvpm::ReadWholeResult read =
        recordPath.empty()
            ? kvpm::ReadWholeResult::kCannotRead
            : kvpm::ReadWholeFile(recordPath, kMaxOwnFilesBytes, text, true, &problem);
    if (read == kvpm::ReadWholeResult::kUntrusted) {
        kvpm::LogLine("record of own files not read: " + problem);
    }
    const std::set<std::string> own =
        read == kvpm::ReadWholeResult::kOk ? ParseOwnFiles(text) : std::set<std::string>{};

    const std::string downloads = Native(downloadDirectory_);
    const int dirFd =
        downloads.empty() ? -1 : ::open(downloads.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return;
    }
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        ::close(dirFd);
        return;
    }
    std::vector<std::string> orphans;
    std::string kept; // the next record: the identities of the files named now
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // A descriptor's temporary file is left only by a writer killed before its rename: only
        // this service writes descriptors here, and it was not running.
        const bool temporary = IsDescriptorTemporary(name);
        if (!HasExtension(name, ".ddp") && !HasExtension(name, ".ddr") && !temporary) {
            continue;
        }
        const std::u16string path = downloadDirectory_ + u"/" + kvpm::ToUtf16(name);
        std::string id;
        const bool regular = UrlFileIdentity(path, &id);
        if (named.count(path) != 0) {
            if (regular) {
                kept += id + "\n";
            }
            continue;
        }
        // Only regular files of this user, never through a link, and only those a job of this
        // service recorded as its own: a file of that extension that somebody else put here
        // stays, whatever its name.
        struct stat st {};
        if (regular && (temporary || own.count(id) != 0) &&
            ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid()) {
            orphans.push_back(name);
        }
    }
    for (const std::string& name : orphans) {
        if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
            kvpm::LogLine("reclaimed " + downloads + "/" + name +
                          ": a file of a download that no saved record names any more");
        }
    }
    ::closedir(dir); // closes dirFd
    if (!recordPath.empty()) {
        kvpm::ReplaceFile(recordPath, kept); // what was reclaimed or is gone leaves the record
    }
}

PYRResult PYRCacheStore::Save(size_t jobCount, const JobSaver& saveJob) {
    return Save(
        [jobCount](const std::function<void()>& copyIdle) {
            copyIdle();
            return jobCount;
        },
        saveJob);
}

PYRResult PYRCacheStore::Save(const Collector& collect, const JobSaver& saveJob) {
    const std::string downloads = Native(downloadDirectory_.empty() ? u"/" : downloadDirectory_);
    DIR* dir = downloads.empty() ? nullptr : ::opendir(downloads.c_str());
    if (dir == nullptr) {
        return PYR_FAIL;
    }
    std::vector<std::string> previous;
    uint64_t generation = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (HasDdiExtension(e->d_name)) {
            previous.emplace_back(e->d_name);
            generation = std::max(generation, GenerationOf(e->d_name));
        }
    }
    ::closedir(dir);
    ++generation;
    // The jobs are counted only now: a descriptor that appears after the listing is never
    // deleted below, and one listed belongs to a job already in the table. The idle downloads of
    // the file map are copied in the same step (under the caller's jobs lock), so a download
    // moving from the map to a job meanwhile is in one of the two.
    std::vector<std::pair<std::u16string, DescriptorStore>> idle;
    const auto copyIdle = [&] {
        std::lock_guard lock(fileMapLock_);
        idle.assign(fileMap_.begin(), fileMap_.end());
    };
    size_t jobCount = 0;
    if (collect) {
        jobCount = collect(copyIdle);
    } else {
        copyIdle();
    }

    // Each generation writes its descriptors under names no earlier one used ("<g>-<i>.ddi"),
    // the settings file that lists them replaces the old one whole, and only then go the
    // descriptors it no longer lists: whenever the host dies, the settings file on disk names
    // descriptors that exist and still describe what that settings file meant.
    DescriptorStore settings;
    std::set<std::string> kept;
    for (size_t i = 0; i < jobCount; ++i) {
        const std::string name = std::to_string(generation) + "-" + std::to_string(i) + ".ddi";
        const std::u16string path = downloadDirectory_ + u"/" + kvpm::ToUtf16(name);
        std::u16string keep;
        if (!saveJob) {
            continue;
        }
        if (saveJob(i, path, &keep) == PYR_OK) {
            settings.Set(kFileMapSection, FileMapKey(path), "1");
            kept.insert(name);
        } else if (!keep.empty() && InDownloadDirectory(keep) &&
                   HasDdiExtension(kvpm::ToUtf8(keep))) {
            // A descriptor a job is still opening from: it stays, and stays known.
            const std::u16string full = kvpm::FullPath(keep);
            settings.Set(kFileMapSection, FileMapKey(full), "1");
            kept.insert(kvpm::ToUtf8(kvpm::FileNameAndExtension(full)));
        }
    }
    // The idle downloads of the file map are written too ("<g>-m<k>.ddi"), without the lock: a
    // restart lists every download this service knows.
    std::vector<std::pair<std::u16string, std::u16string>> idleWritten;
    for (size_t k = 0; k < idle.size(); ++k) {
        const std::string name = std::to_string(generation) + "-m" + std::to_string(k) + ".ddi";
        const std::u16string path = downloadDirectory_ + u"/" + kvpm::ToUtf16(name);
        if (idle[k].second.Save(downloads + "/" + name) == PYR_OK) {
            settings.Set(kFileMapSection, FileMapKey(path), "1");
            kept.insert(name);
            idleWritten.emplace_back(idle[k].first, path);
        }
    }
    {
        std::lock_guard lock(cacheLock_);
        for (const auto& [key, record] : cache_) {
            std::string key8;
            if (record.maximum != kDefaultMaximum && kvpm::Utf16ToUtf8(key, key8)) {
                settings.SetU64(kCacheSection, key8, record.maximum);
            }
        }
    }
    // With nothing to remember the previous settings file stays as it is.
    const PYRResult result = settings.Empty() ? PYR_OK : settings.Save(Native(SettingsPath()));
    if (result != PYR_OK) {
        // The old settings file still names the old descriptors: keep them, and drop this
        // generation's, which nothing names.
        for (const std::string& name : kept) {
            if (std::find(previous.begin(), previous.end(), name) == previous.end()) {
                ::unlink((downloads + "/" + name).c_str());
            }
        }
        return result;
    }
    {
        // From now on each idle entry stands on the descriptor just written: evicting or
        // clearing it deletes that one.
        std::lock_guard lock(fileMapLock_);
        loadedDescriptors_.clear();
        for (const auto& [uri, path] : idleWritten) {
            if (fileMap_.count(uri) != 0) {
                loadedDescriptors_[uri] = path;
            }
        }
    }
    for (const std::string& name : previous) {
        if (kept.count(name) == 0) {
            ::unlink((downloads + "/" + name).c_str());
        }
    }
    return PYR_OK;
}
