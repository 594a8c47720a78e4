/*
 * Runs a background thread that drives one transfer stream: it connects, asking the owner once for
 * credentials on a 401, and then copies the ranges the owner asks for out of the stream and hands
 * them back as handler events. RequestRange puts ranges into wanted_, merged and split to at most
 * kMergeLimit bytes; ActivateWanted moves up to kMaxActive of them into active_ and requests them
 * from the stream in kStreamPiece pieces; CopyPass copies the ready prefix of each active range,
 * lowest first. listsLock_ guards the lists and the size, streamLock_ serialises stream calls, and
 * pointerLock_ lets Stop abort the stream.
 */
#include "urifile/UriFileFetcher.h"

#include "http/TransferStream.h"
#include "os/KorvoTime.h"
#include "urifile/UriCredentials.h"

#include <algorithm>
#include <cstring>
#include <new>

using kvhttp::TransferStream;

namespace {

// An unsigned sum that wraps is smaller than `a`, so it is clamped: UINT64_MAX - 1 plus 5 gives
// UINT64_MAX.
uint64_t AddClamped(uint64_t a, uint64_t b) {
    return a + b < a ? UINT64_MAX : a + b;
}

} // namespace

UriFileFetcher::UriFileFetcher(EventHandler handler, void* owner)
    : handler_(handler), owner_(owner),
      region_(new (std::nothrow) unsigned char[kRegionBytes]) {}

UriFileFetcher::~UriFileFetcher() {
    // Stop ends the thread and closes the stream before any member is destroyed.
    Stop();
}

bool UriFileFetcher::CreateStream() {
    kvhttp::TransferOptions o;
    o.readAhead = 0;
    o.requestSlots = 256;
    o.connections = options_.connections;
    o.sequential = options_.sequential ? 1 : 0;
    o.blockCount = 128;
    o.blockSize = 32768;
    o.referer = options_.referer;
    o.userAgent = options_.userAgent;
    o.cookie = options_.cookie;
    o.ifRange = options_.ifRange;
    // Both the stream and the copy buffer come from this one region; each new stream starts from
    // an empty pool, and CloseStream detaches the pool again.
    pool_.Reset(region_.get(), kRegionBytes);
    TransferStream* s = TransferStream::Create(url_, &pool_, &o);
    // The copy buffer is taken after the stream; when the pool cannot supply it, the stream is
    // closed, so the fetcher ends up with both or neither.
    copyBuffer_ = s ? static_cast<uint8_t*>(pool_.Allocate(kCopyBytes)) : nullptr;
    if (s && !copyBuffer_) {
        TransferStream::Close(s);
        s = nullptr;
    }
    // Published under pointerLock_. Because Stop sets stopping_ before it takes this lock, either
    // Stop sees the new stream and aborts it, or this code sees stopping_ and aborts it.
    std::lock_guard<std::mutex> hold(pointerLock_);
    stream_ = s;
    if (s && stopping_)
        s->Abort();
    return s != nullptr;
}

void UriFileFetcher::CloseStream() {
    std::lock_guard<std::mutex> hold(pointerLock_);
    TransferStream::Close(stream_);
    stream_ = nullptr;
    copyBuffer_ = nullptr;
    pool_.Reset(nullptr, 0);
}

