// The operations of `korvo mount`'s file system: the tree of downloads, and reads that wait for
// the bytes of a download in progress.
#include "MountFs.h"

#include "Korvo.h"
#include "UriNames.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace korvo::cli::mount {

namespace {

// How old a look at the service's list may be for a lookup, an attribute or a listing.
constexpr int64_t kListAgeMs = 500;
// How long the kernel may keep a name and the attributes of a file whose size is known.
constexpr double kEntrySeconds = 1.0;
// How often an open that waits for its download looks again.
constexpr int kOpenPollMs = 2;

timespec Now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

FileSystem& Of(fuse_req_t req) {
    return *static_cast<FileSystem*>(fuse_req_userdata(req));
}

} // namespace

// One open file: its download and the readers its reads use (one, or more while reads at
// several offsets run at once).
struct FileSystem::OpenFile {
    std::string uri;
    uint64_t inode = 0;
    uint64_t size = 0;
    // A finished download's own file, read directly (the kernel moves its pages to the reader
    // without a copy through this program); -1 while the download runs.
    int finished = -1;
    std::mutex lock;
    std::vector<PYRFileHandle> free; // readers no read uses now
};

// A request that waits for the library: the reader it waits on, and whether its caller is gone.
struct FileSystem::Waiting {
    PYRFileHandle reader = nullptr;
    uint64_t inode = 0; // of a read; 0 for an open
    std::atomic<bool> interrupted{false};
};

// A directory listing, taken when the directory is opened so that its pages agree.
struct Listing {
    struct Item {
        std::string name;
        fuse_ino_t inode;
        mode_t mode;
    };
    std::vector<Item> items;
};

struct Operations {
    static void Init(void*, fuse_conn_info* conn) {
        // Read-ahead runs in the background (FUSE_CAP_ASYNC_READ, on by default): it only ever
        // reads finished downloads, whose bytes are on the disk. A download in progress is
        // opened for direct reads, each made in the reading program's own context, so that a
        // signal to that program ends what it waits for.
        conn->want |= conn->capable & FUSE_CAP_ASYNC_READ;
        // The bytes of a file never change under its readers (a download whose source changes
        // ends their reads instead). Its time moves while it downloads; with this on, the kernel
        // would drop the pages it has every time it saw the time move.
        conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
        if (conn->capable & FUSE_CAP_SPLICE_WRITE) {
            conn->want |= FUSE_CAP_SPLICE_WRITE;
        }
    }
    static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
        Of(req).Lookup(req, parent, name);
    }
    static void Forget(fuse_req_t req, fuse_ino_t, uint64_t) {
        // Inode numbers stay given for as long as the mount runs: nothing to forget.
        fuse_reply_none(req);
    }
    static void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
        Of(req).GetAttr(req, ino);
    }
    static void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        Of(req).OpenDir(req, ino, fi);
    }
    static void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                        fuse_file_info* fi) {
        Of(req).ReadDir(req, ino, size, off, fi);
    }
    static void ReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
        Of(req).ReleaseDir(req, fi);
    }
    static void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        Of(req).Open(req, ino, fi);
    }
    static void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
        Of(req).Read(req, size, off, fi);
    }
    static void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
        Of(req).Release(req, fi);
    }
    static void GetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
        Of(req).GetXattr(req, ino, name, size);
    }
    static void ListXattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
        Of(req).ListXattr(req, ino, size);
    }
    static void StatFs(fuse_req_t req, fuse_ino_t) {
        struct statvfs st {};
        st.f_bsize = 4096;
        st.f_frsize = 4096;
        st.f_namemax = 255;
        st.f_flag = ST_RDONLY | ST_NOSUID | ST_NODEV;
        fuse_reply_statfs(req, &st);
    }
};

const fuse_lowlevel_ops& FileSystem::Operations() {
    static const fuse_lowlevel_ops operations = [] {
        fuse_lowlevel_ops ops{};
        ops.init = mount::Operations::Init;
        ops.lookup = mount::Operations::Lookup;
        ops.forget = mount::Operations::Forget;
        ops.getattr = mount::Operations::GetAttr;
        ops.opendir = mount::Operations::OpenDir;
        ops.readdir = mount::Operations::ReadDir;
        ops.releasedir = mount::Operations::ReleaseDir;
        ops.open = mount::Operations::Open;
        ops.read = mount::Operations::Read;
        ops.release = mount::Operations::Release;
        ops.statfs = mount::Operations::StatFs;
        ops.getxattr = mount::Operations::GetXattr;
        ops.listxattr = mount::Operations::ListXattr;
        return ops;
    }();
    return operations;
}

