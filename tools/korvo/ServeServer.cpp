// The HTTP server of `korvo serve`: requests on the polling thread, waits on the pump thread.
#include "ServeServer.h"

#include "CatReads.h"
#include "Korvo.h"
#include "ServePage.h"
#include "ServeRequest.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace korvo::cli::serve {

namespace {

// How often the pump looks again at a range that is not there yet (a look reads the shared
// bitmap, no call to the service: a chunk reaches its client within a millisecond of arriving),
// and at a download that is still opening (each look at an opening download asks the service).
constexpr int kReadPollMs = 1;
constexpr int64_t kOpenPollMs = 50;
// How often a waiting read is made again while the bitmap shows its bytes missing: well within
// the time after which the service forgets what a reader waits for.
constexpr int64_t kWantRefreshMs = 1000;
// The least a read that has to wait asks for: the byte at its position, so the service fetches
// the chunk that holds it first and the client gets that chunk as soon as it is there (a player
// after a seek waits for its first bytes, not for a block of them). The pump then reads every
// byte there in a row, so reads stay large once the download is ahead.
constexpr uint32_t kLeastRead = 1;
// Most bytes handed to the HTTP library per call of the body reader.
constexpr size_t kBlockSize = 256u << 10;
// Connections at once: players open several per stream and drop them when they seek.
constexpr unsigned kConnectionLimit = 512;
// The most a POST body of the API may hold: a URI and little else.
constexpr size_t kFormLimit = 8u << 10;

} // namespace

struct ServerCallbacks {
    static MHD_Result Access(void* server, MHD_Connection* connection, const char* url,
                             const char* method, const char*, const char* upload, size_t* size,
                             void** context) {
        return static_cast<StreamServer*>(server)->Answer(connection, url, method, upload, size,
                                                          context) != 0
                   ? MHD_YES
                   : MHD_NO;
    }
    static ssize_t Body(void* request, uint64_t position, char* buffer, size_t max) {
        auto* r = static_cast<Request*>(request);
        return static_cast<ssize_t>(r->server->ReadBody(*r, position, buffer, max));
    }
    // The library's messages while it starts (why it cannot listen); later ones are about single
    // connections (a client that hung up, say) and are not news.
    static void Log(void* server, const char* format, va_list arguments) {
        if (static_cast<StreamServer*>(server)->starting_.load()) {
            std::fputs("korvo serve: ", stderr);
            std::vfprintf(stderr, format, arguments);
        }
    }
    static void Completed(void* server, MHD_Connection*, void** context,
                          MHD_RequestTerminationCode) {
        static_cast<StreamServer*>(server)->Completed(static_cast<Request*>(*context));
        *context = nullptr;
    }
};

StreamServer::StreamServer(Listening listening, std::string token)
    : listening_(std::move(listening)), token_(std::move(token)), port_(listening_.port) {}

StreamServer::~StreamServer() {
    Stop();
}

bool StreamServer::Start(std::string& error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listening_.port);
    if (::inet_pton(AF_INET, listening_.address.c_str(), &address.sin_addr) != 1) {
        error = "not an IPv4 address: " + listening_.address;
        return false;
    }
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
        error = std::string("cannot make the pump's events: ") + std::strerror(errno);
        return false;
    }
    // The logger first, so that every message goes through it.
    daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL |
                                   MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG,
                               listening_.port, nullptr, nullptr, &ServerCallbacks::Access, this,
                               MHD_OPTION_EXTERNAL_LOGGER, &ServerCallbacks::Log, this,
                               MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_NOTIFY_COMPLETED,
                               &ServerCallbacks::Completed, this, MHD_OPTION_CONNECTION_LIMIT,
                               kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT,
                               static_cast<unsigned>(120), MHD_OPTION_END);
    starting_.store(false);
    if (daemon_ == nullptr) {
        error = "cannot listen on " + listening_.address + ":" + std::to_string(listening_.port);
        return false;
    }
    if (const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)) {
        port_.store(info->port);
    }
    pump_ = std::thread([this] { Pump(); });
    return true;
}