UFResult UriFileFetcher::Start(const Options& options) {
    // Called before stateLock_ is taken, because Stop takes that same lock itself.
    Stop();
    std::lock_guard<std::mutex> hold(stateLock_);
    if (!region_)
        return UF_NO_SPACE;
    // url_ is a fixed array; the length must leave room for the terminating NUL.
    if (!options.url || std::strlen(options.url) >= sizeof(url_))
        return UF_FAIL;
    // The strings are copied into members, so the pointers in options_ stay valid after the
    // caller's strings go; a null option stays null rather than becoming empty.
    try {
        std::memcpy(url_, options.url, std::strlen(options.url) + 1);
        referer_ = options.referer ? options.referer : "";
        userAgent_ = options.userAgent ? options.userAgent : "";
        cookie_ = options.cookie ? options.cookie : "";
        ifRange_ = options.ifRange ? options.ifRange : "";
        wanted_.reserve(64);
        active_.reserve(kMaxActive);
    } catch (const std::bad_alloc&) {
        return UF_NO_SPACE;
    }
    options_ = options;
    options_.url = url_;
    options_.referer = options.referer ? referer_.c_str() : nullptr;
    options_.userAgent = options.userAgent ? userAgent_.c_str() : nullptr;
    options_.cookie = options.cookie ? cookie_.c_str() : nullptr;
    options_.ifRange = options.ifRange ? ifRange_.c_str() : nullptr;
    // Zero connections means 2.
    if (options_.connections == 0)
        options_.connections = 2;
    stopping_ = false;
    error_ = UF_OK;
    paused_ = false;
    {
        std::lock_guard<std::mutex> lists(listsLock_);
        wanted_.clear();
        active_.clear();
        totalSize_ = 0;
        sizeKnown_ = false;
    }
    if (!CreateStream())
        return UF_FAIL;
    // Set before the thread starts, because Running() requires kRunning.
    state_ = kRunning;
    wake_.Reset();
    thread_.Start(&UriFileFetcher::ThreadMain, this);
    return UF_OK;
}

void UriFileFetcher::Stop() {
    std::lock_guard<std::mutex> hold(stateLock_);
    // Set first, so Running() turns false and a stream created during a credentials retry is
    // aborted at once.
    stopping_ = true;
    {
        std::lock_guard<std::mutex> pointer(pointerLock_);
        if (stream_)
            stream_->Abort();
    }
    // Ends an idle wait, so the thread sees the stop without waiting out kIdleWaitMs.
    wake_.Set();
    thread_.Stop();
    CloseStream();
    std::lock_guard<std::mutex> lists(listsLock_);
    wanted_.clear();
    active_.clear();
    state_ = kStopped;
}

void UriFileFetcher::ThreadMain(const KorvoOS::StopFlag* stop, void* user, uintptr_t) {
    static_cast<UriFileFetcher*>(user)->Run(stop);
}

void UriFileFetcher::Fail(UFResult code) {
    UFResult none = UF_OK;
    // Only the first error is kept; a UF_OK code is recorded as UF_FAIL, so a failure never reads
    // as success.
    error_.compare_exchange_strong(none, code != UF_OK ? code : UF_FAIL);
    int32_t running = kRunning;
    // Only a running fetcher or one waiting for credentials becomes failed; a stopped one stays
    // stopped.
    if (!state_.compare_exchange_strong(running, kFailed)) {
        int32_t credentials = kNeedsCredentials;
        state_.compare_exchange_strong(credentials, kFailed);
    }
}

bool UriFileFetcher::Running(const KorvoOS::StopFlag* stop) const {
    return !*stop && !stopping_ && state_ == kRunning;
}

UFResult UriFileFetcher::Connect(const KorvoOS::StopFlag* stop) {
    bool credentialsSupplied = false;
    for (;;) {
        UFResult connected;
        {
            std::lock_guard<std::mutex> hold(streamLock_);
            connected = stream_ ? stream_->Connect() : UF_FAIL;
        }
        if (connected == UF_OK)
            return UF_OK;
        // A second 401 after credentials were supplied, any other error, or a stop ends the loop
        // with that result.
        if (connected != UF_HTTP_UNAUTHORIZED || credentialsSupplied || *stop || stopping_)
            return connected;
        // While the owner is asked, RequestRange refuses requests, because the state is no longer
        // kRunning.
        state_ = kNeedsCredentials;
        std::string user, password;
        CredentialsEvent ask{&user, &password};
        UFResult answer;
        // Exceptions from the handler become UF_FAIL instead of leaving the thread.
        try {
            answer = handler_(owner_, kEventCredentials, &ask);
        } catch (...) {
            answer = UF_FAIL;
        }
        if (answer != UF_OK)
            return UF_FAIL;
        // The credentials are written into url_ itself, so the stream created below uses the new
        // URL.
        UFResult added = AddCredentialsToUrl(url_, sizeof(url_), user, password);
        if (added != UF_OK)
            return added;
        credentialsSupplied = true;
        // Held across the close and the re-creation, so no other stream call runs in between.
        std::lock_guard<std::mutex> hold(streamLock_);
        CloseStream();
        if (!CreateStream())
            return UF_FAIL;
        state_ = kRunning;
    }
}

