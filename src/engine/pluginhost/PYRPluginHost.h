// PYRPluginHost: stands between one download job and one plug-in instance. It finds the plug-in
// (built-in kinds "File" and "UriFile" by exact name, otherwise a search of the plug-in directory
// for ".so" libraries exporting PYRPluginGetInterface whose table names the kind), owns the
// instance's options list, hands the instance the service table, checks the chunk range it may
// claim, forwards its calls to the job's IPYRPluginHostCallback, and unloads it.
//
// Threads: the instance calls the service table from its own threads between create and the end
// of destroy. The host holds no lock of its own: the callbacks it forwards to lock the job. The
// options list is only changed by the instance's own calls and by Load and Unload, which do not
// overlap with them.
#pragma once

#include "KorvoPlugin.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class PYRPluginHost;

// What a job offers its plug-ins. Every operation receives the calling host first; all results
// are PYR_PLUGIN_ codes; 64-bit values are unsigned (chunk indices and counts, or bytes).
class IPYRPluginHostCallback {
public:
    virtual ~IPYRPluginHostCallback() = default;
    virtual PYRPluginResult OnReady(PYRPluginHost* host) = 0;
    virtual PYRPluginResult OnClaimRange(PYRPluginHost* host, uint64_t first, uint64_t count) = 0;
    // `rangeMin`/`rangeMax`: the host's allowed chunk range (inclusive).
    virtual PYRPluginResult OnNextRange(PYRPluginHost* host, uint64_t* first, uint64_t* count,
                                        uint64_t rangeMin, uint64_t rangeMax, uint64_t wanted,
                                        uint64_t alignment) = 0;
    virtual PYRPluginResult OnReleaseRange(PYRPluginHost* host, uint64_t first, uint64_t count) = 0;
    virtual PYRPluginResult OnReadChunks(PYRPluginHost* host, uint64_t first, uint64_t count,
                                         void* buffer) = 0;
    virtual PYRPluginResult OnWriteChunks(PYRPluginHost* host, uint64_t first, uint64_t count,
                                          const void* buffer) = 0;
    // Held chunks whose bytes the plug-in found bad: they become missing again, and the ".ddr"
    // stops claiming them before this returns. A callback that keeps no bitmap answers 2.
    virtual PYRPluginResult OnDropChunks(PYRPluginHost*, uint64_t first, uint64_t count) {
        (void)first;
        (void)count;
        return PYR_PLUGIN_NOTIMPL;
    }
    virtual PYRPluginResult OnSetTotalSize(PYRPluginHost* host, uint64_t totalSize) = 0;
    virtual PYRPluginResult OnSeekableChanged(PYRPluginHost* host, uint32_t seekable) = 0;
    virtual PYRPluginResult OnPluginError(PYRPluginHost* host, int32_t code) = 0;
    // From the built-in URI plug-in only: `validator` names the version of the source it reads
    // now (empty: none known). `changed`: it differs from the version the download's valid chunks
    // came from, so they must be dropped and fetched again. A callback that keeps no versions
    // answers 2, and the plug-in then refuses a changed source instead of mixing versions.
    virtual PYRPluginResult OnSourceVersion(PYRPluginHost*, const std::string& validator,
                                            bool changed) {
        (void)validator;
        (void)changed;
        return PYR_PLUGIN_NOTIMPL;
    }
    // From the built-in URI plug-in's connection for readers only. A run of at most `wanted`
    // chunks (0: any) from a chunk a reader waits for that no connection fetches yet, marked
    // requested as nextRange marks its runs; 1 when there is none now. A callback that keeps no
    // readers' wants answers 2, and the plug-in then opens no such connection.
    virtual PYRPluginResult OnNextWantedRange(PYRPluginHost*, uint64_t* first, uint64_t* count,
                                              uint64_t rangeMin, uint64_t rangeMax,
                                              uint64_t wanted) {
        (void)first;
        (void)count;
        (void)rangeMin;
        (void)rangeMax;
        (void)wanted;
        return PYR_PLUGIN_NOTIMPL;
    }
    // The readers' want word as it is now, and a sleep of at most `timeoutMs` that ends early
    // once the word moved past `seen` (a reader posted a new want) or OnWakeWantWaiters ran.
    virtual uint32_t OnWantSeen(PYRPluginHost*) { return 0; }
    virtual void OnWaitForWant(PYRPluginHost*, uint32_t seen, uint32_t timeoutMs);
    virtual void OnWakeWantWaiters(PYRPluginHost*) {}
    // Whether a reader waits for `chunk` now (false for a callback that keeps no wants).
    virtual bool OnChunkWanted(PYRPluginHost*, uint64_t chunk) {
        (void)chunk;
        return false;
    }
    // A reader's window is the chunk it waits for and the `windowChunks` - 1 after it (what it
    // reads next). Whether `chunk` lies in the window of a reader waiting now (false for a
    // callback that keeps no wants).
    virtual bool OnChunkInReaderWindow(PYRPluginHost*, uint64_t chunk, uint64_t windowChunks) {
        (void)chunk;
        (void)windowChunks;
        return false;
    }
    // Whether a reader waits more than `farChunks` away from chunk `near` (either side) with a
    // chunk of its window that no connection has yet (neither held nor requested): a reader
    // jumped where no connection fetches, and a connection far from it may move there.
    virtual bool OnReaderWindowFarOpen(PYRPluginHost*, uint64_t near, uint64_t farChunks,
                                       uint64_t windowChunks) {
        (void)near;
        (void)farChunks;
        (void)windowChunks;
        return false;
    }
};

