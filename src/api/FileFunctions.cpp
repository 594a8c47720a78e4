// The exported file-handle functions: argument checks, the open sequence (service start, proxy,
// options), the blocking loops that turn PYR_WOULD_BLOCK into waiting, and the output-path buffer
// protocol. Every operation on an open file is the handle's PYRFileProxy.
#include "KorvoDownloadManager.h"
#include "api/Guarded.h"
#include "api/OpenListed.h"
#include "api/ServiceWait.h"
#include "client/PYRFileProxy.h"
#include "os/FileUrl.h"
#include "os/KorvoTime.h"
#include "os/PathUtils.h"
#include "os/ProcessLifetime.h"
#include "os/TextConvert.h"
#include "service/CommandChannel.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

namespace {

constexpr uint32_t kModeMask = 0xF;
constexpr uint32_t kBlockingWaitMs = 10;
// The longest wait of a blocking open between two looks at its download.
constexpr uint32_t kOpenEventWaitMs = 20;

PYRFileProxy* Proxy(PYRFileHandle file) {
    return reinterpret_cast<PYRFileProxy*>(file);
}

using korvo::api::Guarded;

// Every handle given out and not yet destroyed. The calls meant for a second thread (abort and
// its query) act only on a handle found here, under the table's lock, and the last close takes a
// handle out under that lock before destroying it: a handle that a failed blocking open already
// destroyed (after another thread picked it up from the out-pointer) is refused instead of read.
struct LiveHandles {
    std::mutex lock;
    std::unordered_set<const PYRFileProxy*> handles;
};
LiveHandles& Live() {
    static LiveHandles* live = KorvoOS::KeepForProcessLife(new LiveHandles);
    return *live;
}
// False when the table could not take it (out of memory).
bool AddLive(const PYRFileProxy* proxy) {
    LiveHandles& live = Live();
    std::lock_guard hold(live.lock);
    try {
        live.handles.insert(proxy);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
void RemoveLive(const PYRFileProxy* proxy) {
    LiveHandles& live = Live();
    std::lock_guard hold(live.lock);
    live.handles.erase(proxy);
}

// Copies the caller's option groups into `store` (later duplicates replace earlier ones). False
// when a text is not valid UTF-16.
bool CopyOptions(const PYRFileConfig* config, DescriptorStore& store) {
    for (const PYRFileConfig* group = config; group != nullptr; group = group->next) {
        std::string plugin;
        if (group->pluginName == nullptr || !kvpm::Utf16ToUtf8(group->pluginName, plugin)) {
            return false;
        }
        for (const PYRFileConfigOption* o = group->options; o != nullptr; o = o->next) {
            std::string key;
            std::string value;
            if (o->key == nullptr || !kvpm::Utf16ToUtf8(o->key, key) ||
                !kvpm::Utf16ToUtf8(o->value != nullptr ? o->value : u"", value)) {
                return false;
            }
            store.Set(plugin, key, std::move(value));
        }
    }
    return true;
}

PYRResult OpenNonBlocking(const char16_t* uri, const char16_t* outFileName, const char16_t* outPath,
                          PYRFileConfig* const* config, PYRFileHandle* file, uint32_t flags,
                          bool knownOnly = false) {
    const std::u16string name = outFileName != nullptr && outFileName[0] != 0
                                    ? kvpm::FileNameAndExtension(outFileName)
                                    : std::u16string();
    const std::u16string path =
        outPath != nullptr && outPath[0] != 0 ? kvpm::FullPath(outPath) : std::u16string();
    if ((flags & PYR_OPEN_NO_SERVICE_START) == 0 &&
        korvo::api::StartAndWaitForService() != PYR_OK) {
        return PYR_SERVICE_IPC_ERROR;
    }
    PYRFileProxy* proxy = new (std::nothrow) PYRFileProxy();
    if (proxy == nullptr) {
        return PYR_OUT_OF_MEMORY;
    }
    proxy->SetOpenFlags(flags);
    proxy->SetKnownOnly(knownOnly);
    if (config != nullptr && *config != nullptr && !CopyOptions(*config, proxy->Options())) {
        delete proxy;
        return PYR_INVALID_PARAM;
    }
    const PYRResult r = proxy->open_uri(uri, name, path, proxy->Options());
    if (r != PYR_OK && r != PYR_WOULD_BLOCK) {
        proxy->close();
        delete proxy;
        return r;
    }
    if (!AddLive(proxy)) {
        proxy->close();
        delete proxy;
        return PYR_OUT_OF_MEMORY;
    }
    proxy->AddRef();
    *file = reinterpret_cast<PYRFileHandle>(proxy);
    return r;
}

} // namespace

namespace korvo::api {

PYRResult OpenListedDownload(const char16_t* uri, PYRFileHandle* file) {
    return Guarded([&] {
        return OpenNonBlocking(uri, nullptr, nullptr, nullptr, file, PYR_OPEN_NONBLOCKING, true);
    });
}

} // namespace korvo::api

extern "C" {

PYRResult PYRFileOpen(const char16_t* path, PYRFileHandle* file, uint32_t flags) {
    return PYRFileOpenEx(path, nullptr, nullptr, nullptr, file, flags);
}

PYRResult PYRFileOpenEx(const char16_t* path, const char16_t* outFileName, const char16_t* outPath,
                        PYRFileConfig* const* config, PYRFileHandle* file, uint32_t flags) {
    if (path == nullptr) {
        return PYR_INVALID_PARAM;
    }
    return Guarded([&]() -> PYRResult {
        const std::u16string text = path;
        if ((flags & PYR_OPEN_URI_IN_PATH) != 0 && text.find(u"://") != std::u16string::npos) {
            return PYRFileOpenURIEx(path, outFileName, outPath, config, file, flags);
        }
        const std::u16string uri = kvpm::PathToFileUrl(kvpm::FullPath(text));
        return PYRFileOpenURIEx(uri.c_str(), outFileName, outPath, config, file, flags);
    });
}

PYRResult PYRFileOpenURI(const char16_t* uri, PYRFileHandle* file, uint32_t flags) {
    return PYRFileOpenURIEx(uri, nullptr, nullptr, nullptr, file, flags);
}

PYRResult PYRFileOpenURIEx(const char16_t* uri, const char16_t* outFileName,
                           const char16_t* outPath, PYRFileConfig* const* config,
                           PYRFileHandle* file, uint32_t flags) {
    if (uri == nullptr || file == nullptr) {
        return PYR_INVALID_PARAM;
    }
    const uint32_t mode = flags & kModeMask;
    if (mode > PYR_OPEN_NONBLOCKING + 1) {
        return PYR_INVALID_PARAM;
    }
    if (mode != PYR_OPEN_BLOCKING) {
        return Guarded(
            [&] { return OpenNonBlocking(uri, outFileName, outPath, config, file, flags); });
    }
    // Blocking: a plain non-blocking open (the caller's other bits do not apply to it), then wait
    // on the handle, which is handed out first so that PYRFileAbort from another thread can end
    // the wait. The handle keeps the caller's whole flags word: a raw fallback asked for applies
    // to the later operations.
    PYRFileHandle local = nullptr;
    PYRResult r = PYRFileOpenURIEx(uri, outFileName, outPath, config, &local, PYR_OPEN_NONBLOCKING);
    if (r != PYR_OK && r != PYR_WOULD_BLOCK) {
        return r;
    }
    Proxy(local)->SetOpenFlags(flags);
    // Published with a release store: the caller's other thread reads it to call PYRFileAbort.
    __atomic_store_n(file, local, __ATOMIC_RELEASE);
    // The service bumps its event word when a job publishes, gets ready or fails: the wait
    // ends then and asks again. The bound keeps an abort from another thread seen soon; against
    // a service that does not bump, the wait is the old 10 ms poll.
    const std::shared_ptr<CommandChannel> channel = CommandChannel::Acquire();
    while (r == PYR_WOULD_BLOCK) {
        if (PYRFileIsAborted(local) != 0) {
            return PYR_ABORTED; // the handle stays with the caller
        }
        const uint32_t seen = channel->EventSeen();
        r = PYRFileCheck(local);
        if (r == PYR_WOULD_BLOCK) {
            channel->WaitForJobEvent(seen, kOpenEventWaitMs, kBlockingWaitMs);
        }
    }
    if (r != PYR_OK) {
        PYRFileClose(local);
        __atomic_store_n(file, static_cast<PYRFileHandle>(nullptr), __ATOMIC_RELEASE);
    }
    return r;
}

PYRResult PYRFileCheck(PYRFileHandle file) {
    if (file == nullptr) {
        return PYR_INVALID_PARAM;
    }
    return Guarded([&] { return Proxy(file)->check_open(); });
}

PYRResult PYRFileRead(PYRFileHandle file, void* buffer, uint32_t size, uint32_t* bytesRead,
                      uint32_t flags) {
    if (file == nullptr || buffer == nullptr || bytesRead == nullptr) {
        return PYR_INVALID_PARAM;
    }
    const uint32_t mode = flags & kModeMask;
    if (mode == PYR_READ_NONBLOCKING + 1) {
        return PYR_NOTIMPL;
    }
    if (mode > PYR_READ_NONBLOCKING + 1) {
        return PYR_INVALID_PARAM;
    }
    PYRFileProxy* proxy = Proxy(file);
    return Guarded([&]() -> PYRResult {
        if (mode == PYR_READ_NONBLOCKING) {
            return proxy->read(buffer, size, bytesRead);
        }
        for (;;) {
            if (proxy->is_aborted()) {
                return PYR_ABORTED;
            }
            const PYRResult r = proxy->read(buffer, size, bytesRead);
            if (r != PYR_WOULD_BLOCK) {
                return r;
            }
            // Returns as soon as the missing chunks may be there, at the latest after the wait.
            proxy->wait_for_data(kBlockingWaitMs, *proxy);
        }
    });
}

PYRResult PYRFileSeek(PYRFileHandle file, int64_t offset, int32_t origin, uint64_t* newPosition) {
    if (file == nullptr) {
        return PYR_INVALID_PARAM;
    }
    return Guarded([&] { return Proxy(file)->seek(offset, origin, newPosition); });
}

PYRResult PYRFileSeekAndRead(PYRFileHandle file, void* buffer, uint64_t position, uint32_t size,
                             uint32_t* bytesRead, uint32_t flags) {
    // Everything PYRFileRead would refuse is refused before the position moves.
    if (file == nullptr || buffer == nullptr || bytesRead == nullptr ||
        (flags & kModeMask) > PYR_READ_NONBLOCKING + 1) {
        return PYR_INVALID_PARAM;
    }
    if ((flags & kModeMask) == PYR_READ_NONBLOCKING + 1) {
        return PYR_NOTIMPL;
    }
    const PYRResult r =
        PYRFileSeek(file, static_cast<int64_t>(position), PYR_SEEK_FROM_START, nullptr);
    if (r != PYR_OK) {
        return r;
    }
    return PYRFileRead(file, buffer, size, bytesRead, flags);
}

PYRResult PYRFileGetPosition(PYRFileHandle file, uint64_t* position) {
    if (file == nullptr) {
        return PYR_INVALID_PARAM;
    }
    return Guarded([&] { return Proxy(file)->get_position(position); });
}

PYRResult PYRFileGetInfo(PYRFileHandle file, PYRFileInfo* info) {
    if (file == nullptr) {
        return PYR_INVALID_PARAM;
    }
    return Guarded([&] { return Proxy(file)->get_info(info); });
}

PYRResult PYRFileAddRef(PYRFileHandle file) {
    if (file == nullptr) {
        return PYR_INVALID_PARAM;
    }
    Proxy(file)->AddRef();
    return PYR_OK;
}

PYRResult PYRFileClose(PYRFileHandle file) {
    if (file == nullptr) {
        return PYR_INVALID_PARAM;
    }
    PYRFileProxy* proxy = Proxy(file);
    if (proxy->Release() > 0) {
        return PYR_OK;
    }
    RemoveLive(proxy);
    const PYRResult r = Guarded([&] { return proxy->close(); });
    delete proxy;
    return r;
}

PYRResult PYRFileRemove(PYRFileHandle file, int32_t deleteDownloadFiles, int32_t deleteOutputFile) {
    if (file == nullptr) {
        return PYR_INVALID_PARAM;
    }
    Guarded([&] { return Proxy(file)->remove(deleteDownloadFiles, deleteOutputFile); });
    return PYR_OK;
}

PYRResult PYRFilePause(PYRFileHandle file, int32_t pause) {
    if (file == nullptr) {
        return PYR_INVALID_PARAM;
    }
    return Guarded([&] { return Proxy(file)->pause(pause); });
}

int32_t PYRFileIsPaused(PYRFileHandle file) {
    if (file == nullptr) {
        return 0;
    }
    return Guarded([&]() -> PYRResult { return Proxy(file)->is_paused() ? 1 : 0; }) == 1 ? 1 : 0;
}

PYRResult PYRFileAbort(PYRFileHandle file) {
    if (file == nullptr) {
        return PYR_INVALID_PARAM;
    }
    LiveHandles& live = Live();
    std::lock_guard hold(live.lock);
    if (live.handles.count(Proxy(file)) == 0) {
        return PYR_INVALID_PARAM; // already destroyed
    }
    return Proxy(file)->abort();
}

int32_t PYRFileIsAborted(PYRFileHandle file) {
    if (file == nullptr) {
        return 0;
    }
    LiveHandles& live = Live();
    std::lock_guard hold(live.lock);
    return live.handles.count(Proxy(file)) != 0 && Proxy(file)->is_aborted() ? 1 : 0;
}

int32_t PYRFileGetPluginError(PYRFileHandle file) {
    if (file == nullptr) {
        return PYR_INVALID_PARAM;
    }
    return Guarded([&] { return Proxy(file)->get_plugin_error(); });
}

PYRResult PYRFileGetOutputPath(PYRFileHandle file, char16_t* buffer, uint32_t* size) {
    if (file == nullptr || size == nullptr) {
        return PYR_INVALID_PARAM;
    }
    return Guarded([&]() -> PYRResult {
        std::u16string path;
        const PYRResult r = Proxy(file)->get_output_path(path);
        if (r != PYR_OK) {
            return r;
        }
        if (path.empty()) {
            return PYR_EMPTY_RESULT;
        }
        const uint64_t needed = (uint64_t{path.size()} + 1) * sizeof(char16_t);
        if (needed > UINT32_MAX) {
            return PYR_OUT_OF_MEMORY;
        }
        if (*size < needed) {
            *size = static_cast<uint32_t>(needed);
            return PYR_OUT_OF_MEMORY;
        }
        if (buffer == nullptr) {
            return PYR_INVALID_PARAM;
        }
        std::memcpy(buffer, path.c_str(), static_cast<size_t>(needed));
        *size = static_cast<uint32_t>(needed);
        return PYR_OK;
    });
}

} // extern "C"
