/*
 * Loads one plug-in of kind kind_ and drives it through its interface table. The built-in File and
 * UriFile tables need no library. Any other kind comes from the plug-in directory, from the first
 * library whose entry point reports a matching name. Load must come before Pause or Resume: it
 * fills services_, copies the caller's options into a list owned by services_.options, reads the
 * chunk range bounds from it and only then creates the instance. Every Svc and handle-taking
 * function recovers the host from the opaque handle, answers a null handle itself and otherwise
 * forwards to callback_. Unload tears everything down and runs from the destructor and from every
 * failure in Load.
 */
#include "engine/pluginhost/PYRPluginHost.h"

#include "os/DynamicLibrary.h"
#include "os/KorvoTime.h"
#include "os/Log.h"
#include "os/TextConvert.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

// Returns a heap copy of the string including its terminator, made with new[] so owners free it
// with delete[]; yields nullptr instead of throwing when memory runs out.
char16_t* CopyString(const char16_t* text) {
    const size_t n = kvpm::Utf16Length(text);
    auto* copy = new (std::nothrow) char16_t[n + 1];
    if (copy != nullptr) {
        std::memcpy(copy, text, (n + 1) * sizeof(char16_t));
    }
    return copy;
}

// Compares null-terminated UTF-16 strings unit by unit: the loop stops at a's end or the first
// difference, and the final test is true only when both end at the same place. Neither pointer may
// be null.
bool Equal(const char16_t* a, const char16_t* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Unsigned decimal digits up to the first non-digit (none give 0); saturates.
uint64_t ParseChunkIndex(const char16_t* text) {
    // Example: "12a" gives 1, then 12, and stops at 'a'. Once value*10+digit would pass
    // UINT64_MAX, value pins at UINT64_MAX and stays there for any further digits.
    uint64_t value = 0;
    for (; *text >= u'0' && *text <= u'9'; ++text) {
        const uint64_t digit = *text - u'0';
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    return value;
}

// Matches a trailing ".so" with letters in either case: OR-ing 0x20 turns 'S' and 'O' into 's' and
// 'o', so "x.SO" matches. Names shorter than three units never match.
bool HasLibraryExtension(const std::u16string& name) {
    if (name.size() < 3) {
        return false;
    }
    const char16_t* ext = name.c_str() + name.size() - 3;
    return ext[0] == u'.' && (ext[1] | 0x20) == u's' && (ext[2] | 0x20) == u'o';
}

// The handle is the host pointer itself, since Load stores this in services_.host; a null handle
// stays null.
PYRPluginHost* FromHandle(PYRPluginHostHandle host) {
    return static_cast<PYRPluginHost*>(host);
}

} // namespace

PYRPluginHost::PYRPluginHost(std::u16string kind, IPYRPluginHostCallback* callback,
                             std::u16string pluginDirectory, std::u16string workDirectory)
    : kind_(std::move(kind)), pluginDirectory_(std::move(pluginDirectory)),
      workDirectory_(std::move(workDirectory)), callback_(callback) {}

// Unload copes with a host that was never loaded or is already unloaded, so the destructor can
// always call it.
PYRPluginHost::~PYRPluginHost() {
    Unload();
}

// Walks the list from its head and takes the first node with an equal name. SetOption keeps names
// unique. The returned pointer points into the list and lasts until that option is replaced or the
// list is freed. A null list counts as empty and gives FAIL.
PYRPluginResult PYRPluginHost::GetOption(const PYRPluginOption* options, const char16_t* name,
                                         const char16_t** value) {
    if (name == nullptr || value == nullptr) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    for (const PYRPluginOption* o = options; o != nullptr; o = o->next) {
        if (Equal(o->name, name)) {
            *value = o->value;
            return PYR_PLUGIN_OK;
        }
    }
    return PYR_PLUGIN_FAIL;
}

PYRPluginResult PYRPluginHost::SetOption(PYRPluginOption** options, const char16_t* name,
                                         const char16_t* value) {
    if (options == nullptr || name == nullptr || value == nullptr) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    // link holds the address of the pointer to patch, so one walk both finds an existing name and,
    // if there is none, ends on the tail's next field for appending.
    PYRPluginOption** link = options;
    for (; *link != nullptr; link = &(*link)->next) {
        if (Equal((*link)->name, name)) {
            // The new value is copied before the old one is deleted, so an out-of-memory result
            // leaves the option unchanged.
            char16_t* copy = CopyString(value);
            if (copy == nullptr) {
                return PYR_PLUGIN_OUT_OF_MEMORY;
            }
            delete[](*link)->value;
            (*link)->value = copy;
            return PYR_PLUGIN_OK;
        }
    }
    // The node and both strings are checked together; any failed allocation frees the partial
    // node, so the list is left as it was.
    auto* node = new (std::nothrow) PYRPluginOption{CopyString(name), CopyString(value), nullptr};
    if (node == nullptr || node->name == nullptr || node->value == nullptr) {
        if (node != nullptr) {
            delete[] node->name;
            delete[] node->value;
            delete node;
        }
        return PYR_PLUGIN_OUT_OF_MEMORY;
    }
    *link = node; // appended: the list keeps insertion order
    return PYR_PLUGIN_OK;
}

// Detaches the list before deleting it, so *options never points at freed nodes; an empty list is
// a no-op.
void PYRPluginHost::FreeOptions(PYRPluginOption** options) {
    if (options == nullptr) {
        return;
    }
    PYRPluginOption* o = *options;
    *options = nullptr;
    while (o != nullptr) {
        PYRPluginOption* next = o->next;
        delete[] o->name;
        delete[] o->value;
        delete o;
        o = next;
    }
}

// Takes the first .so file in the directory that opens, has an entry point returning OK, reports a
// name equal to kind_ and fills create, destroy, pause and resume. Any file failing a check is
// skipped and the scan goes on.
PYRPluginResult PYRPluginHost::FindInDirectory() {
    if (pluginDirectory_.empty()) {
        return PYR_PLUGIN_FAIL;
    }
    // Only a directory nobody else can write may hold code this process runs: a library planted
    // there by another user (or written there by a download) must never be loaded.
    kvpm::TrustedLibraryDirectory directory;
    std::string problem;
    if (!directory.Open(pluginDirectory_, &problem)) {
        kvpm::LogLine("plug-in directory refused: " + problem);
        return PYR_PLUGIN_FAIL;
    }
    for (const std::u16string& name : directory.FileNames()) {
        if (!HasLibraryExtension(name)) {
            continue;
        }
        kvpm::DynamicLibrary library;
        if (!library.OpenTrusted(directory, name, &problem)) {
            kvpm::LogLine("plug-in refused: " + problem);
            continue;
        }
        auto entryPoint =
            reinterpret_cast<PYRPluginGetInterfaceFunction>(library.Symbol(PYR_PLUGIN_ENTRY_POINT));
        const PYRPluginInterface* table = nullptr;
        if (entryPoint == nullptr || entryPoint(&table) != PYR_PLUGIN_OK || table == nullptr ||
            table->name == nullptr || !Equal(table->name, kind_.c_str())) {
            continue;
        }
        if (table->create == nullptr || table->destroy == nullptr || table->pause == nullptr ||
            table->resume == nullptr) {
            continue; // an incomplete table cannot be driven
        }
        // Only the accepted library is moved to the heap and kept in library_. The table comes
        // from that library, so it has to stay open for as long as interface_ is used.
        auto* kept = new (std::nothrow) kvpm::DynamicLibrary(std::move(library));
        if (kept == nullptr) {
            return PYR_PLUGIN_OUT_OF_MEMORY;
        }
        library_ = kept;
        interface_ = table;
        return PYR_PLUGIN_OK;
    }
    return PYR_PLUGIN_FAIL;
}

// The built-in kinds set interface_ with no library, so library_ stays null for them.
PYRPluginResult PYRPluginHost::FindPlugin() {
    if (kind_ == u"File") {
        interface_ = BuiltinFilePluginInterface();
        return PYR_PLUGIN_OK;
    }
    if (kind_ == u"UriFile") {
        interface_ = BuiltinUriFilePluginInterface();
        return PYR_PLUGIN_OK;
    }
    return FindInDirectory();
}

PYRPluginResult PYRPluginHost::Load(const PluginOptions& options, uint64_t totalSize,
                                    uint64_t chunkSize) {
    // A second Load while a plug-in is set is refused; Unload first.
    if (interface_ != nullptr) {
        return PYR_PLUGIN_INVALID_CALL;
    }
    PYRPluginResult r = FindPlugin();
    // found_ records only whether a plug-in was found, even if the later steps of Load fail.
    found_ = r == PYR_PLUGIN_OK;
    if (r != PYR_PLUGIN_OK) {
        return r;
    }
    // Reset to all-zero first, so any services field not set below reaches the plug-in as null or
    // 0.
    services_ = PYRPluginHostServices{};
    services_.ready = &SvcReady;
    services_.claimRange = &SvcClaimRange;
    services_.nextRange = &SvcNextRange;
    services_.releaseRange = &SvcReleaseRange;
    services_.readChunks = &SvcReadChunks;
    services_.writeChunks = &SvcWriteChunks;
    services_.setTotalSize = &SvcSetTotalSize;
    services_.setSeekable = &SvcSetSeekable;
    services_.getOption = &GetOption;
    services_.setOption = &SetOption;
    services_.reportError = &SvcReportError;
    services_.dropChunks = &SvcDropChunks;
    services_.workDirectory = workDirectory_.c_str();
    services_.host = this;
    services_.totalSize = totalSize;
    services_.chunkSize = chunkSize;
    services_.options = nullptr;

    // A failed UTF-8 conversion or an out-of-memory result unloads at once. No instance exists
    // yet, so Unload only frees the options and the library.
    for (const auto& [name, value] : options) {
        std::u16string name16, value16;
        if (!kvpm::Utf8ToUtf16(name, name16) || !kvpm::Utf8ToUtf16(value, value16)) {
            r = PYR_PLUGIN_INVALID_PARAM;
        } else {
            r = SetOption(&services_.options, name16.c_str(), value16.c_str());
        }
        if (r != PYR_PLUGIN_OK) {
            Unload();
            return r;
        }
    }
    const char16_t* value = nullptr;
    // An absent option keeps the current bound; Unload resets the bounds to 0 and kNoRangeLimit.
    // For example, chunkRangeMin "100" and chunkRangeMax "200" limit claims to chunks 100 up to,
    // not including, 200.
    if (GetOption(services_.options, u"chunkRangeMin", &value) == PYR_PLUGIN_OK) {
        rangeMin_ = ParseChunkIndex(value);
    }
    if (GetOption(services_.options, u"chunkRangeMax", &value) == PYR_PLUGIN_OK) {
        rangeMax_ = ParseChunkIndex(value);
    }
    // create is given the address of services_, a member, so the table stays in place for the
    // instance's whole life.
    r = interface_->create(&services_, &instance_);
    if (r != PYR_PLUGIN_OK) {
        instance_ = nullptr; // a failed create owns nothing we may destroy
        Unload();
        return r;
    }
    return PYR_PLUGIN_OK;
}

// Clears the wake function under its lock first, so WakeUp cannot call into the plug-in once
// teardown begins. Then the instance is destroyed and the options freed. The library is closed
// last, because interface_ and the instance's code come from it.
void PYRPluginHost::Unload() {
    {
        std::lock_guard<std::mutex> hold(wakeLock_);
        wake_ = nullptr;
        wakeContext_ = nullptr;
    }
    if (instance_ != nullptr && interface_ != nullptr) {
        interface_->destroy(instance_);
    }
    instance_ = nullptr;
    FreeOptions(&services_.options);
    interface_ = nullptr;
    delete static_cast<kvpm::DynamicLibrary*>(library_);
    library_ = nullptr;
    rangeMin_ = 0;
    rangeMax_ = kNoRangeLimit;
}

PYRPluginResult PYRPluginHost::Pause() {
    // instance_ is set only after a successful create, so interface_ is set too, and the table
    // checks guarantee that pause and resume exist.
    return instance_ != nullptr ? interface_->pause(instance_) : PYR_PLUGIN_FAIL;
}

PYRPluginResult PYRPluginHost::Resume() {
    return instance_ != nullptr ? interface_->resume(instance_) : PYR_PLUGIN_FAIL;
}

PYRPluginResult PYRPluginHost::SvcReady(PYRPluginHostHandle handle) {
    PYRPluginHost* host = FromHandle(handle);
    if (host == nullptr) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    // ready_ is set before the callback runs, so the callback already sees the plug-in as ready.
    host->ready_.store(1);
    return host->callback_->OnReady(host);
}

PYRPluginResult PYRPluginHost::SvcClaimRange(PYRPluginHostHandle handle, uint64_t first,
                                             uint64_t count) {
    PYRPluginHost* host = FromHandle(handle);
    if (host == nullptr) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    // End saturates instead of wrapping. With bounds 100 and 200, claim(190, 10) ends at 200 and
    // passes; claim(190, 11) ends at 201 and is refused; a count near UINT64_MAX saturates and is
    // refused.
    const uint64_t end = count > UINT64_MAX - first ? UINT64_MAX : first + count;
    if (first < host->rangeMin_ || end > host->rangeMax_) {
        return PYR_PLUGIN_RANGE_NOT_ALLOWED;
    }
    return host->callback_->OnClaimRange(host, first, count);
}

PYRPluginResult PYRPluginHost::SvcNextRange(PYRPluginHostHandle handle, uint64_t* first,
                                            uint64_t* count, uint64_t wanted, uint64_t alignment) {
    PYRPluginHost* host = FromHandle(handle);
    if (host == nullptr) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    // The bounds are not checked here; they go to the callback so that it can choose a range
    // inside them.
    return host->callback_->OnNextRange(host, first, count, host->rangeMin_, host->rangeMax_,
                                        wanted, alignment);
}

PYRPluginResult PYRPluginHost::SvcReleaseRange(PYRPluginHostHandle handle, uint64_t first,
                                               uint64_t count) {
    PYRPluginHost* host = FromHandle(handle);
    return host == nullptr ? PYR_PLUGIN_INVALID_PARAM
                           : host->callback_->OnReleaseRange(host, first, count);
}

PYRPluginResult PYRPluginHost::SvcReadChunks(PYRPluginHostHandle handle, uint64_t first,
                                             uint64_t count, void* buffer) {
    PYRPluginHost* host = FromHandle(handle);
    return host == nullptr ? PYR_PLUGIN_INVALID_PARAM
                           : host->callback_->OnReadChunks(host, first, count, buffer);
}

PYRPluginResult PYRPluginHost::SvcWriteChunks(PYRPluginHostHandle handle, uint64_t first,
                                              uint64_t count, const void* buffer) {
    PYRPluginHost* host = FromHandle(handle);
    return host == nullptr ? PYR_PLUGIN_INVALID_PARAM
                           : host->callback_->OnWriteChunks(host, first, count, buffer);
}

PYRPluginResult PYRPluginHost::SvcDropChunks(PYRPluginHostHandle handle, uint64_t first,
                                             uint64_t count) {
    PYRPluginHost* host = FromHandle(handle);
    return host == nullptr ? PYR_PLUGIN_INVALID_PARAM
                           : host->callback_->OnDropChunks(host, first, count);
}

PYRPluginResult PYRPluginHost::SvcSetTotalSize(PYRPluginHostHandle handle, uint64_t size) {
    PYRPluginHost* host = FromHandle(handle);
    return host == nullptr ? PYR_PLUGIN_INVALID_PARAM : host->callback_->OnSetTotalSize(host, size);
}

PYRPluginResult PYRPluginHost::SvcSetSeekable(PYRPluginHostHandle handle, uint32_t seekable) {
    PYRPluginHost* host = FromHandle(handle);
    if (host == nullptr) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    // The raw value is stored before the callback is told.
    host->seekable_.store(seekable);
    return host->callback_->OnSeekableChanged(host, seekable);
}

PYRPluginResult PYRPluginHost::ReportSourceVersion(PYRPluginHostHandle handle,
                                                   const std::string& validator, bool changed) {
    PYRPluginHost* host = FromHandle(handle);
    return host == nullptr ? PYR_PLUGIN_INVALID_PARAM
                           : host->callback_->OnSourceVersion(host, validator, changed);
}

// The context is kept only together with a wake function; passing a null wake clears both.
PYRPluginResult PYRPluginHost::SetWakeUp(PYRPluginHostHandle handle, void (*wake)(void*),
                                         void* context) {
    PYRPluginHost* host = FromHandle(handle);
    if (host == nullptr) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    std::lock_guard<std::mutex> hold(host->wakeLock_);
    host->wake_ = wake;
    host->wakeContext_ = wake != nullptr ? context : nullptr;
    return PYR_PLUGIN_OK;
}

void PYRPluginHost::WakeUp() {
    // Calls the wake function under wakeLock_, so it cannot race SetWakeUp or Unload. The mutex is
    // not recursive, so a wake function must not call SetWakeUp or WakeUp on the same host.
    std::lock_guard<std::mutex> hold(wakeLock_);
    if (wake_ != nullptr) {
        wake_(wakeContext_);
    }
}

// Default for callbacks without a want word: it ignores seen and sleeps the whole timeout.
void IPYRPluginHostCallback::OnWaitForWant(PYRPluginHost*, uint32_t, uint32_t timeoutMs) {
    KorvoOS::SleepMs(timeoutMs); // no want word: a caller that waits anyway does not spin
}

// Like SvcNextRange but without an alignment; the range bounds still go to the callback.
PYRPluginResult PYRPluginHost::NextWantedRange(PYRPluginHostHandle handle, uint64_t* first,
                                               uint64_t* count, uint64_t wanted) {
    PYRPluginHost* host = FromHandle(handle);
    return host == nullptr ? PYR_PLUGIN_INVALID_PARAM
                           : host->callback_->OnNextWantedRange(host, first, count, host->rangeMin_,
                                                                host->rangeMax_, wanted);
}

// A null handle gives 0.
uint32_t PYRPluginHost::WantSeen(PYRPluginHostHandle handle) {
    PYRPluginHost* host = FromHandle(handle);
    return host == nullptr ? 0 : host->callback_->OnWantSeen(host);
}

void PYRPluginHost::WaitForWant(PYRPluginHostHandle handle, uint32_t seen, uint32_t timeoutMs) {
    if (PYRPluginHost* host = FromHandle(handle); host != nullptr) {
        host->callback_->OnWaitForWant(host, seen, timeoutMs);
    }
}

void PYRPluginHost::WakeWantWaiters(PYRPluginHostHandle handle) {
    if (PYRPluginHost* host = FromHandle(handle); host != nullptr) {
        host->callback_->OnWakeWantWaiters(host);
    }
}

bool PYRPluginHost::ChunkWanted(PYRPluginHostHandle handle, uint64_t chunk) {
    PYRPluginHost* host = FromHandle(handle);
    return host != nullptr && host->callback_->OnChunkWanted(host, chunk);
}

bool PYRPluginHost::ChunkInReaderWindow(PYRPluginHostHandle handle, uint64_t chunk,
                                        uint64_t windowChunks) {
    PYRPluginHost* host = FromHandle(handle);
    return host != nullptr && host->callback_->OnChunkInReaderWindow(host, chunk, windowChunks);
}

bool PYRPluginHost::ReaderWindowFarOpen(PYRPluginHostHandle handle, uint64_t near,
                                        uint64_t farChunks, uint64_t windowChunks) {
    PYRPluginHost* host = FromHandle(handle);
    return host != nullptr &&
           host->callback_->OnReaderWindowFarOpen(host, near, farChunks, windowChunks);
}

void PYRPluginHost::SetSourceVersion(const std::string& validator) {
    // versionLock_ guards sourceVersion_; SourceVersion returns a copy taken under the same lock.
    std::lock_guard<std::mutex> hold(versionLock_);
    sourceVersion_ = validator;
}

std::string PYRPluginHost::SourceVersion() const {
    std::lock_guard<std::mutex> hold(versionLock_);
    return sourceVersion_;
}

// The plug-in's code is forwarded unchanged.
PYRPluginResult PYRPluginHost::SvcReportError(PYRPluginHostHandle handle, int32_t code) {
    PYRPluginHost* host = FromHandle(handle);
    return host == nullptr ? PYR_PLUGIN_INVALID_PARAM : host->callback_->OnPluginError(host, code);
}