void StreamServer::Stop() {
    if (daemon_ != nullptr) {
        StopServing();
    }
    ReleaseOpened();
    for (int* fd : {&epoll_, &wake_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

void StreamServer::StopServing() {
    MHD_quiesce_daemon(daemon_); // no new connections
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    pump_.join();             // it resumes every suspended request, each ending with an error
    MHD_stop_daemon(daemon_); // completes every request
    daemon_ = nullptr;
    std::vector<Closing> closing;
    {
        std::lock_guard<std::mutex> hold(lock_);
        closing.swap(closing_);
    }
    CloseStreams(std::move(closing));
}

void StreamServer::Hold(const std::string& uri) {
    std::lock_guard<std::mutex> hold(lock_);
    held_[StreamId(uri)] = uri;
}

void StreamServer::Keep(const std::string& uri, PYRFileHandle file) {
    PYRFileHandle extra = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        Opened& kept = opened_[StreamId(uri)];
        extra = kept.file;
        kept = {file, uri};
    }
    if (extra != nullptr) {
        PYRFileClose(extra);
    }
}

void StreamServer::Forget(const std::string& uri) {
    std::lock_guard<std::mutex> hold(lock_);
    held_.erase(StreamId(uri));
}

int StreamServer::Refuse(MHD_Connection* connection, unsigned status, const char* text,
                         const char* header, const char* value) {
    MHD_Response* response = MHD_create_response_from_buffer(
        std::strlen(text), const_cast<char*>(text), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    if (header != nullptr) {
        MHD_add_response_header(response, header, value);
    }
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued == MHD_YES;
}

int StreamServer::Answer(MHD_Connection* connection, const char* url, const char* method,
                         const char* upload, size_t* uploadSize, void** context) {
    if (*context != nullptr) {
        auto& request = *static_cast<Request*>(*context);
        if (request.phase == Phase::Receiving) {
            return Receive(request, upload, uploadSize);
        }
        // Resumed by the pump: the answer is known.
        if (request.failure != PYR_OK) {
            return 0; // hung up, or the server stops: close the connection
        }
        return request.phase == Phase::Api ? AnswerApi(request) : AnswerStream(request);
    }
    // A page elsewhere must not reach this server through a name that resolves here (DNS
    // rebinding), nor read from it or change anything in it from the browser of the user.
    const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
    if (!HostAllowed(host, Listening{listening_.address, port_.load()})) {
        return Refuse(connection, MHD_HTTP_FORBIDDEN, "unknown Host\n");
    }
    if (!OriginAllowed(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin"), host)) {
        return Refuse(connection, MHD_HTTP_FORBIDDEN, "foreign Origin\n");
    }
    if (!token_.empty()) {
        const char* given = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "token");
        const char* authorization =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Authorization");
        if (given == nullptr && authorization != nullptr &&
            std::strncmp(authorization, "Bearer ", 7) == 0) {
            given = authorization + 7;
        }
        if (!TokenMatches(token_, given)) {
            return Refuse(connection, MHD_HTTP_UNAUTHORIZED, "a token is required\n",
                          MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
        }
    }
    const std::string path = url;
    auto request = std::make_unique<Request>();
    request->route = RouteOfApiPath(path, request->id);
    // HEAD is answered as GET without the body (the HTTP library leaves it out). Only the calls
    // of the API that change something take POST, and nothing else does.
    const bool post = ChangesState(request->route);
    const bool isPost = std::strcmp(method, MHD_HTTP_METHOD_POST) == 0;
    const bool isGet = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0 ||
                       std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
    if (post ? !isPost : !isGet) {
        return Refuse(connection, MHD_HTTP_METHOD_NOT_ALLOWED,
                      post ? "only POST\n" : "only GET and HEAD\n", MHD_HTTP_HEADER_ALLOW,
                      post ? "POST" : "GET, HEAD");
    }
    if (const PageFile* file = FindPageFile(path)) {
        return AnswerPage(connection, *file, token_);
    }
    request->server = this;
    request->connection = connection;
    if (request->route != ApiRoute::None) {
        request->phase = post ? Phase::Receiving : Phase::Api;
        if (post) {
            const char* length =
                MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
            uint64_t announced = 0;
            if (length != nullptr && ParseSize(length, announced) && announced > kFormLimit) {
                return Refuse(connection, MHD_HTTP_CONTENT_TOO_LARGE, "the body is too large\n");
            }
        }
    } else {
        request->id = StreamIdOfPath(path);
        if (request->id.empty()) {
            return Refuse(connection, MHD_HTTP_NOT_FOUND, "no such stream\n");
        }
        if (const char* range = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Range")) {
            request->range = range;
            request->hasRange = true;
        }
    }
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
        request->socket = info->connect_fd;
    }
    Request* handed = request.release();
    *context = handed;
    if (handed->phase == Phase::Receiving) {
        return 1; // the body comes in the next calls
    }
    if (!HandToPump(*handed)) {
        return Refuse(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "stopping\n");
    }
    handed->inCallback.store(false);
    return 1;
}

int StreamServer::Receive(Request& request, const char* upload, size_t* uploadSize) {
    if (*uploadSize != 0) {
        // A body past the limit is read to its end and dropped, then refused.
        if (request.form.size() + *uploadSize > kFormLimit) {
            request.tooLarge = true;
        } else {
            request.form.append(upload, *uploadSize);
        }
        *uploadSize = 0;
        return 1;
    }
    if (request.tooLarge) {
        return Refuse(request.connection, MHD_HTTP_CONTENT_TOO_LARGE, "the body is too large\n");
    }
    request.phase = Phase::Api;
    if (!HandToPump(request)) {
        return Refuse(request.connection, MHD_HTTP_SERVICE_UNAVAILABLE, "stopping\n");
    }
    request.inCallback.store(false);
    return 1;
}

bool StreamServer::HandToPump(Request& request) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (stopping_) {
            return false;
        }
        request.inCallback.store(true);
        MHD_suspend_connection(request.connection);
        incoming_.push_back(&request);
    }
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    return true;
}

int StreamServer::AnswerApi(Request& request) {
    MHD_Response* response = MHD_create_response_from_buffer(
        request.body.size(), request.body.data(), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const MHD_Result queued = MHD_queue_response(request.connection, request.status, response);
    MHD_destroy_response(response);
    return queued == MHD_YES;
}

int StreamServer::AnswerStream(Request& request) {
    if (request.status != 0) {
        return Refuse(request.connection, request.status, request.body.c_str());
    }
    const uint64_t size = request.info.totalSize;
    const RangeAnswer answer =
        ParseRange(request.hasRange ? request.range.c_str() : nullptr, size, request.bytes);
    MHD_Response* response = nullptr;
    unsigned status = MHD_HTTP_OK;
    if (answer == RangeAnswer::Unsatisfiable) {
        response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE,
                                ("bytes */" + std::to_string(size)).c_str());
        status = MHD_HTTP_RANGE_NOT_SATISFIABLE;
    } else {
        if (answer == RangeAnswer::Whole) {
            request.bytes = {0, size == 0 ? 0 : size - 1};
        }
        const uint64_t length = size == 0 ? 0 : request.bytes.last - request.bytes.first + 1;
        response = MHD_create_response_from_callback(length, kBlockSize, &ServerCallbacks::Body,
                                                     &request, nullptr);
        if (answer == RangeAnswer::Partial) {
            status = MHD_HTTP_PARTIAL_CONTENT;
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE,
                                    ("bytes " + std::to_string(request.bytes.first) + "-" +
                                     std::to_string(request.bytes.last) + "/" +
                                     std::to_string(size))
                                        .c_str());
        }
    }
    if (response == nullptr) {
        return 0;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, ContentTypeOf(request.name));
    const MHD_Result queued = MHD_queue_response(request.connection, status, response);
    MHD_destroy_response(response);
    return queued == MHD_YES;
}