FileSystem::FileSystem() : started_(Now()) {}

FileSystem::~FileSystem() {
    Stop();
    CloseOpenFiles();
}

PYRResult FileSystem::Keep(const std::string& uri, bool startService, Entry& entry) {
    {
        std::lock_guard lock(lock_);
        if (kept_.count(uri) != 0) {
            entry = tree_.Hold(uri);
            return PYR_OK;
        }
    }
    // Started here: the library waits for a service that is still starting. Looked up by
    // address: only a service that runs takes it.
    PYRFileHandle file = nullptr;
    const PYRResult r =
        PYRFileOpenURI(Utf16(uri).c_str(), &file,
                       PYR_OPEN_NONBLOCKING | (startService ? 0 : PYR_OPEN_NO_SERVICE_START));
    if (r != PYR_OK && r != PYR_WOULD_BLOCK) {
        if (file != nullptr) {
            PYRFileClose(file);
        }
        return r;
    }
    std::lock_guard lock(lock_);
    if (stopping_.load()) {
        PYRFileClose(file);
        return PYR_ABORTED;
    }
    if (!kept_.emplace(uri, file).second) {
        PYRFileClose(file); // another lookup kept it meanwhile
    }
    entry = tree_.Hold(uri);
    return PYR_OK;
}

void FileSystem::Stop() {
    std::map<std::string, PYRFileHandle> kept;
    {
        std::lock_guard lock(lock_);
        stopping_.store(true);
        for (Waiting* waiting : waiting_) {
            PYRFileAbort(waiting->reader);
        }
        kept.swap(kept_);
    }
    for (auto& [uri, file] : kept) {
        PYRFileClose(file);
    }
}

// ---- Names and attributes -------------------------------------------------------------------

void FileSystem::Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (parent == kRootInode) {
        if (std::strcmp(name, kByUriName) == 0) {
            fuse_entry_param e{};
            e.ino = kByUriInode;
            e.generation = 1;
            DirectoryAttributes(kByUriInode, e.attr);
            e.attr_timeout = e.entry_timeout = kEntrySeconds;
            fuse_reply_entry(req, &e);
            return;
        }
        tree_.Refresh(kListAgeMs);
        const std::optional<Entry> entry = tree_.ByName(name);
        if (!entry) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        ReplyEntry(req, *entry);
        return;
    }
    if (parent != kByUriInode) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // A source by its percent-encoded address: opened on first lookup.
    const std::string uri = PercentDecode(name);
    if (uri.find("://") == std::string::npos || uri.find('\0') != std::string::npos) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    tree_.Refresh(kListAgeMs);
    std::optional<Entry> entry = tree_.ByUri(uri);
    if (!entry) {
        Entry opened;
        if (Keep(uri, false, opened) != PYR_OK) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        entry = opened;
    }
    ReplyEntry(req, *entry);
}

void FileSystem::ReplyEntry(fuse_req_t req, const Entry& entry) {
    fuse_entry_param e{};
    e.ino = entry.inode;
    e.generation = 1;
    FileAttributes(entry, e.attr);
    e.entry_timeout = kEntrySeconds;
    // A size not known yet is asked for again at every look.
    e.attr_timeout = entry.sized ? kEntrySeconds : 0;
    fuse_reply_entry(req, &e);
}

void FileSystem::GetAttr(fuse_req_t req, fuse_ino_t ino) {
    struct stat st {};
    if (ino == kRootInode || ino == kByUriInode) {
        DirectoryAttributes(ino, st);
        fuse_reply_attr(req, &st, kEntrySeconds);
        return;
    }
    tree_.Refresh(kListAgeMs);
    const std::optional<Entry> entry = tree_.ByInode(ino);
    if (!entry) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    FileAttributes(*entry, st);
    fuse_reply_attr(req, &st, entry->sized ? kEntrySeconds : 0);
}

void FileSystem::DirectoryAttributes(fuse_ino_t ino, struct stat& st) const {
    st.st_ino = ino;
    st.st_mode = S_IFDIR | 0555;
    st.st_nlink = 2;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    st.st_atim = st.st_mtim = st.st_ctim = started_;
}

void FileSystem::FileAttributes(const Entry& entry, struct stat& st) {
    st.st_ino = entry.inode;
    st.st_mode = S_IFREG | 0444;
    st.st_nlink = 1;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    st.st_size = static_cast<off_t>(entry.size);
    // The blocks in use are the bytes downloaded: `du` and `ls -s` show the progress.
    st.st_blocks = static_cast<blkcnt_t>((entry.valid + 511) / 512);
    st.st_blksize = 128 << 10;
    st.st_atim = st.st_mtim = st.st_ctim = entry.modified;
}

