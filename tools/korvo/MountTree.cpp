// The tree of `korvo mount`: the service's list, named and numbered for the kernel.
#include "MountTree.h"

#include "Korvo.h"
#include "UriNames.h"

#include <sys/stat.h>

namespace korvo::cli::mount {

namespace {

timespec Now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

} // namespace

void Tree::Refresh(int64_t maxAgeMs) {
    {
        std::lock_guard lock(lock_);
        if (NowMs() - lookedMs_ < maxAgeMs) {
            return;
        }
    }
    std::lock_guard looking(looking_);
    {
        // Another thread may have looked while this one waited for its turn.
        std::lock_guard lock(lock_);
        if (NowMs() - lookedMs_ < maxAgeMs) {
            return;
        }
    }
    PYRFileList* list = nullptr;
    Look(&list);
    PYRFreeFileList(list);
}

PYRResult Tree::Look(PYRFileList** list) {
    const PYRResult r = PYRGetFileList(list);
    std::lock_guard lock(lock_);
    if (r == PYR_OK || PYRServiceIsRunning() != 1) {
        Take(r == PYR_OK ? *list : nullptr);
    }
    // else a service that runs but did not answer in time (a loaded machine): the tree stays as
    // it was, rather than losing every file for a moment.
    lookedMs_ = NowMs();
    return r;
}

PYRResult Tree::Attach(const std::string& uri, PYRFileHandle* file) {
    *file = nullptr;
    std::lock_guard looking(looking_);
    PYRFileList* list = nullptr;
    const PYRResult r = Look(&list);
    if (r != PYR_OK) {
        return r;
    }
    const std::u16string wanted = Utf16(uri);
    for (const PYRFileListEntry* e = list->first; e != nullptr; e = e->next) {
        if (e->uri != nullptr && wanted == e->uri && PYRFileAddRef(e->file) == PYR_OK) {
            *file = e->file;
            break;
        }
    }
    PYRFreeFileList(list);
    return *file != nullptr ? PYR_OK : PYR_INVALID_PARAM;
}

void Tree::Update(const std::string& uri, const PYRFileInfo& info) {
    std::lock_guard lock(lock_);
    const auto it = shown_.find(uri);
    if (it == shown_.end()) {
        return;
    }
    Entry& entry = it->second;
    if (!entry.sized || entry.valid != info.validBytes) {
        entry.modified = Now();
    }
    entry.sized = true;
    entry.size = info.totalSize;
    entry.valid = info.validBytes;
    entry.complete = info.validBytes == info.totalSize;
}

Entry Tree::Hold(const std::string& uri) {
    std::lock_guard lock(lock_);
    held_.insert(uri);
    return Show(uri);
}

std::optional<Entry> Tree::ByName(const std::string& name) const {
    std::lock_guard lock(lock_);
    const auto it = names_.find(name);
    return it == names_.end() ? std::nullopt : std::optional<Entry>(shown_.at(it->second));
}

std::optional<Entry> Tree::ByInode(uint64_t inode) const {
    std::lock_guard lock(lock_);
    for (const auto& [uri, entry] : shown_) {
        if (entry.inode == inode) {
            return entry;
        }
    }
    return std::nullopt;
}

std::optional<Entry> Tree::ByUri(const std::string& uri) const {
    std::lock_guard lock(lock_);
    const auto it = shown_.find(uri);
    return it == shown_.end() ? std::nullopt : std::optional<Entry>(it->second);
}

std::vector<Entry> Tree::Entries() const {
    std::lock_guard lock(lock_);
    std::vector<Entry> entries;
    entries.reserve(shown_.size());
    for (const auto& [uri, entry] : shown_) {
        entries.push_back(entry);
    }
    return entries;
}

Entry& Tree::Show(const std::string& uri) {
    if (const auto it = shown_.find(uri); it != shown_.end()) {
        return it->second;
    }
    Entry entry;
    entry.uri = uri;
    auto [inode, fresh] = inodes_.try_emplace(uri, nextInode_);
    if (fresh) {
        ++nextInode_;
    }
    entry.inode = inode->second;
    // The name it had before, when no other download took it meanwhile; else the first free one
    // of the numbered forms.
    std::string name;
    if (const auto had = chosen_.find(uri); had != chosen_.end() && !names_.count(had->second)) {
        name = had->second;
    } else {
        const std::string base = NameOfUri(uri);
        name = base;
        for (uint32_t n = 1; names_.count(name) != 0 || name == kByUriName; ++n) {
            name = NumberedName(base, n);
        }
    }
    entry.name = name;
    entry.modified = Now();
    names_[name] = uri;
    chosen_[uri] = name;
    return shown_.emplace(uri, std::move(entry)).first->second;
}

void Tree::Take(const PYRFileList* list) {
    serviceAnswers_ = list != nullptr;
    std::set<std::string> listed;
    if (list != nullptr) {
        for (const PYRFileListEntry* e = list->first; e != nullptr; e = e->next) {
            if (e->uri == nullptr) {
                continue;
            }
            const std::string uri = Utf8(e->uri);
            listed.insert(uri);
            Describe(Show(uri), e->file, e->info);
        }
    }
    // Gone: what the service no longer lists, and everything while no service answers; what this
    // program opened itself stays while a service answers (it may not be listed yet).
    for (auto it = shown_.begin(); it != shown_.end();) {
        const bool keep =
            listed.count(it->first) != 0 || (serviceAnswers_ && held_.count(it->first) != 0);
        if (keep) {
            ++it;
            continue;
        }
        names_.erase(it->second.name);
        it = shown_.erase(it);
    }
}

void Tree::Describe(Entry& entry, PYRFileHandle file, const PYRFileInfo* info) {
    PYRFileInfo now{};
    if (info == nullptr) {
        // A download the service has not opened yet since it started: its reader tells once the
        // open is through; until then it has no size.
        if (PYRFileCheck(file) != PYR_OK || PYRFileGetInfo(file, &now) != PYR_OK) {
            return;
        }
        info = &now;
    }
    const bool complete = info->validBytes == info->totalSize;
    if (!entry.sized || entry.valid != info->validBytes) {
        entry.modified = Now();
    }
    if (complete && !entry.complete) {
        // A finished download's time is its file's.
        std::string path;
        struct stat st {};
        if (OutputPath(file, path) == PYR_OK && ::stat(path.c_str(), &st) == 0) {
            entry.modified = st.st_mtim;
        }
    }
    entry.sized = true;
    entry.size = info->totalSize;
    entry.valid = info->validBytes;
    entry.complete = complete;
}

} // namespace korvo::cli::mount