long StreamServer::ReadBody(Request& request, uint64_t position, char* buffer, size_t max) {
    if (request.failure != PYR_OK) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    const uint64_t at = request.bytes.first + position;
    // Bytes the pump read while the connection waited.
    if (request.heldFrom < request.held.size()) {
        const size_t n = std::min(max, request.held.size() - request.heldFrom);
        std::memcpy(buffer, request.held.data() + request.heldFrom, n);
        request.heldFrom += n;
        return static_cast<long>(n);
    }
    const uint64_t remaining = request.bytes.last + 1 - at;
    const uint32_t want = CatReadSize(request.info, at, remaining, kLeastRead,
                                      static_cast<uint32_t>(std::min<size_t>(max, kBlockSize)));
    uint32_t got = 0;
    const PYRResult r =
        PYRFileSeekAndRead(request.file, buffer, at, want, &got, PYR_READ_NONBLOCKING);
    if (r == PYR_OK && got != 0) {
        return static_cast<long>(got);
    }
    if (r == PYR_WOULD_BLOCK) {
        request.at = at;
        request.want = want;
        request.phase = Phase::Reading;
        request.nextLook = NowMs() + kWantRefreshMs; // this read told the service
        if (HandToPump(request)) {
            request.inCallback.store(false);
            return 0; // called again once resumed
        }
    }
    // A download that failed or went away: never bytes that are not the file's.
    request.failure = r == PYR_OK ? PYR_FAIL : r;
    return MHD_CONTENT_READER_END_WITH_ERROR;
}

