/*
 * Serves the "File" plug-in kind: Init resolves the "filename" option, turning a "file:" URL into
 * a path, then reports the download as seekable and starts the worker. On each pass the worker
 * tries to open the file until an open succeeds. That pass reports the size if the job has none
 * and then calls ready. Each later pass holds stateLock_ and asks the job for ranges, reading
 * every chunk at its offset and writing it back until a pause or the stop flag.
 */
#include "engine/builtins/PYRPluginFile.h"

#include "engine/descriptors/UrlFile.h"
#include "os/FileUrl.h"
#include "os/PathUtils.h"

#include <algorithm>
#include <vector>

namespace {

// The pause between passes; Resume and the destructor set wake_, which ends it early.
constexpr int kPassWaitMs = 10;

} // namespace

// Stop(true) raises the stop flag first, and wake_ cuts the pass wait short so the worker sees the
// flag at once; only then does Stop() end the thread.
PYRPluginFile::~PYRPluginFile() {
    Stop(true);
    wake_.Set();
    Stop();
}

PYRPluginResult PYRPluginFile::Init(PYRPluginHostServices* services) {
    std::lock_guard<std::mutex> hold(stateLock_);
    // services_ is set only once Init has succeeded, so any failure below leaves Init callable
    // again.
    if (services_ != nullptr) {
        return PYR_PLUGIN_INVALID_CALL;
    }
    const char16_t* value = nullptr;
    PYRPluginResult r = services->getOption(services->options, u"filename", &value);
    if (r != PYR_PLUGIN_OK) {
        return r;
    }
    std::u16string name = value;
    if (name.compare(0, 5, u"file:") == 0) {
        std::u16string path;
        if (!kvpm::FileUrlToPath(name, path)) {
            return PYR_PLUGIN_INVALID_PARAM;
        }
        name = path;
    }
    // Seekable is reported before the worker starts, since every chunk is read by seeking to its
    // own offset.
    r = services->setSeekable(services->host, 1);
    if (r != PYR_PLUGIN_OK) {
        return r;
    }
    services_ = services;
    fileName_ = kvpm::FullPath(name);
    KorvoOS::CKorvoThread::Start(&PYRPluginFile::WorkerMain, this);
    return PYR_PLUGIN_OK;
}

void PYRPluginFile::WorkerMain(const KorvoOS::StopFlag* stop, void* user, uintptr_t) {
    static_cast<PYRPluginFile*>(user)->Worker(stop);
}

void PYRPluginFile::Worker(const KorvoOS::StopFlag* stop) {
    const uint64_t chunkSize = services_->chunkSize;
    const PYRPluginHostHandle host = services_->host;
    std::vector<uint8_t> buffer; // grown to the longest chunk read: never past the file's size
    UrlFile file;
    while (stop->load() == 0) {
        if (!file.IsOpen() && file.Open(fileName_, kvpm::kFileUrlRead, true)) {
            uint64_t size = 0;
            // A totalSize of 0 means the job knows no size yet. Storing the size here lets later
            // passes limit their reads to it.
            if (services_->totalSize == 0) {
                if (!UrlFileSize(fileName_, &size) ||
                    services_->setTotalSize(host, size) != PYR_PLUGIN_OK) {
                    break;
                }
                services_->totalSize = size;
            }
            if (services_->ready(host) != PYR_PLUGIN_OK) {
                break;
            }
        }
        if (file.IsOpen()) {
            std::lock_guard<std::mutex> state(stateLock_);
            // Checked again after taking the lock, because the destructor may have raised the flag
            // during the wait.
            if (stop->load() != 0) {
                break;
            }
            const uint64_t total = services_->totalSize;
            while (paused_.load() == 0 && stop->load() == 0) {
                uint64_t first = 0, count = 0;
                if (services_->nextRange(host, &first, &count, 1, 1) != PYR_PLUGIN_OK) {
                    break;
                }
                uint64_t i = 0;
                for (; i < count; ++i) {
                    const uint64_t offset = (first + i) * chunkSize;
                    // Example: with chunkSize 4096 and total 10000, chunk 2 reads 1808 bytes at
                    // 8192. Chunk 3 would start at 12288, which is past the end, so it and any
                    // later chunks are given back.
                    if (offset >= total) {
                        break;
                    }
                    const size_t want = static_cast<size_t>(std::min(chunkSize, total - offset));
                    if (buffer.size() < want) {
                        try {
                            buffer.resize(want);
                        } catch (const std::bad_alloc&) {
                            break;
                        }
                    }
                    if (!file.SeekTo(offset) || file.ReadSome(buffer.data(), want) != want ||
                        services_->writeChunks(host, first + i, 1, buffer.data()) !=
                            PYR_PLUGIN_OK) {
                        break;
                    }
                }
                // Chunks from first + i onward were not delivered and go back to the job.
                if (i < count) {
                    // Never deliver what was not read: give the rest back for a later pass.
                    services_->releaseRange(host, first + i, count - i);
                    break;
                }
            }
        }
        // Also runs while the file is still missing, so each open attempt is 10 ms after the last.
        wake_.Wait(kPassWaitMs);
    }
}
