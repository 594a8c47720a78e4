/*
 * Downloads one URI chunk by chunk for the plug-in host. Init reads the URI and connection options
 * and starts a worker thread. The worker connects through Connect, which reports size, seekability
 * and source version to the host. It then repeatedly claims chunks with nextRange, requests their
 * bytes from the URI file layer, reads each with ReadChunk and hands it to writeChunks. Pause and
 * Resume act through paused_ and the wake_ event; a long pause or a failed connect ends the
 * worker, and Resume starts it again. connLock_ guards file_, stateLock_ serialises Init with each
 * worker pass, and endLock_ guards ended_.
 */
#include "engine/PYRPluginUriFile.h"

#include "engine/PYRPluginHost.h"
#include "os/KorvoTime.h"
#include "os/TextConvert.h"
#include "urifile/UriFileFactory.h"

#include <algorithm>

namespace {

// Marks the worker's chunk trackers as holding no chunk.
constexpr uint64_t kNone = ~uint64_t{0};
// How long the worker sleeps on wake_ between passes when nothing sets it.
constexpr int kIdleWaitMs = 10;

} // namespace

PYRPluginUriFile::~PYRPluginUriFile() {
    {
        // Abort under connLock_ makes a blocking ReadAt in the worker return early; setting wake_
        // ends an idle wait so the worker sees the stop, and ReleaseFile runs only after both Stop
        // calls.
        std::lock_guard<std::mutex> hold(connLock_);
        if (file_ != nullptr) {
            file_->Abort();
        }
    }
    Stop(true);
    wake_.Set();
    Stop();
    ReleaseFile();
}

// Each layer result without its own case becomes 1, so only the codes listed here reach the job as
// distinct errors.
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

std::u16string PYRPluginUriFile::Option(const char16_t* name, bool* found) {
    const char16_t* value = nullptr;
    // A failed lookup and a null value both count as absent, giving an empty string and *found
    // false; this lets Proxy and NoProxy tell a present empty value from none.
    const bool ok =
        services_->getOption(services_->options, name, &value) == PYR_PLUGIN_OK && value != nullptr;
    if (found != nullptr) {
        *found = ok;
    }
    return ok ? std::u16string(value) : std::u16string();
}

PYRPluginResult PYRPluginUriFile::Init(PYRPluginHostServices* services) {
    std::lock_guard<std::mutex> hold(stateLock_);
    // A second Init is refused; a failed "uri" lookup leaves services_ null, so Init can run
    // again.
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
    // Started last, after every field the worker reads is set; Init still holds stateLock_, so the
    // worker's first pass waits until Init returns.
    KorvoOS::CKorvoThread::Start(&PYRPluginUriFile::WorkerMain, this);
    return PYR_PLUGIN_OK;
}

void PYRPluginUriFile::Pause() {
    paused_.store(1);
    // Wakes an idle worker so it notices the pause now rather than after the idle wait.
    wake_.Set();
}

void PYRPluginUriFile::Resume() {
    paused_.store(0);
    // The worker writes ended_ under this same lock as it leaves its loop.
    std::lock_guard<std::mutex> hold(endLock_);
    if (ended_) {
        ended_ = false;
        Restart(); // joins the ended worker first
    }
    wake_.Set();
}

// Login callback for the URI file layer, given `this` as context by Connect; a null context
// answers 6.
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

void PYRPluginUriFile::ReleaseFile() {
    // Under connLock_, so the destructor's Abort never reaches a file released here.
    std::lock_guard<std::mutex> hold(connLock_);
    if (file_ != nullptr) {
        ReleaseUriFile(file_, false);
        file_ = nullptr;
    }
}