// Records a size the stream learnt since the last look; true when it is new.
bool UriFileFetcher::NoteSize() {
    bool known;
    uint64_t total;
    {
        std::lock_guard<std::mutex> hold(streamLock_);
        known = stream_ && stream_->SizeKnown();
        if (!known)
            return false;
        bool k = false;
        if (stream_->Size(&total, &k, false) != UF_OK || !k)
            return false;
    }
    std::lock_guard<std::mutex> lists(listsLock_);
    // The size is reported once; later calls return false even when the stream still knows it.
    if (sizeKnown_)
        return false;
    sizeKnown_ = true;
    totalSize_ = total;
    // A range that lies wholly past the size ends with its end below its start; CopyPass removes
    // such active ranges.
    auto clip = [total](std::vector<Range>& list) {
        for (Range& r : list)
            r.end = std::min(r.end, total);
    };
    clip(active_);
    clip(wanted_);
    return true;
}

void UriFileFetcher::AddWanted(Range n) {
    // Repeated until nothing merges, because a grown range can reach a range it did not touch
    // before. If n bridges two ranges, the first pass absorbs one and the rescan absorbs the
    // other. A merge that would exceed kMergeLimit is refused, and n stays separate. listsLock_
    // must be held.
    for (bool merged = true; merged;) {
        merged = false;
        for (size_t i = 0; i < wanted_.size(); ++i) {
            const Range& w = wanted_[i];
            // Ranges within kMergeGap of each other count as touching; the clamped sums cannot
            // wrap near the top of the offset space.
            if (n.start <= AddClamped(w.end, kMergeGap) && w.start <= AddClamped(n.end, kMergeGap)) {
                Range m{std::min(n.start, w.start), std::max(n.end, w.end), 0};
                if (m.end - m.start <= kMergeLimit) {
                    n = m;
                    wanted_.erase(wanted_.begin() + static_cast<std::ptrdiff_t>(i));
                    merged = true;
                    break;
                }
            }
        }
    }
    wanted_.push_back(n);
}

UFResult UriFileFetcher::RequestRange(uint64_t offset, uint64_t length) {
    if (state_ != kRunning)
        return UF_FAIL;
    {
        std::lock_guard<std::mutex> lists(listsLock_);
        uint64_t end = AddClamped(offset, length);
        if (sizeKnown_) {
            // A range at or past the known size has nothing to fetch and counts as success.
            if (offset >= totalSize_)
                return UF_OK;
            end = std::min(end, totalSize_);
        }
        if (end <= offset)
            return UF_OK;
        try {
            // Long ranges go in pieces of at most 1 MiB, so that the active ones spread over the
            // connections.
            for (uint64_t at = offset; at < end;) {
                // With a limit L, a range of 2.5L becomes pieces of L, L and 0.5L.
                const uint64_t pieceEnd = end - at > kMergeLimit ? at + kMergeLimit : end;
                AddWanted(Range{at, pieceEnd, 0});
                at = pieceEnd;
            }
        } catch (const std::bad_alloc&) {
            return UF_NO_SPACE;
        }
    }
    wake_.Set();
    return UF_OK;
}

