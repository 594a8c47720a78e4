// The connections of the built-in "UriFile" plug-in: making them, the other lanes' threads, opening
// a lane's source, and the fetch loop every lane runs (claim a run, request it, read and write its
// chunks) with the hold-back for runs that serve a waiting reader.
#include "engine/builtins/UriLanes.h"

#include "engine/pluginhost/PYRPluginHost.h"
#include "os/KorvoTime.h"
#include "urifile/UriFileFactory.h"
#include "urifile/UriFileMemory.h"

#include <algorithm>
#include <new>
#include <string_view>

bool UriLanes::Make(PYRPluginHostServices* services, const UriSource* source, uint32_t connections,
                    bool readers) {
    try {
        for (uint32_t i = 0; i < connections + (readers ? 1 : 0); ++i) {
            lanes_.push_back(std::make_unique<Lane>());
            lanes_.back()->owner = this;
            lanes_.back()->index = i;
            lanes_.back()->readers = i == connections;
        }
    } catch (const std::bad_alloc&) {
        lanes_.clear();
        return false;
    }
    services_ = services;
    source_ = source;
    return true;
}

void UriLanes::Pause() {
    paused_.store(1);
    std::lock_guard<std::mutex> hold(servingLock_);
    servingDone_.notify_all();
}

void UriLanes::Wake() {
    for (const std::unique_ptr<Lane>& lane : lanes_) {
        lane->wake.Set();
    }
}

void UriLanes::Abort() {
    for (const std::unique_ptr<Lane>& lane : lanes_) {
        std::lock_guard<std::mutex> hold(lane->connLock);
        if (lane->file != nullptr) {
            lane->file->Abort();
        }
    }
}

void UriLanes::LaneMain(const KorvoOS::StopFlag* stop, void* user, uintptr_t) {
    Lane* lane = static_cast<Lane*>(user);
    lane->owner->LaneWorker(*lane, stop);
}

void UriLanes::ReleaseFile(Lane& lane) {
    std::lock_guard<std::mutex> hold(lane.connLock);
    if (lane.file != nullptr) {
        ReleaseUriFile(lane.file, false);
        lane.file = nullptr;
    }
}

