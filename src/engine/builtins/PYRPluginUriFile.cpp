#include "engine/builtins/PYRPluginUriFile.h"

#include "KorvoDownloadManager.h"
#include "engine/pluginhost/PYRPluginHost.h"
#include "os/KorvoTime.h"
#include "os/TextConvert.h"

#include <algorithm>

PYRPluginUriFile::~PYRPluginUriFile() {
    Stop(true); // the flag first: a source lane 0 starts to open after the aborts below sees it
    lanes_.Abort();
    wake_.Set();
    Stop();
    lanes_.StopLanes(); // lane 0 stops them as it ends; this covers a worker that never ran
    if (!lanes_.Empty()) {
        lanes_.ReleaseFile(lanes_.First());
    }
}

int32_t PYRPluginUriFile::MapResult(int32_t r) {
    switch (r) {
    case UF_OK:
        return 0;
    case UF_GATEWAY_TIMEOUT:
        return 257;
    case UF_NO_SPACE:
        return 4;
    case UF_INVALID_PARAM:
        return 3;
    case UF_NOT_IMPLEMENTED:
        return 2;
    case UF_WOULD_BLOCK:
        return 258;
    case UF_HTTP_BAD_REQUEST:
        return 259;
    case UF_HTTP_UNAUTHORIZED:
        return 260;
    case UF_HTTP_FORBIDDEN:
        return 261;
    case UF_HTTP_NOT_FOUND:
        return 262;
    case UF_HTTP_VARIANT_NEGOTIATES:
        return 263;
    // Failures a retry cannot mend, each its own code so the job's error says which.
    case UF_TLS_VERIFY_FAILED:
        return 264;
    case UF_TLS_FAILED:
        return 265;
    case UF_INSECURE_REDIRECT:
        return 266;
    case UF_PROXY_AUTH_REQUIRED:
        return 267;
    case UF_PROXY_FAILED:
        return 268;
    default:
        return 1;
    }
}

int32_t PYRPluginUriFile::MapFailure(int32_t r, uint64_t cause) {
    const int32_t code = MapResult(r);
    if (code != 1) {
        return code; // the code names it already
    }
    if (cause >= UF_CAUSE_REFUSED && cause <= UF_CAUSE_TIMED_OUT) {
        return static_cast<int32_t>(268 + cause);
    }
    if (cause >= 100 && cause <= 599) {
        return static_cast<int32_t>(1000 + cause);
    }
    return code;
}

std::u16string PYRPluginUriFile::Option(const char16_t* name, bool* found) {
    const char16_t* value = nullptr;
    const bool ok =
        services_->getOption(services_->options, name, &value) == PYR_PLUGIN_OK && value != nullptr;
    if (found != nullptr) {
        *found = ok;
    }
    return ok ? std::u16string(value) : std::u16string();
}

bool PYRPluginUriFile::DecimalOption(const char16_t* name, size_t maxDigits, uint64_t* value) {
    const std::u16string text = Option(name);
    if (text.empty() || text.size() > maxDigits) {
        return false;
    }
    uint64_t n = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9') {
            return false;
        }
        n = n * 10 + static_cast<uint64_t>(c - u'0');
    }
    *value = n;
    return true;
}