// Example: offset 0 and length 100 with wanted [0,40), active [40,60) and wanted [80,90) move the
// start to 40 and then to 60, and cut at 80, giving offset 60 and length 20.
void UriFileFetcher::NotCovered(uint64_t* offset, uint64_t* length) {
    std::lock_guard<std::mutex> lists(listsLock_);
    uint64_t start = *offset;
    const uint64_t end = AddClamped(start, *length);
    // Skip covered prefixes until none applies, then cut at the next covered start.
    for (bool moved = true; moved && start < end;) {
        moved = false;
        for (const std::vector<Range>* list : {&wanted_, &active_}) {
            for (const Range& r : *list) {
                if (r.start <= start && start < r.end) {
                    start = r.end;
                    moved = true;
                }
            }
        }
    }
    // When the whole span is covered, an empty span at its end is returned.
    if (start >= end) {
        *offset = end;
        *length = 0;
        return;
    }
    uint64_t stop = end;
    for (const std::vector<Range>* list : {&wanted_, &active_})
        for (const Range& r : *list)
            if (r.start > start && r.start < stop)
                stop = r.start;
    *offset = start;
    *length = stop - start;
}

// The lists are emptied before the stream's requests are cancelled; the two locks are never held
// together here.
void UriFileFetcher::CancelRequests() {
    {
        std::lock_guard<std::mutex> lists(listsLock_);
        wanted_.clear();
        active_.clear();
    }
    std::lock_guard<std::mutex> hold(streamLock_);
    if (stream_)
        stream_->CancelRequests();
}

void UriFileFetcher::Resume() {
    paused_ = false;
    wake_.Set();
}

// Restarts the stall clock of the active range starting at `start` (streamLock_ may be held).
void UriFileFetcher::Touch(uint64_t start) {
    std::lock_guard<std::mutex> lists(listsLock_);
    for (Range& a : active_)
        if (a.start == start)
            a.progressTick = KorvoOS::GetTickCount();
}

void UriFileFetcher::ActivateWanted() {
    std::vector<Range> moved;
    {
        std::lock_guard<std::mutex> lists(listsLock_);
        const uint32_t now = KorvoOS::GetTickCount();
        // Wanted ranges move over in the order they were added, up to kMaxActive, and each one's
        // stall clock starts at activation.
        while (active_.size() < kMaxActive && !wanted_.empty()) {
            wanted_.front().progressTick = now;
            active_.push_back(wanted_.front());
            moved.push_back(wanted_.front());
            wanted_.erase(wanted_.begin());
        }
    }
    if (moved.empty())
        return;
    // The lowest start over all active ranges, not just the moved ones, because parking past any
    // active range would lose its blocks.
    uint64_t lowest = UINT64_MAX;
    {
        std::lock_guard<std::mutex> lists(listsLock_);
        for (const Range& a : active_)
            lowest = std::min(lowest, a.start);
    }
    std::lock_guard<std::mutex> hold(streamLock_);
    for (const Range& r : moved) {
        // A sequential stream fetches everything anyway (UF_NOT_SUPPORTED); a full request table
        // leaves the range to the reads that copy it (the stream asks for what a read misses).
        // In pieces, so that the stream spreads one range over its connections.
        for (uint64_t at = r.start; stream_ && at < r.end; at += kStreamPiece)
            stream_->RequestRange(at, std::min<uint64_t>(kStreamPiece, r.end - at));
    }
    ParkAt(lowest);
}

// Moves the stream's read position to `start` (streamLock_ held). The stream keeps blocks only for
// requests at or after its read position: parked beyond a range (after a wrap to the file's start,
// say), the bytes that arrive for it would be recycled before they could be copied.
void UriFileFetcher::ParkAt(uint64_t start) {
    // Nothing moves when the stream already sits there or when no active range exists
    // (UINT64_MAX).
    if (stream_ && start != UINT64_MAX && stream_->Tell() != start)
        stream_->Seek(SEEK_FROM_START, start, false);
}

