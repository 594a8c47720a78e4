#include "engine/builtins/PYRPluginUriFile.h"

#include "KorvoDownloadManager.h"
#include "engine/pluginhost/PYRPluginHost.h"
#include "os/KorvoTime.h"
#include "os/TextConvert.h"
#include "urifile/UriFileFactory.h"
#include "urifile/UriFileMemory.h"

#include <algorithm>
#include <new>
#include <string_view>

PYRPluginUriFile::~PYRPluginUriFile() {
    Stop(true); // the flag first: a source lane 0 starts to open after the aborts below sees it
    for (const std::unique_ptr<Lane>& lane : lanes_) {
        std::lock_guard<std::mutex> hold(lane->connLock);
        if (lane->file != nullptr) {
            lane->file->Abort();
        }
    }
    wake_.Set();
    Stop();
    StopLanes(); // lane 0 stops them as it ends; this covers a worker that never ran
    if (!lanes_.empty()) {
        ReleaseFile();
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
    uri_ = value;
    referrer_ = Option(u"ReferrerURL");
    userAgent_ = Option(u"UserAgent");
    cookies_ = Option(u"Cookies");
    login_ = Option(u"Login");
    password_ = Option(u"Password");
    validator_ = Option(u"validator");
    proxy_ = Option(u"Proxy", &hasProxy_);
    noProxy_ = Option(u"NoProxy", &hasNoProxy_);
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
    try {
        for (uint32_t i = 0; i < connections + (readers ? 1 : 0); ++i) {
            lanes_.push_back(std::make_unique<Lane>());
            lanes_.back()->owner = this;
            lanes_.back()->index = i;
            lanes_.back()->readers = i == connections;
        }
    } catch (const std::bad_alloc&) {
        lanes_.clear();
        services_ = nullptr;
        return PYR_PLUGIN_OUT_OF_MEMORY;
    }
    PYRPluginHost::SetWakeUp(services->host, &PYRPluginUriFile::WakeUpMain, this);
    KorvoOS::CKorvoThread::StartWithoutWaiting(&PYRPluginUriFile::WorkerMain, this);
    return PYR_PLUGIN_OK;
}

void PYRPluginUriFile::Pause() {
    paused_.store(1);
    {
        std::lock_guard<std::mutex> hold(servingLock_);
        servingDone_.notify_all();
    }
    wake_.Set();
    for (const std::unique_ptr<Lane>& lane : lanes_) {
        lane->wake.Set();
    }
}

void PYRPluginUriFile::Resume() {
    paused_.store(0);
    std::lock_guard<std::mutex> hold(endLock_);
    if (ended_) {
        ended_ = false;
        Restart(); // joins the ended worker first
    }
    wake_.Set();
    for (const std::unique_ptr<Lane>& lane : lanes_) {
        lane->wake.Set();
    }
}

void PYRPluginUriFile::WakeUpMain(void* self) {
    auto* plugin = static_cast<PYRPluginUriFile*>(self);
    plugin->wake_.Set();
    for (const std::unique_ptr<Lane>& lane : plugin->lanes_) {
        lane->wake.Set();
    }
}

int32_t PYRPluginUriFile::Credentials(void* context, std::string* user, std::string* password) {
    if (context == nullptr) {
        return 6;
    }
    auto* self = static_cast<PYRPluginUriFile*>(context);
    *user = kvpm::ToUtf8(self->login_);
    *password = kvpm::ToUtf8(self->password_);
    return 0;
}

void PYRPluginUriFile::Report(int32_t code) {
    services_->reportError(services_->host, code);
}

void PYRPluginUriFile::ReleaseFile(Lane& lane) {
    std::lock_guard<std::mutex> hold(lane.connLock);
    if (lane.file != nullptr) {
        ReleaseUriFile(lane.file, false);
        lane.file = nullptr;
    }
}

// The open parameters every lane uses; the strings belong to this object.
UriFileParams PYRPluginUriFile::Params(const std::u16string& ifRange) const {
    UriFileParams params;
    params.uri = uri_.c_str();
    params.referer = referrer_.empty() ? nullptr : referrer_.c_str();
    params.userAgent = userAgent_.empty() ? nullptr : userAgent_.c_str();
    params.cookie = cookies_.empty() ? nullptr : cookies_.c_str();
    params.ifRange = ifRange.empty() ? nullptr : ifRange.c_str();
    params.proxy = hasProxy_ ? proxy_.c_str() : nullptr;
    params.noProxy = hasNoProxy_ ? noProxy_.c_str() : nullptr;
    params.connections = 1;
    params.sequentialOnly = 0;
    return params;
}

// Opens a lane's source. An HTTP source's open may wait long (a refused connect is tried again
// until the progress limit), so the object is the lane's file while it opens: Destroy and
// StopLanes, which set the stop flag before they abort the lanes' files, end that wait too.
UFResult PYRPluginUriFile::OpenSource(Lane& lane, const UriFileParams& params,
                                      const KorvoOS::StopFlag* stop, IUriFile** out,
                                      uint64_t* cause) {
    *out = nullptr;
    if (std::u16string_view(params.uri).substr(0, 5) == u"file:") {
        return CreateUriFile(params, &PYRPluginUriFile::Credentials, this, out); // opens at once
    }
    auto* memory = new (std::nothrow) UriFileMemory();
    if (memory == nullptr) {
        return UF_NO_SPACE;
    }
    {
        std::lock_guard<std::mutex> hold(lane.connLock);
        lane.file = memory;
    }
    if (stop->load() != 0) {
        memory->Abort();
    }
    const UFResult r = memory->Open(params, &PYRPluginUriFile::Credentials, this);
    if (r != UF_OK) {
        if (cause != nullptr && memory->GetInfo(UF_INFO_FAILURE_CAUSE, cause) != UF_OK) {
            *cause = 0;
        }
        ReleaseFile(lane);
        return r;
    }
    *out = memory;
    return UF_OK;
}

// One batch of chunks at most, and never more than the resource holds: a chunk larger than a
// small file is only as long as the file.
bool PYRPluginUriFile::AllocateBuffer(std::vector<uint8_t>* buffer, uint64_t size) {
    const uint64_t chunks = std::max<uint64_t>(1, kBatchBytes / services_->chunkSize);
    const uint64_t longest = std::min<uint64_t>(services_->chunkSize * chunks, size);
    if (buffer->size() < longest) {
        try {
            buffer->resize(static_cast<size_t>(longest));
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    return true;
}

bool PYRPluginUriFile::Connect(Fetch& fetch, const KorvoOS::StopFlag* stop) {
    Lane& lane = *lanes_[0];
    IUriFile* file = nullptr;
    {
        std::lock_guard<std::mutex> hold(lane.connLock);
        if (lane.file != nullptr) {
            return true;
        }
    }
    fetch.lastDelivered = fetch.requestFirst = ~uint64_t{0};
    fetch.stale = false;
    UriFileParams params = Params(validator_);
    // A download whose size is known already (a resumed one) opens with the run the job hands out
    // first (the chunk a reader waits for, else the first missing one), not with the source's
    // first bytes, which it may well hold.
    const bool opening =
        services_->totalSize != 0 && ClaimOpeningRun(lane, services_->totalSize, fetch, &params);
    // A new download's first reader starts at "FirstOffset": the opening request fetches the run
    // there (the size comes from its answer, a 416 past the end included).
    const bool firstAt = services_->totalSize == 0 && hasFirstOffset_;
    if (firstAt) {
        params.firstOffset = firstOffset_;
        params.firstLength = std::max<uint64_t>(kRunBytes, services_->chunkSize);
    }
    uint64_t cause = 0;
    UFResult r = OpenSource(lane, params, stop, &file, &cause);
    if (r != UF_OK) {
        GiveBack(fetch);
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
        GiveBack(fetch);
        fetch.stale = false;
        Report(code);
        ReleaseFile();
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
    sequential_ = seekable == 0;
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
    if (!AllocateBuffer(&fetch.buffer, size)) {
        return fail(PYR_PLUGIN_OUT_OF_MEMORY);
    }
    // Another version of the source than the one the valid chunks came from: the job drops
    // them and the download starts again from zero; a job that cannot do that fails this
    // connect instead of mixing the two versions.
    const bool changed = !validator_.empty() && !version.empty() && version != validator_;
    if (!version.empty()) {
        if (changed) {
            StopLanes();     // none of them may write a chunk of the old version after the drop
            GiveBack(fetch); // claimed before the drop: the job hands out chunks anew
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
        TakeOpeningRun(fetch, params.firstLength);
    } else if (firstAt && !sequential_ && ClaimFirstOffsetRun(size, fetch, stop)) {
        // The run at the first reader's offset, which the opening request fetches.
    } else if (!opening && !sequential_) {
        // Lane 0's first run is claimed before the other lanes start, so the bytes its opening
        // request brings are bytes it keeps (the chunks at the start, unless a reader already
        // waits elsewhere). A new download opens once it knows the size, just reported: until
        // then the job hands out nothing, and its wake-up ends the wait.
        // With a run claimed, the worker requests it once the other lanes are started; without
        // one, the fetch loop asks again.
        PYRPluginResult claim = PYR_PLUGIN_OK;
        for (int waits = 0;
             !ClaimOpeningRun(lane, size, fetch, &params, &claim) && claim == PYR_WOULD_BLOCK &&
             waits < kOpenWaits && stop->load() == 0 && paused_.load() == 0;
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
    const uint64_t length = RunRequestBytes(fetch.serverSize, fetch.rangeFirst, fetch.rangeLeft);
    if (length != 0 && lane.file->Seek(offset, SEEK_FROM_START) == UF_OK &&
        lane.file->RequestRange(offset, length, 0) == UF_OK) {
        TakeOpeningRun(fetch, length);
    } else {
        GiveBack(fetch);
    }
}

PYRPluginResult PYRPluginUriFile::ClaimRun(const Lane& lane, uint64_t* first, uint64_t* count,
                                           uint64_t wanted) {
    return lane.readers ? PYRPluginHost::NextWantedRange(services_->host, first, count, wanted)
                        : services_->nextRange(services_->host, first, count, wanted, 1);
}

bool PYRPluginUriFile::ClaimOpeningRun(Lane& lane, uint64_t serverSize, Fetch& fetch,
                                       UriFileParams* params, PYRPluginResult* result) {
    const uint64_t chunkSize = services_->chunkSize;
    const uint64_t runChunks = std::max<uint64_t>(1, kRunBytes / chunkSize);
    uint64_t first = 0, count = 0;
    const PYRPluginResult r = ClaimRun(lane, &first, &count, runChunks);
    if (result != nullptr) {
        *result = r;
    }
    if (r != PYR_PLUGIN_OK || count == 0) {
        return false;
    }
    const uint64_t length = RunRequestBytes(serverSize, first, count);
    if (length == 0) {
        services_->releaseRange(services_->host, first, count);
        return false;
    }
    params->firstOffset = first * chunkSize;
    params->firstLength = length;
    fetch.rangeFirst = first;
    fetch.rangeLeft = count;
    fetch.forReader = RunForReader(lane, first);
    MarkServing(lane, fetch.forReader); // from the claim on: the connect is part of the wait
    return true;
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
    for (int waits = 0; waits < kOpenWaits && stop->load() == 0 && paused_.load() == 0; ++waits) {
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
    MarkServing(*lanes_[0], true);
    TakeOpeningRun(fetch, RunRequestBytes(serverSize, first, count));
    return true;
}

bool PYRPluginUriFile::RunForReader(const Lane& lane, uint64_t first) const {
    return lane.readers || PYRPluginHost::ChunkWanted(services_->host, first);
}

void PYRPluginUriFile::MarkServing(Lane& lane, bool on) {
    if (lane.serving != on) {
        std::lock_guard<std::mutex> hold(servingLock_);
        lane.serving = on;
        const uint32_t serving = on ? servingLanes_.load() + 1 : servingLanes_.load() - 1;
        servingLanes_.store(serving);
        if (on) {
            ++servingRuns_;
        } else if (serving == 0) {
            servingDone_.notify_all();
        }
    }
}

void PYRPluginUriFile::HoldBack(Lane& lane, const KorvoOS::StopFlag* stop) {
    if (lane.serving || servingLanes_.load() == 0) {
        return;
    }
    std::unique_lock<std::mutex> hold(servingLock_);
    if (servingLanes_.load() == 0 || lane.heldFor == servingRuns_) {
        return; // nobody serves a reader, or this lane has waited its turn for the latest run
    }
    lane.heldFor = servingRuns_;
    servingDone_.wait_for(hold, std::chrono::milliseconds(kHoldBackMs), [&] {
        return servingLanes_.load() == 0 || stop->load() != 0 || paused_.load() != 0;
    });
}

void PYRPluginUriFile::TakeOpeningRun(Fetch& fetch, uint64_t length) const {
    fetch.requestFirst = fetch.rangeFirst;
    fetch.requestEnd = RequestEnd(fetch.rangeFirst, length);
    fetch.lastDelivered = ~uint64_t{0}; // the run's first chunk goes alone
}

uint64_t PYRPluginUriFile::RunRequestBytes(uint64_t serverSize, uint64_t first,
                                           uint64_t count) const {
    const uint64_t chunkSize = services_->chunkSize;
    const uint64_t offset = first * chunkSize;
    return offset < serverSize
               ? std::min({serverSize - offset, count * chunkSize, kMaxRequestBytes})
               : 0;
}

uint64_t PYRPluginUriFile::RequestEnd(uint64_t first, uint64_t length) const {
    const uint64_t chunkSize = services_->chunkSize;
    return first + (length + chunkSize - 1) / chunkSize;
}