// ---- Listings -------------------------------------------------------------------------------

void FileSystem::OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ino != kRootInode && ino != kByUriInode) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    auto listing = std::make_unique<Listing>();
    listing->items.push_back({".", ino, S_IFDIR});
    listing->items.push_back({"..", kRootInode, S_IFDIR});
    if (ino == kRootInode) {
        listing->items.push_back({kByUriName, kByUriInode, S_IFDIR});
    }
    tree_.Refresh(kListAgeMs);
    for (const Entry& entry : tree_.Entries()) {
        std::string name = ino == kRootInode ? entry.name : PercentEncode(entry.uri);
        // A name longer than a file name may be cannot be looked up.
        if (name.size() <= NAME_MAX) {
            listing->items.push_back({std::move(name), entry.inode, S_IFREG});
        }
    }
    fi->fh = reinterpret_cast<uint64_t>(listing.release());
    fuse_reply_open(req, fi);
}

void FileSystem::ReadDir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    const auto* listing = reinterpret_cast<const Listing*>(fi->fh);
    std::vector<char> buffer(std::min<size_t>(size, 64 << 10));
    size_t used = 0;
    for (size_t i = static_cast<size_t>(std::max<off_t>(off, 0)); i < listing->items.size(); ++i) {
        const Listing::Item& item = listing->items[i];
        struct stat st {};
        st.st_ino = item.inode;
        st.st_mode = item.mode;
        const size_t need = fuse_add_direntry(req, buffer.data() + used, buffer.size() - used,
                                              item.name.c_str(), &st, static_cast<off_t>(i + 1));
        if (need > buffer.size() - used) {
            break;
        }
        used += need;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void FileSystem::ReleaseDir(fuse_req_t req, fuse_file_info* fi) {
    delete reinterpret_cast<Listing*>(fi->fh);
    fuse_reply_err(req, 0);
}

// ---- Files ----------------------------------------------------------------------------------

void FileSystem::Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EROFS);
        return;
    }
    std::optional<Entry> entry = tree_.ByInode(ino);
    if (!entry) {
        tree_.Refresh(0);
        entry = tree_.ByInode(ino);
    }
    if (!entry || stopping_.load()) {
        fuse_reply_err(req, entry ? EIO : ENOENT);
        return;
    }
    // A reader of the download the service still holds; one this program keeps open is held
    // for sure, even before the service lists it.
    PYRFileHandle reader = nullptr;
    bool kept;
    {
        std::lock_guard lock(lock_);
        kept = kept_.count(entry->uri) != 0;
    }
    PYRResult r;
    if (kept) {
        r = PYRFileOpenURI(Utf16(entry->uri).c_str(), &reader,
                           PYR_OPEN_NONBLOCKING | PYR_OPEN_NO_SERVICE_START);
        r = r == PYR_WOULD_BLOCK ? PYR_OK : r;
    } else {
        // A service that runs but did not answer the list in time (a loaded machine) is asked
        // again before the open fails.
        for (int attempt = 0; attempt < 3; ++attempt) {
            r = tree_.Attach(entry->uri, &reader);
            if (r != PYR_SERVICE_IPC_ERROR || PYRServiceIsRunning() != 1) {
                break;
            }
        }
    }
    if (r != PYR_OK) {
        if (reader != nullptr) {
            PYRFileClose(reader);
        }
        // Removed since it was listed, or no service runs: the file is gone.
        const bool gone =
            r == PYR_INVALID_PARAM || (r == PYR_SERVICE_IPC_ERROR && PYRServiceIsRunning() != 1);
        fuse_reply_err(req, gone ? ENOENT : ErrorOf(r));
        return;
    }
    r = WaitUntilOpen(req, reader);
    PYRFileInfo info{};
    if (r == PYR_OK) {
        r = PYRFileGetInfo(reader, &info);
    }
    if (r != PYR_OK) {
        PYRFileClose(reader);
        fuse_reply_err(req, ErrorOf(r));
        return;
    }
    tree_.Update(entry->uri, info);
    auto file = std::make_unique<OpenFile>();
    file->uri = entry->uri;
    file->inode = entry->inode;
    file->size = info.totalSize;
    file->free.push_back(reader);
    const bool finished = info.validBytes == info.totalSize;
    // What the kernel cached from an earlier open stays good while it is the same finished file:
    // a download removed and fetched again (another version, perhaps) is read afresh.
    bool sameAsCached = false;
    if (finished) {
        file->finished = OpenFinished(reader, info.totalSize);
        struct stat st {};
        if (file->finished >= 0 && ::fstat(file->finished, &st) == 0) {
            const std::string identity =
                std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
            std::lock_guard lock(lock_);
            std::string& cached = cachedAs_[file->inode];
            sameAsCached = cached == identity;
            cached = identity;
        }
    }
    {
        std::lock_guard lock(lock_);
        open_.insert(file.get());
        if (!finished) {
            cachedAs_.erase(file->inode);
        }
    }
    fi->fh = reinterpret_cast<uint64_t>(file.release());
    // A finished download is read through the page cache. One in progress is read directly,
    // each read exactly what the program asked: the kernel's read-ahead would make every read at
    // the edge of the download wait for bytes nobody asked for yet (such a file cannot be mapped
    // into memory, though). An open without keep_cache drops what the kernel had cached.
    fi->keep_cache = sameAsCached;
    fi->direct_io = !finished;
    fi->noflush = 1;
    if (fuse_reply_open(req, fi) != 0) {
        // The caller went away meanwhile: no release will come for this open.
        Release(nullptr, fi);
    }
}