// Options handed to Load: UTF-8 name -> UTF-8 value.
using PluginOptions = std::map<std::string, std::string>;

class PYRPluginHost {
public:
    static constexpr uint64_t kNoRangeLimit = ~uint64_t{0};

    // `callback` is not owned and must outlive the host. Directories are UTF-16 paths.
    PYRPluginHost(std::u16string kind, IPYRPluginHostCallback* callback,
                  std::u16string pluginDirectory, std::u16string workDirectory);
    PYRPluginHost(const PYRPluginHost&) = delete;
    PYRPluginHost& operator=(const PYRPluginHost&) = delete;
    // Unloads.
    virtual ~PYRPluginHost();

    // Finds the plug-in, fills the service table and the options, reads "chunkRangeMin" and
    // "chunkRangeMax", and creates the instance. 0, or: 1 when no plug-in of the kind was found,
    // 5 when already loaded, the failure of setOption (3, 4), or create's result; after a failure
    // nothing stays loaded.
    PYRPluginResult Load(const PluginOptions& options, uint64_t totalSize, uint64_t chunkSize);
    // Destroys the instance, frees the options and the library; resets the range.
    void Unload();

    // pause / resume of the instance; 1 without an instance.
    PYRPluginResult Pause();
    PYRPluginResult Resume();

    bool IsReady() const { return ready_.load() == 1; }
    bool IsSeekable() const { return seekable_.load() == 1; }
    bool IsLoaded() const { return interface_ != nullptr; }
    // Whether the last Load found a plug-in of the kind (its create may still have failed).
    bool Found() const { return found_; }
    const std::u16string& Kind() const { return kind_; }
    uint64_t ChunkRangeMin() const { return rangeMin_; }
    uint64_t ChunkRangeMax() const { return rangeMax_; }
    // The instance's options list as the plug-in sees it (null when empty or unloaded).
    const PYRPluginOption* Options() const { return services_.options; }
    // The service table handed to the instance (for diagnostics and tests).
    const PYRPluginHostServices& Services() const { return services_; }

    // Services entries 8 and 9, also used by the host itself.
    static PYRPluginResult GetOption(const PYRPluginOption* options, const char16_t* name,
                                     const char16_t** value);
    static PYRPluginResult SetOption(PYRPluginOption** options, const char16_t* name,
                                     const char16_t* value);
    static void FreeOptions(PYRPluginOption** options);