PYRPluginResult PYRPluginUriFile::Init(PYRPluginHostServices* services) {
    std::lock_guard<std::mutex> hold(stateLock_);
    if (services_ != nullptr) {
        return PYR_PLUGIN_INVALID_CALL;
    }
    const char16_t* value = nullptr;
    const PYRPluginResult r = services->getOption(services->options, u"uri", &value);
    if (r != PYR_PLUGIN_OK) {
        return r;
    }
    services_ = services;
    source_.uri = value;
    source_.referrer = Option(u"ReferrerURL");
    source_.userAgent = Option(u"UserAgent");
    source_.cookies = Option(u"Cookies");
    source_.login = Option(u"Login");
    source_.password = Option(u"Password");
    validator_ = Option(u"validator");
    source_.proxy = Option(u"Proxy", &source_.hasProxy);
    source_.noProxy = Option(u"NoProxy", &source_.hasNoProxy);
    // "Connections": a count of 1 to 16; anything else (absent, not a number) takes the default.
    uint32_t connections = kDefaultConnections;
    uint64_t n = 0;
    if (DecimalOption(u"Connections", 2, &n) && n >= 1 && n <= kMaxConnections) {
        connections = static_cast<uint32_t>(n);
    }
    // "FirstOffset": decimal digits only (at most 19), else ignored.
    if (DecimalOption(u"FirstOffset", 19, &n)) {
        const uint64_t chunkSize = std::max<uint64_t>(1, services->chunkSize);
        firstOffset_ = n - n % chunkSize;
        hasFirstOffset_ = true;
    }
    // The readers' connection comes after the others (never lane 0).
    const bool readers = Option(u"ReaderConnection") != u"0";
    if (!lanes_.Make(services, &source_, connections, readers)) {
        services_ = nullptr;
        return PYR_PLUGIN_OUT_OF_MEMORY;
    }
    PYRPluginHost::SetWakeUp(services->host, &PYRPluginUriFile::WakeUpMain, this);
    KorvoOS::CKorvoThread::StartWithoutWaiting(&PYRPluginUriFile::WorkerMain, this);
    return PYR_PLUGIN_OK;
}

void PYRPluginUriFile::Pause() {
    lanes_.Pause();
    wake_.Set();
    lanes_.Wake();
}

void PYRPluginUriFile::Resume() {
    lanes_.Resume();
    std::lock_guard<std::mutex> hold(endLock_);
    if (ended_) {
        ended_ = false;
        Restart(); // joins the ended worker first
    }
    wake_.Set();
    lanes_.Wake();
}

void PYRPluginUriFile::WakeUpMain(void* self) {
    auto* plugin = static_cast<PYRPluginUriFile*>(self);
    plugin->wake_.Set();
    plugin->lanes_.Wake();
}

void PYRPluginUriFile::Report(int32_t code) {
    services_->reportError(services_->host, code);
}

