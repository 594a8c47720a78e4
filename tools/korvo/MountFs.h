// The file system of `korvo mount`: a read-only directory of the service's downloads, whose files
// read while they download.
//
// Each open of a file is a reader of the library of its own, so several programs (or one program
// at several offsets) each steer the download to what they wait for. A read of bytes not there
// yet waits for them and always answers everything asked before the end of the file: the kernel
// would take a short answer for the end of the file, or fill the rest with zeros. A download in
// progress is read directly: each read exactly what the program asked (no read-ahead that waits
// for bytes nobody asked for yet), made in the program's own context, so a program that is
// interrupted or killed while its read waits ends that wait at once (the kernel's interrupt
// aborts the read's reader). A finished download is read through the page cache, which the kernel
// keeps from one open to the next, its pages spliced from the download's own file.
//
// Threads: libfuse's handler threads call the operations, as many at once as the kernel sends;
// Stop() may come from any thread.
#pragma once

#define FUSE_USE_VERSION 312
#include "KorvoDownloadManager.h"
#include "MountTree.h"

#include <atomic>
#include <ctime>
#include <fuse_lowlevel.h>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace korvo::cli::mount {

class FileSystem {
public:
    FileSystem();
    ~FileSystem();
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    // The operations, for fuse_session_new with this object as its user data.
    static const fuse_lowlevel_ops& Operations();

    // Starts the download of `uri` and keeps it open while the mount runs; it shows in the tree
    // from now on. With `startService` the open waits for a service that is still starting (the
    // mount's own start made sure one runs); without, only a service that runs takes it. Its
    // entry, or the open's failure.
    PYRResult Keep(const std::string& uri, bool startService, Entry& entry);
    // Ends every read and open that waits (they answer EIO) and refuses new ones; the downloads
    // kept open are closed.
    void Stop();
    // Closes the files still open once no handler thread runs any more: a connection that ends
    // drops the kernel's last releases.
    void CloseOpenFiles();

    Tree& Downloads() { return tree_; }

private:
    struct OpenFile;
    struct Waiting;
    friend struct Operations;

    // The operations (MountFs.cpp); each answers its request.
    void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
    void GetAttr(fuse_req_t req, fuse_ino_t ino);
    void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
    void ReleaseDir(fuse_req_t req, fuse_file_info* fi);
    void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void Read(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi);
    void Release(fuse_req_t req, fuse_file_info* fi);
    static void Close(OpenFile* file);
    void GetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size);
    void ListXattr(fuse_req_t req, fuse_ino_t ino, size_t size);

    // The finished download's own file, opened for reading (-1 when it cannot be trusted).
    static int OpenFinished(PYRFileHandle reader, uint64_t size);
    // A reader of `uri` for a read: the open's own when free, else a new one.
    PYRFileHandle TakeReader(OpenFile& file);
    void GiveBack(OpenFile& file, PYRFileHandle reader);
    // Waits (interruptibly) until the download of `reader` is open: 0, or what ended the wait.
    PYRResult WaitUntilOpen(fuse_req_t req, PYRFileHandle reader);
    // Makes `waiting` the wait of `req`: the kernel's interrupt, and Stop(), abort its reader.
    // False when the file system is stopping (nothing was made).
    bool BeginWait(fuse_req_t req, Waiting& waiting);
    void EndWait(fuse_req_t req, Waiting& waiting);
    static void OnInterrupt(fuse_req_t req, void* data);

    void ReplyEntry(fuse_req_t req, const Entry& entry);
    void DirectoryAttributes(fuse_ino_t ino, struct stat& st) const;
    static void FileAttributes(const Entry& entry, struct stat& st);
    // The errno to answer for a failure of the library.
    int ErrorOf(PYRResult r) const;

    Tree tree_;
    const timespec started_;
    std::atomic<bool> stopping_{false};

    std::mutex lock_;
    std::set<Waiting*> waiting_; // every wait under way
    std::set<OpenFile*> open_;   // every open file (the kernel's handles)
    // The finished file (device, inode, time) whose pages the kernel caches for an inode.
    std::map<uint64_t, std::string> cachedAs_;
    std::map<std::string, PYRFileHandle> kept_; // downloads kept open, by URI
};

} // namespace korvo::cli::mount