PYRResult FileSystem::WaitUntilOpen(fuse_req_t req, PYRFileHandle reader) {
    PYRResult r = PYRFileCheck(reader);
    if (r != PYR_WOULD_BLOCK) {
        return r;
    }
    Waiting waiting;
    waiting.reader = reader;
    if (!BeginWait(req, waiting)) {
        return PYR_ABORTED;
    }
    while ((r = PYRFileCheck(reader)) == PYR_WOULD_BLOCK) {
        if (waiting.interrupted.load() || stopping_.load()) {
            r = PYR_ABORTED;
            break;
        }
        SleepMs(kOpenPollMs);
    }
    EndWait(req, waiting);
    return r;
}

void FileSystem::Read(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi) {
    OpenFile& file = *reinterpret_cast<OpenFile*>(fi->fh);
    const auto offset = static_cast<uint64_t>(off);
    if (off < 0 || offset >= file.size) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    size = static_cast<size_t>(std::min<uint64_t>(size, file.size - offset));
    if (file.finished >= 0) {
        fuse_bufvec data = FUSE_BUFVEC_INIT(size);
        data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        data.buf[0].fd = file.finished;
        data.buf[0].pos = off;
        fuse_reply_data(req, &data, FUSE_BUF_SPLICE_MOVE);
        return;
    }
    thread_local std::vector<char> buffer;
    buffer.resize(std::max(buffer.size(), size));
    PYRFileHandle reader = TakeReader(file);
    if (reader == nullptr) {
        fuse_reply_err(req, EIO);
        return;
    }
    Waiting waiting;
    waiting.reader = reader;
    waiting.inode = file.inode;
    PYRResult r = PYR_ABORTED;
    size_t got = 0;
    if (BeginWait(req, waiting)) {
        // Everything asked for, unless the file ends first: a short answer means its end.
        while (got < size) {
            uint32_t n = 0;
            r = PYRFileSeekAndRead(reader, buffer.data() + got, offset + got,
                                   static_cast<uint32_t>(size - got), &n, PYR_READ_BLOCKING);
            if (r != PYR_OK || n == 0) {
                break;
            }
            got += n;
        }
        EndWait(req, waiting);
    }
    if (r == PYR_ABORTED || PYRFileIsAborted(reader)) {
        // An aborted reader stays aborted: the next read takes a new one.
        PYRFileClose(reader);
    } else {
        GiveBack(file, reader);
    }
    if (r != PYR_OK) {
        fuse_reply_err(req, waiting.interrupted.load() && !stopping_.load() ? EINTR : ErrorOf(r));
        return;
    }
    fuse_reply_buf(req, buffer.data(), got);
}

void FileSystem::Release(fuse_req_t req, fuse_file_info* fi) {
    auto* file = reinterpret_cast<OpenFile*>(fi->fh);
    {
        std::lock_guard lock(lock_);
        open_.erase(file);
    }
    Close(file);
    if (req != nullptr) {
        fuse_reply_err(req, 0);
    }
}

void FileSystem::Close(OpenFile* file) {
    if (file->finished >= 0) {
        ::close(file->finished);
    }
    for (PYRFileHandle reader : file->free) {
        PYRFileClose(reader);
    }
    delete file;
}

void FileSystem::CloseOpenFiles() {
    std::set<OpenFile*> open;
    {
        std::lock_guard lock(lock_);
        open.swap(open_);
    }
    for (OpenFile* file : open) {
        Close(file);
    }
}

int FileSystem::OpenFinished(PYRFileHandle reader, uint64_t size) {
    std::string path;
    if (OutputPath(reader, path) != PYR_OK) {
        return -1;
    }
    // Only the file the service named, never through a link, and only when it is this user's
    // regular file of the download's size: anything else is read through the library.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
                    static_cast<uint64_t>(st.st_size) != size)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