bool PYRPluginUriFile::Connect(Fetch& fetch, const KorvoOS::StopFlag* stop) {
    Lane& lane = lanes_.First();
    IUriFile* file = nullptr;
    {
        std::lock_guard<std::mutex> hold(lane.connLock);
        if (lane.file != nullptr) {
            return true;
        }
    }
    fetch.lastDelivered = fetch.requestFirst = ~uint64_t{0};
    fetch.stale = false;
    UriFileParams params = source_.Params(validator_);
    // A download whose size is known already (a resumed one) opens with the run the job hands out
    // first (the chunk a reader waits for, else the first missing one), not with the source's
    // first bytes, which it may well hold.
    const bool opening = services_->totalSize != 0 &&
                         lanes_.ClaimOpeningRun(lane, services_->totalSize, fetch, &params);
    // A new download's first reader starts at "FirstOffset": the opening request fetches the run
    // there (the size comes from its answer, a 416 past the end included).
    const bool firstAt = services_->totalSize == 0 && hasFirstOffset_;
    if (firstAt) {
        params.firstOffset = firstOffset_;
        params.firstLength = std::max<uint64_t>(kRunBytes, services_->chunkSize);
    }
    uint64_t cause = 0;
    UFResult r = lanes_.OpenSource(lane, params, stop, &file, &cause);
    if (r != UF_OK) {
        lanes_.GiveBack(fetch);
        fetch.stale = false;
        if (stop->load() == 0) {
            Report(MapFailure(r, cause)); // not an open that Destroy aborted
        }
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(lane.connLock);
        lane.file = file;
    }
    auto fail = [&](int32_t code) {
        lanes_.GiveBack(fetch);
        fetch.stale = false;
        Report(code);
        lanes_.ReleaseFile(lane);
        return false;
    };
    uint64_t size = 0;
    r = file->GetInfo(UF_INFO_TOTAL_SIZE, &size);
    if (r != UF_OK) {
        return fail(MapResult(r));
    }
    std::u16string text;
    if (file->GetServerName(&text) == UF_OK) {
        const PYRPluginResult s =
            services_->setOption(&services_->options, u"serverName", text.c_str());
        if (s != PYR_PLUGIN_OK) {
            return fail(s);
        }
    }
    r = file->GetForwardedUri(&text);
    if (r == UF_OK) {
        const PYRPluginResult s =
            services_->setOption(&services_->options, u"forwardedURI", text.c_str());
        if (s != PYR_PLUGIN_OK) {
            return fail(s);
        }
    } else if (r != UF_NOT_IMPLEMENTED) { // a kind without redirects has nothing to tell
        return fail(MapResult(r));
    }
    uint64_t seekable = 0;
    r = file->GetInfo(UF_INFO_SEEKABLE, &seekable);
    if (r != UF_OK) {
        return fail(MapResult(r));
    }
    lanes_.SetSequential(seekable == 0);
    if (seekable != 0) {
        const PYRPluginResult s = services_->setSeekable(services_->host, 1);
        if (s != PYR_PLUGIN_OK) {
            return fail(s);
        }
    }
    std::u16string version;
    r = file->GetInfoString(UF_INFO_VALIDATOR, &version);
    if (r == UF_NOT_FOUND || r == UF_NOT_SUPPORTED) {
        version.clear(); // the server names no version: nothing to compare
    } else if (r != UF_OK) {
        return fail(MapResult(r));
    }
    if (services_->totalSize != 0) {
        if (services_->totalSize != size) {
            return fail(PYR_PLUGIN_FAIL);
        }
    } else {
        const PYRPluginResult s = services_->setTotalSize(services_->host, size);
        if (s != PYR_PLUGIN_OK) {
            return fail(s);
        }
        services_->totalSize = size;
    }
    if (!lanes_.AllocateBuffer(&fetch.buffer, size)) {
        return fail(PYR_PLUGIN_OUT_OF_MEMORY);
    }
    // Another version of the source than the one the valid chunks came from: the job drops
    // them and the download starts again from zero; a job that cannot do that fails this
    // connect instead of mixing the two versions.
    const bool changed = !validator_.empty() && !version.empty() && version != validator_;
    if (!version.empty()) {
        if (changed) {
            lanes_.StopLanes(); // none of them may write a chunk of the old version after the drop
            lanes_.GiveBack(fetch); // claimed before the drop: the job hands out chunks anew
            fetch.stale = false;
        }
        const PYRPluginResult v =
            PYRPluginHost::ReportSourceVersion(services_->host, kvpm::ToUtf8(version), changed);
        if (changed && v != PYR_PLUGIN_OK) {
            return fail(PYR_PLUGIN_FAIL);
        }
        validator_ = version;
    }
    connectedVersion_ = version;
    const PYRPluginResult s = services_->ready(services_->host);
    if (s != PYR_PLUGIN_OK) {
        return fail(s);
    }
    fetch.serverSize = size;
    if (opening && fetch.rangeLeft != 0) {
        lanes_.TakeOpeningRun(fetch, params.firstLength);
    } else if (firstAt && !lanes_.Sequential() && ClaimFirstOffsetRun(size, fetch, stop)) {
        // The run at the first reader's offset, which the opening request fetches.
    } else if (!opening && !lanes_.Sequential()) {
        // Lane 0's first run is claimed before the other lanes start, so the bytes its opening
        // request brings are bytes it keeps (the chunks at the start, unless a reader already
        // waits elsewhere). A new download opens once it knows the size, just reported: until
        // then the job hands out nothing, and its wake-up ends the wait.
        // With a run claimed, the worker requests it once the other lanes are started; without
        // one, the fetch loop asks again.
        PYRPluginResult claim = PYR_PLUGIN_OK;
        for (int waits = 0; !lanes_.ClaimOpeningRun(lane, size, fetch, &params, &claim) &&
                            claim == PYR_WOULD_BLOCK && waits < kOpenWaits && stop->load() == 0 &&
                            !lanes_.Paused();
             ++waits) {
            wake_.Wait(kOpenWaitMs);
        }
    }
    return true;
}

// Asks lane 0's source for the run its connect claimed (before the other lanes start: what its
// opening answer brought already is delivered first).
void PYRPluginUriFile::RequestClaimedRun(Lane& lane, Fetch& fetch) {
    const uint64_t offset = fetch.rangeFirst * services_->chunkSize;
    const uint64_t length =
        lanes_.RunRequestBytes(fetch.serverSize, fetch.rangeFirst, fetch.rangeLeft);
    if (length != 0 && lane.file->Seek(offset, SEEK_FROM_START) == UF_OK &&
        lane.file->RequestRange(offset, length, 0) == UF_OK) {
        lanes_.TakeOpeningRun(fetch, length);
    } else {
        lanes_.GiveBack(fetch);
    }
}