    // Forwards a built-in plug-in's source version to the job (3 for a null handle).
    static PYRPluginResult ReportSourceVersion(PYRPluginHostHandle host,
                                               const std::string& validator, bool changed);
    // A built-in instance's wake-up: `wake(context)` runs when the job's answers change without a
    // call of the instance (the download opened: nextRange hands out chunks now), so a thread of
    // it that waits for work looks again at once instead of at its next idle check. Null `wake`
    // removes it; Unload removes it before the instance goes. 3 for a null handle.
    static PYRPluginResult SetWakeUp(PYRPluginHostHandle host, void (*wake)(void*), void* context);
    // Runs the instance's wake-up, if it set one. Any thread; never under the job's locks.
    void WakeUp();
    // A built-in instance's view of the readers' wants (IPYRPluginHostCallback::OnNextWantedRange
    // and the want word): 3 for a null handle, 0 from WantSeen.
    static PYRPluginResult NextWantedRange(PYRPluginHostHandle host, uint64_t* first,
                                           uint64_t* count, uint64_t wanted);
    static uint32_t WantSeen(PYRPluginHostHandle host);
    static void WaitForWant(PYRPluginHostHandle host, uint32_t seen, uint32_t timeoutMs);
    static void WakeWantWaiters(PYRPluginHostHandle host);
    static bool ChunkWanted(PYRPluginHostHandle host, uint64_t chunk);
    static bool ChunkInReaderWindow(PYRPluginHostHandle host, uint64_t chunk,
                                    uint64_t windowChunks);
    static bool ReaderWindowFarOpen(PYRPluginHostHandle host, uint64_t near, uint64_t farChunks,
                                    uint64_t windowChunks);
    // The source version the job accepted for this instance's chunks; kept by the job under its
    // own lock and saved with the descriptor. Empty when none.
    void SetSourceVersion(const std::string& validator);
    std::string SourceVersion() const;

private:
    PYRPluginResult FindPlugin();
    PYRPluginResult FindInDirectory();

    // Service table entries: each recovers the host from its handle (3 when null).
    static PYRPluginResult SvcReady(PYRPluginHostHandle host);
    static PYRPluginResult SvcClaimRange(PYRPluginHostHandle host, uint64_t first, uint64_t count);
    static PYRPluginResult SvcNextRange(PYRPluginHostHandle host, uint64_t* first, uint64_t* count,
                                        uint64_t wanted, uint64_t alignment);
    static PYRPluginResult SvcReleaseRange(PYRPluginHostHandle host, uint64_t first,
                                           uint64_t count);
    static PYRPluginResult SvcReadChunks(PYRPluginHostHandle host, uint64_t first, uint64_t count,
                                         void* buffer);
    static PYRPluginResult SvcWriteChunks(PYRPluginHostHandle host, uint64_t first, uint64_t count,
                                          const void* buffer);
    static PYRPluginResult SvcDropChunks(PYRPluginHostHandle host, uint64_t first, uint64_t count);
    static PYRPluginResult SvcSetTotalSize(PYRPluginHostHandle host, uint64_t size);
    static PYRPluginResult SvcSetSeekable(PYRPluginHostHandle host, uint32_t seekable);
    static PYRPluginResult SvcReportError(PYRPluginHostHandle host, int32_t code);

    std::u16string kind_;
    std::u16string pluginDirectory_;
    std::u16string workDirectory_;
    std::atomic<uint32_t> ready_{0};    // set to 1 by the instance's `ready`
    std::atomic<uint32_t> seekable_{0}; // last value given to `setSeekable`
    uint64_t rangeMin_ = 0;             // chunks the instance may claim: [rangeMin_, rangeMax_]
    uint64_t rangeMax_ = kNoRangeLimit;
    PYRPluginInstance instance_ = nullptr;          // set by create
    IPYRPluginHostCallback* callback_;              // the job; not owned
    const PYRPluginInterface* interface_ = nullptr; // null while unloaded
    PYRPluginHostServices services_{};              // the table handed out (stable address)
    void* library_ = nullptr; // dlopen handle of an external plug-in; null for built-in kinds
    bool found_ = false;      // set by Load: FindPlugin succeeded
    std::mutex
        wakeLock_; // guards the wake-up: set by the instance, run by the job, cleared by Unload
    void (*wake_)(void*) = nullptr;
    void* wakeContext_ = nullptr;
    mutable std::mutex versionLock_; // guards sourceVersion_ (set from the plug-in's thread)
    std::string sourceVersion_;
};

// The tables of the built-in kinds "File" and "UriFile".
const PYRPluginInterface* BuiltinFilePluginInterface();
const PYRPluginInterface* BuiltinUriFilePluginInterface();