PYRFileHandle FileSystem::TakeReader(OpenFile& file) {
    {
        std::lock_guard lock(file.lock);
        if (!file.free.empty()) {
            PYRFileHandle reader = file.free.back();
            file.free.pop_back();
            return reader;
        }
    }
    // Another read of this open runs: one more reader, which its own wants steer. The open's
    // reader holds the download meanwhile, so this never starts one anew.
    PYRFileHandle reader = nullptr;
    const PYRResult r = PYRFileOpenURI(Utf16(file.uri).c_str(), &reader,
                                       PYR_OPEN_NONBLOCKING | PYR_OPEN_NO_SERVICE_START);
    if (r != PYR_OK && r != PYR_WOULD_BLOCK) {
        if (reader != nullptr) {
            PYRFileClose(reader);
        }
        return nullptr;
    }
    return reader;
}

void FileSystem::GiveBack(OpenFile& file, PYRFileHandle reader) {
    std::lock_guard lock(file.lock);
    file.free.push_back(reader);
}

// ---- Waits ----------------------------------------------------------------------------------

bool FileSystem::BeginWait(fuse_req_t req, Waiting& waiting) {
    {
        std::lock_guard lock(lock_);
        if (stopping_.load()) {
            return false;
        }
        waiting_.insert(&waiting);
    }
    // Called at once when the kernel has interrupted the request already.
    fuse_req_interrupt_func(req, OnInterrupt, &waiting);
    return true;
}

void FileSystem::EndWait(fuse_req_t req, Waiting& waiting) {
    // Returns once an interrupt being handled has finished with `waiting`; none comes after.
    fuse_req_interrupt_func(req, nullptr, nullptr);
    std::lock_guard lock(lock_);
    waiting_.erase(&waiting);
}

void FileSystem::OnInterrupt(fuse_req_t, void* data) {
    auto* waiting = static_cast<Waiting*>(data);
    waiting->interrupted.store(true);
    PYRFileAbort(waiting->reader);
}

// ---- Extended attributes --------------------------------------------------------------------
// What a program (or `getfattr -d`) may ask of a file: its source, the bytes held, and this
// mount's readers of it and reads that wait now, which tell a stall from a slow source.

namespace {

constexpr const char* kAttributes[] = {"user.korvo.uri", "user.korvo.valid", "user.korvo.readers",
                                       "user.korvo.waiting"};

void ReplyAttribute(fuse_req_t req, const std::string& value, size_t size) {
    if (size == 0) {
        fuse_reply_xattr(req, value.size());
    } else if (size < value.size()) {
        fuse_reply_err(req, ERANGE);
    } else {
        fuse_reply_buf(req, value.data(), value.size());
    }
}

} // namespace

void FileSystem::GetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    const std::optional<Entry> entry = tree_.ByInode(ino);
    if (!entry) {
        fuse_reply_err(req, ino == kRootInode || ino == kByUriInode ? ENODATA : ENOENT);
        return;
    }
    std::string value;
    if (std::strcmp(name, kAttributes[0]) == 0) {
        value = entry->uri;
    } else if (std::strcmp(name, kAttributes[1]) == 0) {
        value = std::to_string(entry->valid);
    } else if (std::strcmp(name, kAttributes[2]) == 0 || std::strcmp(name, kAttributes[3]) == 0) {
        std::lock_guard lock(lock_);
        size_t count = 0;
        if (std::strcmp(name, kAttributes[2]) == 0) {
            for (const OpenFile* file : open_) {
                count += file->inode == ino ? 1 : 0;
            }
        } else {
            for (const Waiting* waiting : waiting_) {
                count += waiting->inode == ino ? 1 : 0;
            }
        }
        value = std::to_string(count);
    } else {
        fuse_reply_err(req, ENODATA);
        return;
    }
    ReplyAttribute(req, value, size);
}

void FileSystem::ListXattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    std::string names;
    if (tree_.ByInode(ino)) {
        for (const char* name : kAttributes) {
            names.append(name).push_back('\0');
        }
    }
    ReplyAttribute(req, names, size);
}

int FileSystem::ErrorOf(PYRResult r) const {
    switch (r) {
    case PYR_OK:
        return 0;
    case PYR_ABORTED:
        return stopping_.load() ? EIO : EINTR;
    case PYR_OUT_OF_MEMORY:
        return ENOMEM;
    default:
        // A failed download, a source that changed, a service that went away.
        return EIO;
    }
}

} // namespace korvo::cli::mount