bool PYRPluginUriFile::Connect(std::vector<uint8_t>* buffer, uint64_t* serverSize) {
    IUriFile* file = nullptr;
    {
        std::lock_guard<std::mutex> hold(connLock_);
        // Already connected: nothing is reported again, so the host hears size, version and ready
        // once per connection.
        if (file_ != nullptr) {
            return true;
        }
    }
    UriFileParams params;
    params.uri = uri_.c_str();
    params.referer = referrer_.empty() ? nullptr : referrer_.c_str();
    params.userAgent = userAgent_.empty() ? nullptr : userAgent_.c_str();
    params.cookie = cookies_.empty() ? nullptr : cookies_.c_str();
    params.ifRange = validator_.empty() ? nullptr : validator_.c_str();
    // A present but empty Proxy or NoProxy option is passed as an empty string, while the other
    // options become null when empty.
    params.proxy = hasProxy_ ? proxy_.c_str() : nullptr;
    params.noProxy = hasNoProxy_ ? noProxy_.c_str() : nullptr;
    params.connections = 1;
    params.sequentialOnly = 0;
    // Created outside connLock_ and installed afterwards; from here each failure goes through
    // `fail`, which reports and releases the new file.
    UFResult r = CreateUriFile(params, &PYRPluginUriFile::Credentials, this, &file);
    if (r != UF_OK) {
        Report(MapResult(r));
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(connLock_);
        file_ = file;
    }
    auto fail = [&](int32_t code) {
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
    // A source that cannot seek is read as one ordered stream; Worker then skips forward instead
    // of requesting ranges.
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
    // A size the host already knows must match the server's or the connect fails; a new job takes
    // the server's size.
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
    // One chunk's bytes at most, and never more than the resource holds: a chunk larger than a
    // small file is only as long as the file.
    const uint64_t longest = std::min<uint64_t>(services_->chunkSize, size);
    // The buffer only grows, so it keeps the largest length seen across reconnects; with chunkSize
    // 1048576 and a 300000-byte file it holds 300000 bytes.
    if (buffer->size() < longest) {
        try {
            buffer->resize(static_cast<size_t>(longest));
        } catch (const std::bad_alloc&) {
            return fail(PYR_PLUGIN_OUT_OF_MEMORY);
        }
    }
    // Another version of the source than the one the valid chunks came from: the job drops
    // them and the download starts again from zero; a job that cannot do that fails this
    // connect instead of mixing the two versions.
    const bool changed = !validator_.empty() && !version.empty() && version != validator_;
    if (!version.empty()) {
        const PYRPluginResult v =
            PYRPluginHost::ReportSourceVersion(services_->host, kvpm::ToUtf8(version), changed);
        if (changed && v != PYR_PLUGIN_OK) {
            return fail(PYR_PLUGIN_FAIL);
        }
        // The server's version becomes the one later connects compare with: after "A" changes to
        // "B", a reconnect compares against "B".
        validator_ = version;
    }
    // ready is the last report, and serverSize is set only once the host has accepted all of them.
    const PYRPluginResult s = services_->ready(services_->host);
    if (s != PYR_PLUGIN_OK) {
        return fail(s);
    }
    *serverSize = size;
    return true;
}

bool PYRPluginUriFile::ReadChunk(const KorvoOS::StopFlag* stop, uint64_t chunk, uint64_t serverSize,
                                 uint8_t* buffer) {
    // With chunkSize 65536 and serverSize 100000, chunk 1 starts at 65536 and is 34464 bytes long;
    // chunk 2 would start at 131072, past the end, so it returns false.
    const uint64_t offset = chunk * services_->chunkSize;
    if (offset >= serverSize) {
        return false;
    }
    const uint64_t length = std::min<uint64_t>(services_->chunkSize, serverSize - offset);
    uint64_t done = 0;
    while (done < length) {
        if (stop->load() != 0) {
            return false;
        }
        // A blocking read waits on the transfer itself and ends early on Abort, so no polling
        // sleep is needed between pieces.
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length - done, UINT32_MAX));
        // ReadAt may deliver less than asked; the loop continues from `done`, checking the stop
        // flag before each piece.
        const UFResult r = file_->ReadAt(offset + done, buffer + done, &n, true);
        // A zero-byte answer counts as failure, so the loop cannot spin without progress.
        if (r != UF_OK || n == 0) {
            return false;
        }
        done += n;
    }
    return true;
}

void PYRPluginUriFile::WorkerMain(const KorvoOS::StopFlag* stop, void* user, uintptr_t) {
    static_cast<PYRPluginUriFile*>(user)->Worker(stop);
}