// Opens a lane's source. An HTTP source's open may wait long (a refused connect is tried again
// until the progress limit), so the object is the lane's file while it opens: the plug-in's
// destroy (Abort) and StopLanes, which set the stop flag before they abort the lanes' files, end
// that wait too.
UFResult UriLanes::OpenSource(Lane& lane, const UriFileParams& params,
                              const KorvoOS::StopFlag* stop, IUriFile** out, uint64_t* cause) {
    *out = nullptr;
    void* context = const_cast<UriSource*>(source_); // Credentials only reads it
    if (std::u16string_view(params.uri).substr(0, 5) == u"file:") {
        return CreateUriFile(params, &UriSource::Credentials, context, out); // opens at once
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
    const UFResult r = memory->Open(params, &UriSource::Credentials, context);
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
bool UriLanes::AllocateBuffer(std::vector<uint8_t>* buffer, uint64_t size) {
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

PYRPluginResult UriLanes::ClaimRun(const Lane& lane, uint64_t* first, uint64_t* count,
                                   uint64_t wanted) {
    const PYRPluginResult r =
        lane.readers ? PYRPluginHost::NextWantedRange(services_->host, first, count, wanted)
                     : services_->nextRange(services_->host, first, count, wanted, 1);
    if (r == PYR_PLUGIN_OK) {
        CutToWindow(*first, count);
    }
    return r;
}

void UriLanes::CutToWindow(uint64_t first, uint64_t* count) {
    const uint64_t chunkSize = services_->chunkSize;
    const uint64_t runChunks = std::max<uint64_t>(1, kWindowRunBytes / chunkSize);
    const uint64_t windowChunks = std::max<uint64_t>(1, kWindowBytes / chunkSize);
    if (*count <= runChunks ||
        !PYRPluginHost::ChunkInReaderWindow(services_->host, first, windowChunks)) {
        return;
    }
    services_->releaseRange(services_->host, first + runChunks, *count - runChunks);
    *count = runChunks;
}

bool UriLanes::MoveToReader(Lane& lane, const Fetch& f) {
    // Lane 0 keeps its connection (its worker also reports the source's size and version), and
    // the readers' connection serves the readers already; a run for a reader is never left.
    if (lane.index == 0 || lane.readers || f.forReader) {
        return false;
    }
    // The cheap look first: it runs once per batch on every lane; the want word takes the job's
    // lock.
    const uint64_t chunkSize = services_->chunkSize;
    if ((f.rangeLeft + f.nextLeft) * chunkSize <= kMoveLeastBytes) {
        return false;
    }
    const uint32_t seen = PYRPluginHost::WantSeen(services_->host);
    if (seen == lane.wantsLooked) {
        return false; // no reader posted a want since the last look
    }
    lane.wantsLooked = seen;
    return PYRPluginHost::ReaderWindowFarOpen(services_->host, f.rangeFirst,
                                              std::max<uint64_t>(1, kJumpBytes / chunkSize),
                                              std::max<uint64_t>(1, kWindowBytes / chunkSize));
}

bool UriLanes::ClaimOpeningRun(Lane& lane, uint64_t serverSize, Fetch& fetch, UriFileParams* params,
                               PYRPluginResult* result) {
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

bool UriLanes::RunForReader(const Lane& lane, uint64_t first) const {
    return lane.readers || PYRPluginHost::ChunkWanted(services_->host, first);
}

void UriLanes::MarkServing(Lane& lane, bool on) {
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

void UriLanes::HoldBack(Lane& lane, const KorvoOS::StopFlag* stop) {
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

void UriLanes::TakeOpeningRun(Fetch& fetch, uint64_t length) const {
    fetch.requestFirst = fetch.rangeFirst;
    fetch.requestEnd = RequestEnd(fetch.rangeFirst, length);
    fetch.lastDelivered = ~uint64_t{0}; // the run's first chunk goes alone
}

uint64_t UriLanes::RunRequestBytes(uint64_t serverSize, uint64_t first, uint64_t count) const {
    const uint64_t chunkSize = services_->chunkSize;
    const uint64_t offset = first * chunkSize;
    return offset < serverSize
               ? std::min({serverSize - offset, count * chunkSize, kMaxRequestBytes})
               : 0;
}

uint64_t UriLanes::RequestEnd(uint64_t first, uint64_t length) const {
    const uint64_t chunkSize = services_->chunkSize;
    return first + (length + chunkSize - 1) / chunkSize;
}

void UriLanes::GiveBack(Fetch& fetch) {
    if (fetch.rangeLeft != 0) {
        services_->releaseRange(services_->host, fetch.rangeFirst, fetch.rangeLeft);
        fetch.stale = true;
    }
    if (fetch.nextLeft != 0) {
        services_->releaseRange(services_->host, fetch.nextFirst, fetch.nextLeft);
        fetch.stale = true;
    }
    fetch.rangeLeft = fetch.nextLeft = 0;
}

void UriLanes::ClaimAhead(Lane& lane, Fetch& f) {
    const uint64_t chunkSize = services_->chunkSize;
    const uint64_t runChunks = std::max<uint64_t>(1, kRunBytes / chunkSize);
    uint64_t first = 0, count = 0;
    if (ClaimRun(lane, &first, &count, runChunks) != PYR_PLUGIN_OK || count == 0) {
        return;
    }
    const uint64_t offset = first * chunkSize;
    const uint64_t length = RunRequestBytes(f.serverSize, first, count);
    // Only a run after the open request: the transfer recycles the blocks behind its read
    // position, so the bytes of a run before it would be dropped on arrival and fetched again.
    // Another lane takes such a run (the job hands it out again).
    if (length == 0 || first < f.requestEnd || f.requestFirst == kNone ||
        lane.file->RequestRange(offset, length, 0) != UF_OK) {
        services_->releaseRange(services_->host, first, count);
        return;
    }
    f.nextFirst = first;
    f.nextLeft = count;
    f.nextRequestEnd = RequestEnd(first, length);
}

// Whether the connection has received all but the last kAheadBytes of the open request: then the
// next run must be on the wire, or the connection idles a round trip once the rest is in. What the
// connection has received runs ahead of what the lane has written (the transfer holds up to its
// blocks' reach), so the lane's own position would ask too late.
bool UriLanes::AlmostReceived(Lane& lane, const Fetch& f) const {
    const uint64_t chunkSize = services_->chunkSize;
    if (f.rangeLeft * chunkSize <= kAheadBytes) {
        return true;
    }
    if (f.requestFirst == kNone) {
        return false;
    }
    const uint64_t end = std::min(f.requestEnd * chunkSize, f.serverSize);
    uint64_t at = f.rangeFirst * chunkSize;
    if (at >= end) {
        return true;
    }
    uint64_t length = end - at;
    return lane.file->FindMissingRange(&at, &length) == UF_OK &&
           end - std::min(at, end) <= kAheadBytes;
}

void UriLanes::StartLanes(uint64_t serverSize, const std::u16string& version,
                          const std::u16string& ifRange) {
    for (size_t i = 1; i < lanes_.size(); ++i) {
        Lane& lane = *lanes_[i];
        if (lane.thread.IsRunning()) {
            continue;
        }
        lane.serverSize = serverSize;
        lane.version = version;
        lane.ifRange = ifRange;
        lane.thread.StartWithoutWaiting(&UriLanes::LaneMain, &lane);
    }
}

void UriLanes::StopLanes() {
    for (size_t i = 1; i < lanes_.size(); ++i) {
        Lane& lane = *lanes_[i];
        lane.thread.Stop(true); // the flag first: a source opened after the abort below sees it
        {
            std::lock_guard<std::mutex> hold(lane.connLock);
            if (lane.file != nullptr) {
                lane.file->Abort();
            }
        }
        lane.wake.Set();
        if (lane.readers) {
            PYRPluginHost::WakeWantWaiters(services_->host); // it sleeps on the want word
        }
        {
            std::lock_guard<std::mutex> hold(servingLock_);
            servingDone_.notify_all(); // it may hold back for a serving lane
        }
        lane.thread.Stop();
    }
}

// Opens another connection to the source lane 0 reads: the same size, ranges and version, or the
// lane ends. One attempt: a server that refuses more connections is not asked again and again.
// The connection opens with the run the lane claims first, so its first request already fetches
// chunks the job wants (a reader's far chunk among them) instead of the source's first bytes.
bool UriLanes::ConnectLane(Lane& lane, Fetch& fetch, const KorvoOS::StopFlag* stop) {
    UriFileParams params = source_->Params(lane.ifRange);
    params.oneAttempt = 1;
    PYRPluginResult claim = PYR_PLUGIN_OK;
    if (!ClaimOpeningRun(lane, lane.serverSize, fetch, &params, &claim)) {
        // Nothing to fetch now: no connection either. A job that keeps no readers' wants never
        // has anything for the readers' connection, which then ends.
        return !(lane.readers && claim == PYR_PLUGIN_NOTIMPL);
    }
    IUriFile* file = nullptr;
    if (OpenSource(lane, params, stop, &file) != UF_OK) {
        GiveBack(fetch);
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(lane.connLock);
        lane.file = file;
    }
    uint64_t size = 0, seekable = 0;
    std::u16string version;
    const UFResult v = file->GetInfoString(UF_INFO_VALIDATOR, &version);
    const bool sameVersion = v == UF_OK                                   ? version == lane.version
                             : v == UF_NOT_FOUND || v == UF_NOT_SUPPORTED ? lane.version.empty()
                                                                          : false;
    if (!sameVersion || file->GetInfo(UF_INFO_TOTAL_SIZE, &size) != UF_OK ||
        size != lane.serverSize || file->GetInfo(UF_INFO_SEEKABLE, &seekable) != UF_OK ||
        seekable == 0 || !AllocateBuffer(&fetch.buffer, size)) {
        GiveBack(fetch);
        ReleaseFile(lane);
        return false;
    }
    fetch.serverSize = size;
    fetch.stale = false; // a new source: nothing of the old one's requests arrives
    TakeOpeningRun(fetch, params.firstLength);
    return true;
}

bool UriLanes::ReadChunks(Lane& lane, const KorvoOS::StopFlag* stop, uint64_t first, uint64_t count,
                          uint64_t serverSize, uint8_t* buffer) {
    const uint64_t offset = first * services_->chunkSize;
    if (offset >= serverSize) {
        return false;
    }
    const uint64_t length = std::min<uint64_t>(count * services_->chunkSize, serverSize - offset);
    uint64_t done = 0;
    while (done < length) {
        if (stop->load() != 0) {
            return false;
        }
        // A blocking read waits on the transfer itself and ends early on Abort, so no polling
        // sleep is needed between pieces.
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length - done, UINT32_MAX));
        const UFResult r = lane.file->ReadAt(offset + done, buffer + done, &n, true);
        if (r != UF_OK || n == 0) {
            return false;
        }
        done += n;
    }
    return true;
}

bool UriLanes::FetchRuns(Lane& lane, Fetch& f, const KorvoOS::StopFlag* stop) {
    const uint64_t chunkSize = services_->chunkSize;
    const PYRPluginHostHandle host = services_->host;
    const uint64_t runChunks = std::max<uint64_t>(1, kRunBytes / chunkSize);
    const uint64_t batchChunks = std::max<uint64_t>(1, kBatchBytes / chunkSize);
    const bool sequential = lane.index == 0 && sequential_;
    while (paused_.load() == 0 && stop->load() == 0) {
        MarkServing(lane, f.rangeLeft != 0 && f.forReader);
        HoldBack(lane, stop);
        if (f.rangeLeft != 0 && !sequential && MoveToReader(lane, f)) {
            // The chunks not received go back for the others; the connection closes with its
            // requests, and the lane's next connect claims from the reader's window.
            GiveBack(f);
            f.lastDelivered = f.requestFirst = kNone;
            f.stale = false;
            ReleaseFile(lane);
            lane.wake.Set();
            return true;
        }
        if (f.rangeLeft != 0) {
            if (!sequential && f.nextLeft == 0 && !f.stale && AlmostReceived(lane, f)) {
                ClaimAhead(lane, f);
            }
            // The next chunk, and with it (up to kBatchBytes) the chunks after it that have
            // arrived already: fewer wake-ups per byte, and no chunk that is there waits for one
            // that is not. The first chunk of a run goes alone (a reader may wait for it).
            uint64_t batch = 1;
            if (f.lastDelivered != kNone && f.rangeFirst == f.lastDelivered + 1 &&
                f.rangeLeft > 1 && batchChunks > 1) {
                uint64_t at = (f.rangeFirst + 1) * chunkSize;
                uint64_t length = (std::min(f.rangeLeft, batchChunks) - 1) * chunkSize;
                const uint64_t from = at;
                if (lane.file->FindMissingRange(&at, &length) == UF_OK && at > from) {
                    batch += (at - from) / chunkSize;
                }
            }
            if (!ReadChunks(lane, stop, f.rangeFirst, batch, f.serverSize, f.buffer.data())) {
                GiveBack(f);
                f.lastDelivered = f.requestFirst = kNone;
                f.stale = false;
                ReleaseFile(lane);
                return false;
            }
            // The job writes the bytes before it sets the chunk's bit.
            if (services_->writeChunks(host, f.rangeFirst, batch, f.buffer.data()) !=
                PYR_PLUGIN_OK) {
                GiveBack(f);
                return true;
            }
            f.lastDelivered = f.rangeFirst + batch - 1;
            f.rangeFirst += batch;
            f.rangeLeft -= batch;
            continue;
        }
        if (f.nextLeft != 0) {
            // The run requested ahead: its request follows the one just read on the connection.
            f.rangeFirst = f.nextFirst;
            f.rangeLeft = f.nextLeft;
            f.forReader = RunForReader(lane, f.nextFirst);
            f.nextLeft = 0;
            f.requestFirst = f.nextFirst;
            f.requestEnd = f.nextRequestEnd;
            f.lastDelivered = f.nextFirst - 1;
            continue;
        }
        // A run from the chunk a reader waits for, else from the job's cursor; other lanes never
        // get the same chunks (the job marks them requested until written or given back).
        uint64_t first = 0, count = 0;
        if (ClaimRun(lane, &first, &count, runChunks) != PYR_PLUGIN_OK || count == 0) {
            return true;
        }
        if (f.requestFirst != kNone && f.requestFirst > first) {
            f.requestFirst = kNone;
        }
        const bool continues = f.lastDelivered != kNone && first == f.lastDelivered + 1 &&
                               f.requestFirst != kNone && first < f.requestEnd;
        if (!continues) {
            const uint64_t offset = first * chunkSize;
            // Exactly the claimed run: every byte asked for is a byte this lane keeps.
            const uint64_t length = RunRequestBytes(f.serverSize, first, count);
            UFResult r = UF_FAIL;
            if (sequential && length != 0) {
                // One answer carries the whole source in order: skip forward to the chunk; a
                // chunk the stream has already passed needs a new answer from the start.
                uint64_t position = 0;
                r = lane.file->Tell(&position);
                if (r == UF_OK && offset < position) {
                    r = UF_FAIL;
                    ReleaseFile(lane);
                } else if (r == UF_OK && offset > position) {
                    r = lane.file->Seek(offset, SEEK_FROM_START);
                }
            } else if (length != 0) {
                r = UF_OK;
                // Chunks requested but given back (a failed write) would still arrive: drop them
                // before asking for another range.
                if (f.stale) {
                    r = lane.file->CancelRequests();
                    f.stale = false;
                }
                if (r == UF_OK) {
                    r = lane.file->Seek(offset, SEEK_FROM_START);
                }
                if (r == UF_OK) {
                    r = lane.file->RequestRange(offset, length, 0);
                }
            }
            if (r != UF_OK) {
                // Back to the idle wait, so a request that keeps failing costs one attempt per
                // pass instead of a spinning thread.
                services_->releaseRange(host, first, count);
                f.lastDelivered = f.requestFirst = kNone;
                return true;
            }
            f.requestFirst = first;
            f.requestEnd = RequestEnd(first, length);
        }
        f.rangeFirst = first;
        f.rangeLeft = count;
        f.forReader = RunForReader(lane, first);
    }
    return true;
}

// Lanes wait for the job's wake-up (or look again after kIdleWaitMs); the readers' connection
// sleeps on the readers' want word, `seen` being its value before the pass that found nothing.
void UriLanes::LaneIdleWait(Lane& lane, uint32_t seen) {
    if (lane.readers) {
        PYRPluginHost::WaitForWant(services_->host, seen, kWantWaitMs);
    } else {
        lane.wake.Wait(kIdleWaitMs);
    }
}

void UriLanes::LaneWorker(Lane& lane, const KorvoOS::StopFlag* stop) {
    Fetch fetch;
    bool first = true;
    uint32_t seen = 0;
    uint32_t idleSince = 0; // the readers' connection: tick + 1 since it has had nothing to do
    while (stop->load() == 0) {
        if (!first) {
            LaneIdleWait(lane, seen);
        }
        first = false;
        if (lane.readers) {
            seen = PYRPluginHost::WantSeen(services_->host);
        }
        if (stop->load() != 0 || paused_.load() != 0) {
            continue; // a long pause ends the lanes through lane 0
        }
        bool open = false;
        {
            std::lock_guard<std::mutex> hold(lane.connLock);
            open = lane.file != nullptr;
        }
        if (!open) {
            if (!ConnectLane(lane, fetch, stop)) {
                break; // refused, or another source: the download goes on with fewer connections
            }
            std::lock_guard<std::mutex> hold(lane.connLock);
            if (lane.file == nullptr) {
                continue; // the job had nothing to hand out: no connection yet
            }
            idleSince = 0;
        }
        const uint64_t before = fetch.lastDelivered;
        FetchRuns(lane, fetch, stop);
        MarkServing(lane, fetch.rangeLeft != 0 && fetch.forReader);
        if (lane.readers && fetch.rangeLeft == 0 && fetch.nextLeft == 0) {
            // Idle: the connection stays for the next want a while, then closes.
            const uint32_t now = KorvoOS::GetTickCount() + 1;
            if (fetch.lastDelivered != before || idleSince == 0) {
                idleSince = now;
            } else if (now - idleSince > kReaderIdleMs) {
                ReleaseFile(lane);
                fetch.lastDelivered = fetch.requestFirst = kNone;
                fetch.stale = false;
                idleSince = 0;
            }
        }
    }
    ReleaseFile(lane);
    GiveBack(fetch);
    MarkServing(lane, false);
}
