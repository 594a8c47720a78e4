// The HTTP server of `korvo serve`: streams of the service's downloads with byte ranges, a page
// of the downloads at /, and the JSON API under /api/ that the page uses.
//
// One polling thread (the HTTP library's) answers every connection and never waits: it reads only
// bytes the download holds, without blocking. A request that needs what is not there yet (a
// download still opening, a range not downloaded) is suspended and handed to one pump thread,
// which looks again with non-blocking calls until the bytes are there (each such read also tells
// the service which chunk a reader waits for, as a blocking read does), then resumes it. Suspended
// connections are not watched by the HTTP library, so the pump watches their sockets itself: a
// client that hangs up ends its request at once and its handle is closed. No thread waits per
// request, however many there are. Calls of the API are made on the pump too: the polling thread
// never waits for the service.
#pragma once

#include "KorvoDownloadManager.h"
#include "ServeHttp.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace korvo::cli::serve {

struct Request;

class StreamServer {
public:
    // `token` empty: no token asked for.
    StreamServer(Listening listening, std::string token);
    ~StreamServer();
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    // Binds and starts answering. False with `error` set when it cannot (the address is taken).
    bool Start(std::string& error);
    // The port bound (the one given, or the one the system chose for port 0).
    uint16_t Port() const { return port_.load(); }
    // Ends every request (their reads are aborted, their handles closed) and stops listening.
    void Stop();
    // A download this program opens and keeps open: its stream is served even before the
    // service lists it (while it is still opening), and a request for it waits until it is ready.
    void Hold(const std::string& uri);
    void Forget(const std::string& uri);
    // Hands over `file`, an open handle of the download of `uri`: the server keeps it open (the
    // service keeps the download going) until the download is paused, removed or cleared through
    // the API, or the server stops.
    void Keep(const std::string& uri, PYRFileHandle file);

private:
    friend struct ServerCallbacks;

    // Called on the polling thread.
    int Answer(MHD_Connection* connection, const char* url, const char* method, const char* upload,
               size_t* uploadSize, void** context);
    // A piece of a POST body, or its end (then the call goes to the pump).
    int Receive(Request& request, const char* upload, size_t* uploadSize);
    // A short plain-text answer, with one more header when `header` is given.
    int Refuse(MHD_Connection* connection, unsigned status, const char* text,
               const char* header = nullptr, const char* value = nullptr);
    int AnswerStream(Request& request);
    int AnswerApi(Request& request);
    long ReadBody(Request& request, uint64_t position, char* buffer, size_t max);
    void Completed(Request* request);
    // Stop() with the server running: every request ended, the HTTP library stopped.
    void StopServing();
    // Suspends `request` and hands it to the pump; false when the server is stopping.
    bool HandToPump(Request& request);

    // The pump thread.
    void Pump();
    bool Step(Request& request, int64_t now);
    void Lookup(Request& request);
    // The entry of the service's list (with a handle) whose source has stream id `id`; null for
    // none.
    static PYRFileListEntry* FindListed(PYRFileList* list, const std::string& id);
    // Opens `uri` without waiting for it and without starting the service: PYR_OK with the
    // handle (the download may still be opening), else the open's failure and no handle.
    static PYRResult OpenWithoutWaiting(const std::string& uri, PYRFileHandle* file);
    // The calls of the API (ServeApi.cpp), on the pump thread.
    void CallApi(Request& request);
    void ListDownloads(Request& request);
    void OpenDownload(Request& request);
    void ChangeDownload(Request& request);
    void DescribeCache(Request& request);
    void ClearCache(Request& request);
    // Closes the handles kept open (all, or only the one of `id`).
    void ReleaseOpened(const std::string& id = {});
    // A finished stream's handle, closed by the pump, and its download's id (empty when it was
    // not counted).
    struct Closing {
        PYRFileHandle file;
        std::string id;
    };
    void CloseStreams(std::vector<Closing> streams);

    Listening listening_; // as asked for (port 0: any)
    const std::string token_;
    // The port bound: the one asked for, or the system's choice for port 0, known only once the
    // HTTP library listens (its thread may answer by then).
    std::atomic<uint16_t> port_;
    MHD_Daemon* daemon_ = nullptr;
    std::atomic<bool> starting_{true}; // the HTTP library's messages are shown only while true
    std::thread pump_;
    std::vector<Request*> waiting_; // the pump's: requests it looks at again
    std::set<std::string> pausing_; // the pump's: ids paused through the API, not yet resumed
    int epoll_ = -1;
    int wake_ = -1; // eventfd: new work for the pump, or the stop

    std::mutex lock_;
    bool stopping_ = false;
    std::vector<Request*> incoming_;          // handed to the pump, not yet taken
    std::vector<Closing> closing_;            // handles of completed requests, to be closed
    std::map<std::string, int> streams_;      // open stream handles by download id
    std::map<std::string, std::string> held_; // URIs of Hold() by download id
    // Downloads kept open (Keep(), or opened through the API) by download id.
    struct Opened {
        PYRFileHandle file;
        std::string uri;
    };
    std::map<std::string, Opened> opened_;
};

} // namespace korvo::cli::serve
