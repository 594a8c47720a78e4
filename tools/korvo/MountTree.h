// The tree `korvo mount` shows: the service's downloads under the file names their sources give
// them, with the sizes, byte counts and times a listing needs, and the inode numbers the kernel
// knows them by.
//
// The tree is a copy of the service's list, looked at again when a caller finds it older than it
// wants (a directory listing, a lookup, an open), never more than one look at a time. A download
// keeps its name and its inode number for as long as the mount runs, even across a service that
// stops (the tree is then empty) and starts again; a name two sources share takes the numbered
// form "name(1).ext" the download directory uses, in the order the downloads were first seen.
//
// Thread-safe: every handler thread of the file system calls it.
#pragma once

#include "KorvoDownloadManager.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvo::cli::mount {

// Inode numbers of the two directories; downloads take the numbers after them.
constexpr uint64_t kRootInode = 1;
constexpr uint64_t kByUriInode = 2;
// The directory that opens a source by its percent-encoded address on first lookup.
constexpr const char kByUriName[] = ".by-uri";

struct Entry {
    uint64_t inode = 0;
    std::string uri;
    std::string name;
    bool sized = false; // the download is open and its size known
    uint64_t size = 0;
    uint64_t valid = 0;
    bool complete = false;
    timespec modified{}; // when its bytes last changed, as far as the mount saw
};

class Tree {
public:
    // Looks at the service's list again when the last look is older than `maxAgeMs`.
    void Refresh(int64_t maxAgeMs);
    // Looks at the list now and, when the service holds `uri`, gives the caller a reference of
    // its own to a reader of that download (closed with PYRFileClose). A download the service no
    // longer holds is never opened again here: PYR_INVALID_PARAM, as for an address never seen.
    PYRResult Attach(const std::string& uri, PYRFileHandle* file);
    // Records what an open reader tells of a download (its size once it is open).
    void Update(const std::string& uri, const PYRFileInfo& info);
    // A download this program opened: shown even before the service lists it, while a service
    // runs. Its entry.
    Entry Hold(const std::string& uri);

    std::optional<Entry> ByName(const std::string& name) const;
    std::optional<Entry> ByInode(uint64_t inode) const;
    std::optional<Entry> ByUri(const std::string& uri) const;
    std::vector<Entry> Entries() const;

private:
    // The entry of `uri`, made (with its name and inode) when it is not shown yet. Under lock_.
    Entry& Show(const std::string& uri);
    // Asks the service for its list and takes it (under looking_): its result, with *list to free
    // (null when there is none).
    PYRResult Look(PYRFileList** list);
    // Takes the list as it is now (null: no service answers). Under lock_.
    void Take(const PYRFileList* list);
    // Fills what `file`'s reader tells of its download into `entry`.
    static void Describe(Entry& entry, PYRFileHandle file, const PYRFileInfo* info);

    std::mutex looking_; // one look at the service's list at a time

    mutable std::mutex lock_;
    int64_t lookedMs_ = INT64_MIN / 2;
    uint64_t nextInode_ = kByUriInode + 1;
    std::map<std::string, Entry> shown_;        // by URI
    std::map<std::string, std::string> names_;  // name -> URI of the entries shown
    std::map<std::string, std::string> chosen_; // URI -> the name it had (kept across gaps)
    std::map<std::string, uint64_t> inodes_;    // URI -> its inode, once given
    std::set<std::string> held_;
    bool serviceAnswers_ = false;
};

} // namespace korvo::cli::mount