void StreamServer::Completed(Request* request) {
    if (request == nullptr) {
        return;
    }
    if (request->file != nullptr) {
        // Its read ends at once; the close (a command to the service) is the pump's.
        PYRFileAbort(request->file);
        {
            std::lock_guard<std::mutex> hold(lock_);
            closing_.push_back({request->file, request->counted ? request->id : std::string()});
        }
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    delete request;
}

void StreamServer::CloseStreams(std::vector<Closing> streams) {
    for (const Closing& c : streams) {
        PYRFileClose(c.file);
    }
    std::lock_guard<std::mutex> hold(lock_);
    for (const Closing& c : streams) {
        if (!c.id.empty() && --streams_[c.id] == 0) {
            streams_.erase(c.id);
        }
    }
}

void StreamServer::Pump() {
    std::vector<Request*>& waiting = waiting_;
    std::vector<Request*> resuming; // answered, to be resumed
    epoll_event events[64];
    for (;;) {
        bool reading = false;
        for (const Request* r : waiting) {
            reading = reading || r->phase == Phase::Reading || r->phase == Phase::Lookup;
        }
        const int timeout = !resuming.empty() ? 1
                            : waiting.empty() ? -1
                            : reading         ? kReadPollMs
                                              : kOpenPollMs;
        const int n = ::epoll_wait(epoll_, events, 64, timeout);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
                uint64_t count = 0;
                (void)!::read(wake_, &count, sizeof count);
            } else {
                static_cast<Request*>(events[i].data.ptr)->hungUp.store(true);
            }
        }
        bool stop = false;
        std::vector<Closing> closing;
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop = stopping_;
            closing.swap(closing_);
            for (Request* r : incoming_) {
                waiting.push_back(r);
                if (r->socket >= 0) {
                    epoll_event watch{};
                    watch.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
                    watch.data.ptr = r;
                    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, r->socket, &watch);
                }
            }
            incoming_.clear();
        }
        CloseStreams(std::move(closing));
        const int64_t now = NowMs();
        std::vector<Request*> done;
        for (auto it = waiting.begin(); it != waiting.end();) {
            Request* r = *it;
            if (stop) {
                r->failure = PYR_ABORTED;
            }
            if (stop || Step(*r, now)) {
                if (r->socket >= 0) {
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, r->socket, nullptr);
                }
                done.push_back(r);
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
        // A connection is resumed once the call that suspended it has returned: one resumed
        // before may never be looked at again by the HTTP library.
        resuming.insert(resuming.end(), done.begin(), done.end());
        do {
            for (auto it = resuming.begin(); it != resuming.end();) {
                if ((*it)->inCallback.load()) {
                    ++it;
                } else {
                    MHD_resume_connection((*it)->connection);
                    it = resuming.erase(it);
                }
            }
            if (stop && !resuming.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } while (stop && !resuming.empty());
        if (stop) {
            return;
        }
    }
}