bool PYRPluginUriFile::ClaimFirstOffsetRun(uint64_t serverSize, Fetch& fetch,
                                           const KorvoOS::StopFlag* stop) {
    const uint64_t chunkSize = services_->chunkSize;
    if (firstOffset_ >= serverSize || chunkSize == 0) {
        return false;
    }
    const uint64_t first = firstOffset_ / chunkSize;
    const uint64_t runChunks = std::max<uint64_t>(1, kRunBytes / chunkSize);
    const uint64_t count =
        std::min(runChunks, (serverSize - firstOffset_ + chunkSize - 1) / chunkSize);
    // Until the job has opened (it publishes once it knows the size, just reported) it takes no
    // claim; its wake-up ends each wait.
    PYRPluginResult r = PYR_WOULD_BLOCK;
    for (int waits = 0; waits < kOpenWaits && stop->load() == 0 && !lanes_.Paused(); ++waits) {
        r = services_->claimRange(services_->host, first, count);
        if (r != PYR_WOULD_BLOCK) {
            break;
        }
        wake_.Wait(kOpenWaitMs);
    }
    if (r != PYR_PLUGIN_OK) {
        return false;
    }
    fetch.rangeFirst = first;
    fetch.rangeLeft = count;
    fetch.forReader = true; // the first reader starts there
    lanes_.MarkServing(lanes_.First(), true);
    lanes_.TakeOpeningRun(fetch, lanes_.RunRequestBytes(serverSize, first, count));
    return true;
}

void PYRPluginUriFile::WorkerMain(const KorvoOS::StopFlag* stop, void* user, uintptr_t) {
    static_cast<PYRPluginUriFile*>(user)->Worker(stop);
}

void PYRPluginUriFile::Worker(const KorvoOS::StopFlag* stop) {
    Lane& lane = lanes_.First();
    Fetch fetch;
    uint64_t pauseSeen = 0; // tick + 1 of the first sighting of the pause, 0 for none
    bool first = true;
    while (stop->load() == 0) {
        if (!first) {
            wake_.Wait(UriLanes::kIdleWaitMs);
        }
        first = false;
        std::unique_lock<std::mutex> state(stateLock_);
        if (stop->load() != 0) {
            break;
        }
        if (lanes_.Paused()) {
            const uint64_t now = uint64_t{KorvoOS::GetTickCount()} + 1;
            if (pauseSeen != 0 && (now < pauseSeen || now - pauseSeen > kPauseDropMs)) {
                lanes_.StopLanes();
                lanes_.ReleaseFile(lane);
                lanes_.GiveBack(fetch);
                fetch.lastDelivered = fetch.requestFirst = UriLanes::kNone;
                std::lock_guard<std::mutex> end(endLock_);
                ended_ = true;
                break;
            }
            if (pauseSeen == 0) {
                pauseSeen = now;
            }
            continue;
        }
        pauseSeen = 0;
        bool open = false;
        {
            std::lock_guard<std::mutex> hold(lane.connLock);
            open = lane.file != nullptr;
        }
        if (!open) {
            if (!Connect(fetch, stop)) {
                lanes_.StopLanes();
                std::lock_guard<std::mutex> end(endLock_);
                ended_ = true;
                break;
            }
            // The claimed run's request goes out first: its first chunks (those a reader of the
            // start waits for) must not wait for the other lanes to start.
            if (fetch.rangeLeft != 0 && fetch.requestFirst == UriLanes::kNone) {
                RequestClaimedRun(lane, fetch);
            }
            if (!lanes_.Sequential()) {
                // Another chance for lanes a refusal ended.
                lanes_.StartLanes(fetch.serverSize, connectedVersion_, validator_);
            }
        }
        lanes_.FetchRuns(lane, fetch, stop);
        lanes_.MarkServing(lane, fetch.rangeLeft != 0 && fetch.forReader);
    }
    lanes_.StopLanes();
    lanes_.ReleaseFile(lane);
    lanes_.GiveBack(fetch);
    lanes_.MarkServing(lane, false);
}