bool UriFileFetcher::CopyPass(const KorvoOS::StopFlag* stop, bool* copied, bool* finished) {
    std::vector<Range> snapshot;
    {
        std::lock_guard<std::mutex> lists(listsLock_);
        // A copy, so listsLock_ is not held during stream reads or handler calls.
        snapshot = active_;
    }
    // Lowest first, and never past a range that is not finished: moving the stream's read
    // position beyond a range's end releases the stream's request for it, and the blocks it still
    // holds could then be recycled before they are copied.
    std::sort(snapshot.begin(), snapshot.end(),
              [](const Range& a, const Range& b) { return a.start < b.start; });
    for (Range range : snapshot) {
        if (!Running(stop))
            return false;
        // Checked before each range, so the owner learns the size before it receives data near it.
        if (NoteSize()) {
            SizeEvent e{totalSize_};
            if (UFResult r = handler_(owner_, kEventSizeKnown, &e); r != UF_OK) {
                Fail(r);
                return false;
            }
        }
        {
            std::lock_guard<std::mutex> lists(listsLock_);
            if (sizeKnown_)
                range.end = std::min(range.end, totalSize_);
        }
        for (;;) {
            // The completed range is matched by its start, or any range emptied by clipping is
            // taken instead; only one entry is removed for each completed range.
            if (range.start >= range.end) {
                std::lock_guard<std::mutex> lists(listsLock_);
                for (size_t i = 0; i < active_.size(); ++i) {
                    if (active_[i].start == range.start || active_[i].start >= active_[i].end) {
                        active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
                        *finished = true;
                        break;
                    }
                }
                break;
            }
            // At most kCopyBytes, the size of copyBuffer_.
            const uint64_t look = std::min<uint64_t>(range.end - range.start, kCopyBytes);
            uint64_t take;
            uint32_t got = 0;
            UFResult read;
            {
                std::lock_guard<std::mutex> hold(streamLock_);
                if (!stream_)
                    return false;
                uint64_t off = range.start, len = look;
                // Narrows off and len to the first missing part; len 0 means everything is
                // present. For example, missing bytes from start + 1000 make take 1000, which is
                // then rounded down to whole kCopyUnits.
                stream_->FindMissingRange(&off, &len);
                take = len == 0 ? look : off - range.start;
                if (take < look) {
                    // Less than one unit is ready: the stream is parked on this range and, after
                    // kStallRetryMs without progress, asked for it again. The unsigned tick
                    // difference stays right across a counter wrap.
                    if (take < kCopyUnit) {
                        ParkAt(range.start);
                        if (KorvoOS::GetTickCount() - range.progressTick >= kStallRetryMs) {
                            stream_->RequestRange(range.start, range.end - range.start);
                            Touch(range.start);
                        }
                        return true; // not enough yet: the pass ends here (see above)
                    }
                    take -= take % kCopyUnit;
                }
                // The seek and the read share one hold of streamLock_, so no other call can move
                // the position between them.
                read = stream_->Seek(SEEK_FROM_START, range.start, false);
                if (read == UF_OK) {
                    got = static_cast<uint32_t>(take);
                    read = stream_->Read(copyBuffer_, &got, false);
                }
            }
            // Ends this pass without failing; Run keeps looping while the fetcher is running.
            if (read == UF_WOULD_BLOCK || read == UF_PENDING)
                return false;
            if (read != UF_OK) {
                Fail(read);
                return false;
            }
            // After a short read no event is sent; the same bytes are read again on a later pass.
            if (got != take)
                return true;
            DataEvent e{range.start, take, copyBuffer_};
            if (UFResult r = handler_(owner_, kEventData, &e); r != UF_OK) {
                Fail(r);
                return false;
            }
            *copied = true;
            {
                std::lock_guard<std::mutex> lists(listsLock_);
                // The active entry is found by its start and advanced, and its stall clock is
                // reset.
                for (Range& a : active_) {
                    if (a.start == range.start) {
                        a.start += take;
                        a.progressTick = KorvoOS::GetTickCount();
                        break;
                    }
                }
            }
            range.start += take;
        }
    }
    return true;
}