bool StreamServer::Step(Request& request, int64_t now) {
    if (request.hungUp.load()) {
        request.failure = PYR_ABORTED;
        return true;
    }
    switch (request.phase) {
    case Phase::Api:
        CallApi(request);
        return true;
    case Phase::Receiving:
        return true;
    case Phase::Lookup:
        Lookup(request);
        if (request.phase != Phase::Opening) {
            return true;
        }
        [[fallthrough]];
    case Phase::Opening: {
        if (now < request.nextLook) {
            return false;
        }
        const PYRResult r = PYRFileCheck(request.file);
        if (r == PYR_WOULD_BLOCK) {
            request.nextLook = now + kOpenPollMs;
            return false;
        }
        if (r == PYR_OK && PYRFileGetInfo(request.file, &request.info) == PYR_OK) {
            request.phase = Phase::Ready;
        } else {
            request.status = MHD_HTTP_BAD_GATEWAY;
            request.body = "the download failed: " + ErrorText(r == PYR_OK ? PYR_FAIL : r) + "\n";
        }
        return true;
    }
    case Phase::Reading: {
        // The bitmap (shared memory, no lock) tells when the bytes have come; a read now and then
        // keeps the service's note of what this reader waits for fresh.
        uint64_t there = 0;
        const uint64_t most = std::max<uint64_t>(
            request.want, std::min<uint64_t>(kBlockSize, request.bytes.last + 1 - request.at));
        const bool looked = PYRGetFileValidBytes(&request.info, request.at, most, &there,
                                                 PYR_VALID_BYTES_CONTIGUOUS) == PYR_OK;
        if (now < request.nextLook && looked && there < request.want) {
            return false;
        }
        request.nextLook = now + kWantRefreshMs;
        // Everything there in a row, as far as one block.
        if (looked && there > request.want) {
            request.want = static_cast<uint32_t>(std::min<uint64_t>(there, most));
        }
        request.held.resize(request.want);
        uint32_t got = 0;
        const PYRResult r = PYRFileSeekAndRead(request.file, request.held.data(), request.at,
                                               request.want, &got, PYR_READ_NONBLOCKING);
        if (r == PYR_WOULD_BLOCK) {
            return false;
        }
        if (r != PYR_OK || got == 0) {
            request.failure = r == PYR_OK ? PYR_FAIL : r;
        }
        request.held.resize(got);
        request.heldFrom = 0;
        return true;
    }
    case Phase::Ready:
        return true;
    }
    return true;
}

PYRFileListEntry* StreamServer::FindListed(PYRFileList* list, const std::string& id) {
    for (PYRFileListEntry* e = list->first; e != nullptr; e = e->next) {
        if (e->file != nullptr && StreamId(Utf8(e->uri)) == id) {
            return e;
        }
    }
    return nullptr;
}

PYRResult StreamServer::OpenWithoutWaiting(const std::string& uri, PYRFileHandle* file) {
    const std::u16string uri16 = Utf16(uri);
    *file = nullptr;
    const PYRResult r = PYRFileOpenURIEx(uri16.c_str(), nullptr, nullptr, nullptr, file,
                                         PYR_OPEN_NONBLOCKING | PYR_OPEN_NO_SERVICE_START);
    if (r == PYR_OK || r == PYR_WOULD_BLOCK) {
        return PYR_OK;
    }
    if (*file != nullptr) {
        PYRFileClose(*file);
        *file = nullptr;
    }
    return r;
}

void StreamServer::Lookup(Request& request) {
    // The service's own list: an id names only a download the service holds, and the handle the
    // list opened for it (never an open by address, which would start a removed download again)
    // becomes this request's own.
    PYRFileList* list = nullptr;
    const PYRResult r = PYRGetFileList(&list);
    if (r != PYR_OK) {
        request.status = MHD_HTTP_SERVICE_UNAVAILABLE;
        request.body = "the download service does not answer: " + ErrorText(r) + "\n";
        return;
    }
    if (PYRFileListEntry* e = FindListed(list, request.id)) {
        request.file = e->file;
        e->file = nullptr;
        request.name = NameOfUri(Utf8(e->uri));
    }
    PYRFreeFileList(list);
    if (request.file == nullptr) {
        // Not listed yet: a download still opening. One this program holds open cannot have
        // been removed, so opening its address only attaches to it.
        std::string uri;
        {
            std::lock_guard<std::mutex> hold(lock_);
            const auto held = held_.find(request.id);
            uri = held == held_.end() ? std::string() : held->second;
        }
        PYRFileHandle file = nullptr;
        if (!uri.empty() && OpenWithoutWaiting(uri, &file) == PYR_OK) {
            request.file = file;
            request.name = NameOfUri(uri);
        }
    }
    if (request.file == nullptr) {
        request.status = MHD_HTTP_NOT_FOUND;
        request.body = "no such stream\n";
        return;
    }
    request.phase = Phase::Opening;
    std::lock_guard<std::mutex> hold(lock_);
    ++streams_[request.id];
    request.counted = true;
}

} // namespace korvo::cli::serve