void PYRPluginUriFile::Worker(const KorvoOS::StopFlag* stop) {
    std::vector<uint8_t> buffer;
    uint64_t serverSize = 0;
    uint64_t rangeFirst = 0, rangeLeft = 0;
    uint64_t lastDelivered = kNone;
    uint64_t requestFirst = kNone;
    uint64_t pauseSeen = 0; // tick + 1 of the first sighting of the pause, 0 for none
    const uint64_t chunkSize = services_->chunkSize;
    const PYRPluginHostHandle host = services_->host;
    // Returns chunks claimed but not yet written, so the host can hand them out again.
    auto giveBack = [&] {
        if (rangeLeft != 0) {
            services_->releaseRange(host, rangeFirst, rangeLeft);
        }
        rangeLeft = 0;
    };
    bool first = true;
    while (stop->load() == 0) {
        if (!first) {
            // Every pass after the first waits up to kIdleWaitMs, or less when Pause, Resume or
            // the destructor sets wake_.
            wake_.Wait(kIdleWaitMs);
        }
        first = false;
        // Held for the whole pass, including the connect and every read.
        std::unique_lock<std::mutex> state(stateLock_);
        if (stop->load() != 0) {
            break;
        }
        if (paused_.load() != 0) {
            const uint64_t now = uint64_t{KorvoOS::GetTickCount()} + 1;
            // now below pauseSeen means the tick counter wrapped, which counts as the time having
            // passed; once a pause lasts past kPauseDropMs, the connection and claimed chunks go
            // back and the worker ends until Resume restarts it.
            if (pauseSeen != 0 && (now < pauseSeen || now - pauseSeen > kPauseDropMs)) {
                ReleaseFile();
                giveBack();
                lastDelivered = requestFirst = kNone;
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
        // Connect has already reported its error; ended_ lets Resume start the worker again.
        if (!Connect(&buffer, &serverSize)) {
            std::lock_guard<std::mutex> end(endLock_);
            ended_ = true;
            break;
        }
        while (paused_.load() == 0 && stop->load() == 0) {
            if (rangeLeft != 0) {
                // A failed read also drops the connection, so the next pass reconnects before
                // claiming chunks.
                if (!ReadChunk(stop, rangeFirst, serverSize, buffer.data())) {
                    giveBack();
                    lastDelivered = requestFirst = kNone;
                    ReleaseFile();
                    break;
                }
                // A refused write gives the chunks back but keeps the connection and the open
                // request.
                if (services_->writeChunks(host, rangeFirst, 1, buffer.data()) != PYR_PLUGIN_OK) {
                    giveBack();
                    break;
                }
                lastDelivered = rangeFirst;
                ++rangeFirst;
                --rangeLeft;
                continue;
            }
            uint64_t f = 0, c = 0;
            // No chunk to fetch, or a failed query, ends the inner loop and returns the worker to
            // the idle wait.
            if (services_->nextRange(host, &f, &c, 1, 1) != PYR_PLUGIN_OK || c == 0) {
                break;
            }
            // A chunk before the open request's first chunk cannot be served by that request.
            if (requestFirst != kNone && requestFirst > f) {
                requestFirst = kNone;
            }
            // Example: a request began at chunk 10 and chunk 12 was delivered; chunk 13 rides on
            // it while 3 * chunkSize stays below kMaxRequestBytes, so no new request is sent.
            const bool continues = lastDelivered != kNone && f == lastDelivered + 1 &&
                                   requestFirst != kNone &&
                                   (f - requestFirst) * chunkSize < kMaxRequestBytes;
            if (!continues) {
                const uint64_t offset = f * chunkSize;
                // A new request covers at most kMaxRequestBytes from the chunk's start; an offset
                // past the end gives length 0, which leaves r at UF_FAIL.
                const uint64_t length =
                    offset < serverSize ? std::min(serverSize - offset, kMaxRequestBytes) : 0;
                UFResult r = UF_FAIL;
                if (sequential_ && length != 0) {
                    // One answer carries the whole source in order: skip forward to the chunk;
                    // a chunk the stream has already passed needs a new answer from the start.
                    uint64_t position = 0;
                    r = file_->Tell(&position);
                    // A stream already past the chunk is dropped; the next pass reconnects and
                    // reads from the start.
                    if (r == UF_OK && offset < position) {
                        r = UF_FAIL;
                        ReleaseFile();
                    } else if (r == UF_OK && offset > position) {
                        r = file_->Seek(offset, SEEK_FROM_START);
                    }
                } else if (length != 0) {
                    r = UF_OK;
                    if (lastDelivered != kNone) {
                        // Outstanding requests are cancelled once something has been delivered,
                        // before the new range is asked for.
                        r = file_->CancelRequests();
                    }
                    if (r == UF_OK) {
                        r = file_->Seek(offset, SEEK_FROM_START);
                    }
                    if (r == UF_OK) {
                        r = file_->RequestRange(offset, length, 0);
                    }
                }
                if (r != UF_OK) {
                    // Back to the idle wait, so a request that keeps failing costs one attempt
                    // per pass instead of a spinning thread.
                    services_->releaseRange(host, f, c);
                    lastDelivered = requestFirst = kNone;
                    break;
                }
                // Recorded so that the chunks after this one can ride on the same request.
                requestFirst = f;
            }
            rangeFirst = f;
            rangeLeft = c;
        }
    }
    // Reached on stop, pause drop or failed connect: the connection and any claimed, unwritten
    // chunks are returned.
    ReleaseFile();
    giveBack();
}