// Sends the idle event; true when the owner asked for a range in answer.
bool UriFileFetcher::AskOwner() {
    // True only when wanted_ grew during the handler; a request that merges into an existing
    // wanted range leaves the count unchanged and reads as false.
    size_t before;
    {
        std::lock_guard<std::mutex> lists(listsLock_);
        before = wanted_.size();
    }
    if (UFResult r = handler_(owner_, kEventIdle, nullptr); r != UF_OK) {
        Fail(r);
        return false;
    }
    std::lock_guard<std::mutex> lists(listsLock_);
    return wanted_.size() > before;
}

void UriFileFetcher::Run(const KorvoOS::StopFlag* stop) {
    UFResult connected = Connect(stop);
    // Fail leaves the state away from kRunning, so the loop is skipped and only the ended event
    // follows.
    if (connected != UF_OK) {
        Fail(connected);
    } else {
        ConnectedEvent e{};
        {
            std::lock_guard<std::mutex> hold(streamLock_);
            bool sequential = false;
            stream_->Size(&e.totalSize, &e.sizeKnown, false);
            stream_->Sequential(&sequential, false);
            e.sequential = sequential;
            if (stream_->Validator(validator_, sizeof(validator_), false) != UF_OK)
                validator_[0] = '\0'; // none known
            e.validator = validator_;
        }
        {
            std::lock_guard<std::mutex> lists(listsLock_);
            sizeKnown_ = e.sizeKnown;
            totalSize_ = e.sizeKnown ? e.totalSize : 0;
            // A sequential stream gets one active range from 0 to the size (or UINT64_MAX), so
            // CopyPass copies everything in order.
            if (e.sequential)
                active_.push_back(
                    Range{0, e.sizeKnown ? e.totalSize : UINT64_MAX, KorvoOS::GetTickCount()});
        }
        if (UFResult r = handler_(owner_, kEventConnected, &e); r != UF_OK)
            Fail(r);
    }

    bool askedAhead = false; // the last idle event brought a new range
    while (Running(stop)) {
        bool idle;
        {
            std::lock_guard<std::mutex> lists(listsLock_);
            idle = active_.empty() && wanted_.empty();
        }
        if (idle) {
            // Wait for a range (or the stop); after a while the owner is asked again.
            wake_.Wait(kIdleWaitMs);
            if (!Running(stop))
                break;
        }
        bool copied = false, finished = false;
        // While paused, no copying happens, but wanted ranges are still activated.
        if (!paused_ && !CopyPass(stop, &copied, &finished))
            if (!Running(stop))
                break;
        ActivateWanted();
        size_t activeCount, wantedCount;
        {
            std::lock_guard<std::mutex> lists(listsLock_);
            activeCount = active_.size();
            wantedCount = wanted_.size();
        }
        if (activeCount == 0 && wantedCount == 0) {
            // Nothing to do: the owner may ask for more; the next wait ends early if it does.
            wake_.Reset();
            askedAhead = AskOwner();
        } else if (wantedCount == 0 && activeCount < kMaxActive && (finished || askedAhead)) {
            // Room for more in flight: let the owner ask ahead, so that the connections stay
            // busy between its windows; again while each answer brings a new range.
            askedAhead = AskOwner();
        } else {
            // The owner is asked ahead again only after a range finishes or the last answer
            // brought a new range.
            askedAhead = false;
        }
        if (!copied && Running(stop)) {
            // Nothing to copy yet: wait for the sockets rather than a fixed sleep, briefly, so
            // that new wanted ranges and the stop are still seen soon.
            std::lock_guard<std::mutex> hold(streamLock_);
            if (stream_) {
                // Pumped both before and after the bounded wait, so any activity is processed
                // before the next copy pass.
                stream_->Pump();
                stream_->WaitForActivity(kActivityWaitMs);
                stream_->Pump();
            }
        }
    }
    // Sent on every exit, including a failed connect; its result is ignored.
    handler_(owner_, kEventEnded, nullptr);
}
