// The JSON API of `korvo serve` that its page uses: the downloads with their chunk maps, opening,
// pausing, resuming and removing one, and the cache. Every call runs on the pump thread.
#include "Korvo.h"
#include "ServeRequest.h"
#include "ServeServer.h"

#include <microhttpd.h>
#include <set>

namespace korvo::cli::serve {

namespace {

// Cells of a download's chunk map, whatever its size.
constexpr uint64_t kMapCells = 200;

// The chunk map of a download: one digit per cell of the file, '2' held, '1' partly held, '0'
// missing, '3' missing and waited for by a stream of this server. Empty while the download's
// size is unknown.
std::string ChunkMap(const PYRFileInfo* info, const std::vector<ByteRange>& wanted) {
    // A missing info or a total size of 0 gives an empty map.
    if (info == nullptr || info->totalSize == 0) {
        return {};
    }
    const uint64_t size = info->totalSize;
    std::string map(kMapCells, '0');
    for (uint64_t cell = 0; cell < kMapCells; ++cell) {
        // Cell bounds are computed in 128 bits so that size * cell cannot overflow for sizes near
        // 2^64. For size 1000, cell 3 spans bytes 15 to 19.
        const auto first =
            static_cast<uint64_t>(static_cast<unsigned __int128>(size) * cell / kMapCells);
        auto end =
            static_cast<uint64_t>(static_cast<unsigned __int128>(size) * (cell + 1) / kMapCells);
        if (end <= first) {
            end = first + 1; // a file of fewer bytes than cells: each cell shows one byte
        }
        // `at` is clamped to the last byte and `length` to the file's end, so each query stays
        // inside the file and is at least one byte long. For size 50, cells 0 through 3 all query
        // byte 0.
        const uint64_t at = std::min(first, size - 1);
        const uint64_t length = std::min(end, size) - at;
        uint64_t held = 0;
        // Without a chunk bitmap the library gives no per-range data, so a cell counts as fully
        // held only once the whole file is valid.
        if (info->chunkBitmap == nullptr) {
            held = info->validBytes >= size ? length : 0;
        } else if (PYRGetFileValidBytes(info, at, length, &held, PYR_VALID_BYTES_ALL) != PYR_OK) {
            held = 0;
        }
        char& c = map[cell];
        c = held >= length ? '2' : held != 0 ? '1' : '0';
        // Ranges are inclusive at both ends. Any cell not fully held that overlaps a waited-for
        // range becomes '3'.
        for (const ByteRange& w : wanted) {
            if (c != '2' && w.first < at + length && at <= w.last) {
                c = '3';
            }
        }
    }
    return map;
}

// Builds a JSON object with one "error" member; the text goes through JsonString for escaping.
std::string Error(const std::string& text) {
    return "{\"error\":" + JsonString(text) + "}";
}

} // namespace

// Only sets request.status and request.body; paths that no route matches answer 404.
void StreamServer::CallApi(Request& request) {
    switch (request.route) {
    case ApiRoute::List:
    case ApiRoute::One:
        ListDownloads(request);
        return;
    case ApiRoute::Open:
        OpenDownload(request);
        return;
    case ApiRoute::Pause:
    case ApiRoute::Resume:
    case ApiRoute::Remove:
        ChangeDownload(request);
        return;
    case ApiRoute::Cache:
        DescribeCache(request);
        return;
    case ApiRoute::Clear:
        ClearCache(request);
        return;
    case ApiRoute::None:
        break;
    }
    request.status = MHD_HTTP_NOT_FOUND;
    request.body = Error("no such call");
}

// The List route wraps every entry in {"downloads":[...]}. The One route answers a single bare
// object for the entry whose id matches, or 404 when none does.
void StreamServer::ListDownloads(Request& request) {
    PYRFileList* list = nullptr;
    const PYRResult r = PYRGetFileList(&list);
    if (r != PYR_OK) {
        request.status = MHD_HTTP_SERVICE_UNAVAILABLE;
        request.body = Error(ErrorText(r));
        return;
    }
    // The stream counts are copied under lock_, so the lock is not held during the library calls
    // and the JSON building that follow.
    std::map<std::string, int> streams;
    {
        std::lock_guard<std::mutex> hold(lock_);
        streams = streams_;
    }
    // The ranges this server's streams wait for: the only readers' wants the library shows.
    std::map<std::string, std::vector<ByteRange>> wanted;
    // Each waiting request in the Reading phase with a non-zero want adds the inclusive range from
    // at to at+want-1; for example, at 100 with want 50 gives 100..149.
    for (const Request* w : waiting_) {
        if (w->phase == Phase::Reading && w->want != 0) {
            wanted[w->id].push_back({w->at, w->at + w->want - 1});
        }
    }
    std::string body = request.route == ApiRoute::List ? "{\"downloads\":[" : "";
    bool first = true;
    for (const PYRFileListEntry* e = list->first; e != nullptr; e = e->next) {
        const std::string uri = Utf8(e->uri);
        const std::string id = StreamId(uri);
        if (request.route == ApiRoute::One && id != request.id) {
            continue;
        }
        const std::string name = NameOfUri(uri);
        body += first ? "{" : ",{";
        first = false;
        body += "\"id\":" + JsonString(id) + ",\"uri\":" + JsonString(uri) +
                ",\"name\":" + JsonString(name) + ",\"stream\":" + JsonString(StreamPath(uri)) +
                ",\"media\":" + JsonString(BrowserMediaOf(name));
        const auto open = streams.find(id);
        body += ",\"streams\":" + std::to_string(open == streams.end() ? 0 : open->second);
        body += ",\"waiting\":" + std::to_string(wanted[id].size());
        const PYRResult check = PYRFileCheck(e->file);
        const bool paused = PYRFileIsPaused(e->file) == 1;
        // State precedence: a would-block check means opening, then paused, else downloading. Any
        // other failed check replaces this with failed plus its error text. A downloading entry
        // whose valid bytes reach its total size is shown as complete.
        std::string state = check == PYR_WOULD_BLOCK ? "opening"
                            : paused                 ? "paused"
                                                     : "downloading";
        if (check != PYR_OK && check != PYR_WOULD_BLOCK) {
            state = "failed";
            body += ",\"error\":" + JsonString(ErrorText(check));
        }
        if (e->info != nullptr) {
            if (state == "downloading" && e->info->validBytes >= e->info->totalSize) {
                state = "complete";
            }
            body += ",\"size\":" + std::to_string(e->info->totalSize) +
                    ",\"valid\":" + std::to_string(e->info->validBytes) +
                    ",\"rate\":" + std::to_string(e->info->rate / 8);
        }
        body += ",\"paused\":" + std::string(paused ? "true" : "false");
        body += ",\"state\":" + JsonString(state);
        body += ",\"map\":" + JsonString(ChunkMap(e->info, wanted[id]));
        body += "}";
    }
    PYRFreeFileList(list);
    if (request.route == ApiRoute::One) {
        // If `first` is still true, no listed entry matched the id.
        request.status = first ? MHD_HTTP_NOT_FOUND : MHD_HTTP_OK;
        request.body = first ? Error("no such download") : body;
        return;
    }
    request.status = MHD_HTTP_OK;
    request.body = body + "]}";
}

// The URI comes from the form body. An id already in opened_ is not opened a second time, so
// repeating the call just returns the same id, name and stream path.
void StreamServer::OpenDownload(Request& request) {
    const std::string uri = FormValue(request.form, "uri");
    if (uri.empty()) {
        request.status = MHD_HTTP_BAD_REQUEST;
        request.body = Error("no uri given");
        return;
    }
    const std::string id = StreamId(uri);
    bool kept = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        kept = opened_.count(id) != 0;
    }
    if (!kept) {
        // Kept open while the server runs, as the downloads of --open are: the service keeps
        // it going, and its stream is served while it still opens.
        PYRFileHandle file = nullptr;
        const PYRResult r = OpenWithoutWaiting(uri, &file);
        if (r != PYR_OK) {
            // An invalid parameter is reported as 400 and any other library failure as 502.
            request.status = r == PYR_INVALID_PARAM ? MHD_HTTP_BAD_REQUEST : MHD_HTTP_BAD_GATEWAY;
            request.body = Error("cannot open " + uri + ": " + ErrorText(r));
            return;
        }
        // Hold comes before Keep, the same order CommandServe uses for --open.
        Hold(uri);
        Keep(uri, file);
    }
    request.status = MHD_HTTP_OK;
    request.body = "{\"id\":" + JsonString(id) + ",\"name\":" + JsonString(NameOfUri(uri)) +
                   ",\"stream\":" + JsonString(StreamPath(uri)) + "}";
}

void StreamServer::ChangeDownload(Request& request) {
    PYRFileList* list = nullptr;
    PYRResult r = PYRGetFileList(&list);
    if (r != PYR_OK) {
        request.status = MHD_HTTP_SERVICE_UNAVAILABLE;
        request.body = Error(ErrorText(r));
        return;
    }
    PYRFileHandle file = nullptr;
    std::string uri;
    // The id is matched against the list, so only downloads the service currently lists can be
    // changed.
    if (const PYRFileListEntry* e = FindListed(list, request.id)) {
        file = e->file;
        uri = Utf8(e->uri);
    }
    // The service pauses or removes a download once no reader uses it: this server lets go of
    // its own handle first (its streams still hold theirs until they end).
    if (file == nullptr) {
        r = PYR_INVALID_FILE_HANDLE;
    } else if (request.route == ApiRoute::Remove) {
        // pausing_ keeps the ids paused through this API; removing or resuming one takes its id
        // out again.
        ReleaseOpened(request.id);
        pausing_.erase(request.id);
        r = PYRFileRemove(file, 1, 1);
    } else if (request.route == ApiRoute::Pause) {
        ReleaseOpened(request.id);
        r = PYRFilePause(file, 1);
        pausing_.insert(request.id);
    } else {
        r = PYRFilePause(file, 0);
        pausing_.erase(request.id);
        // Kept going again while the server runs.
        if (r == PYR_OK && PYRFileAddRef(file) == PYR_OK) {
            Keep(uri, file);
        }
    }
    PYRFreeFileList(list);
    // Order of answers: no matching download gives 404, a library error gives 502, and otherwise
    // {"ok":true}.
    if (file == nullptr) {
        request.status = MHD_HTTP_NOT_FOUND;
        request.body = Error("no such download");
    } else if (r != PYR_OK) {
        request.status = MHD_HTTP_BAD_GATEWAY;
        request.body = Error(ErrorText(r));
    } else {
        request.status = MHD_HTTP_OK;
        request.body = "{\"ok\":true}";
    }
}

void StreamServer::DescribeCache(Request& request) {
    // The service's download directory, and the directories complete downloads lie in.
    std::vector<std::string> directories;
    uint32_t size = 0;
    // A first call with no buffer is expected to report PYR_OUT_OF_MEMORY and set `size` in bytes;
    // the buffer is then sized in char16_t units from it.
    if (PYRGetConfigurationPath(2, nullptr, &size) == PYR_OUT_OF_MEMORY && size != 0) {
        std::u16string path(size / sizeof(char16_t), u'\0');
        if (PYRGetConfigurationPath(2, path.data(), &size) == PYR_OK) {
            directories.push_back(Utf8(path.c_str()));
        }
    }
    PYRFileList* list = nullptr;
    if (PYRGetFileList(&list) == PYR_OK) {
        for (const PYRFileListEntry* e = list->first; e != nullptr; e = e->next) {
            size = 0;
            if (PYRFileGetOutputPath(e->file, nullptr, &size) != PYR_OUT_OF_MEMORY || size == 0) {
                continue;
            }
            std::u16string path(size / sizeof(char16_t), u'\0');
            if (PYRFileGetOutputPath(e->file, path.data(), &size) == PYR_OK) {
                const std::string text = Utf8(path.c_str());
                const size_t slash = text.rfind('/');
                // Output paths whose only slash is the leading one add no directory.
                if (slash != std::string::npos && slash != 0) {
                    directories.push_back(text.substr(0, slash));
                }
            }
        }
        PYRFreeFileList(list);
    }
    std::set<std::string> seen;
    std::string body = "{\"directories\":[";
    bool first = true;
    for (std::string directory : directories) {
        // Trailing slashes are stripped, keeping a lone "/", before deduplication, so "/a/" and
        // "/a" are counted once. Directories whose cache configuration cannot be read are left
        // out.
        while (directory.size() > 1 && directory.back() == '/') {
            directory.pop_back();
        }
        if (!seen.insert(directory).second) {
            continue;
        }
        PYRCacheConfig config{};
        const std::u16string path = Utf16(directory);
        if (PYRGetCacheConfig(path.c_str(), &config) != PYR_OK) {
            continue;
        }
        body += first ? "{" : ",{";
        first = false;
        body += "\"path\":" + JsonString(directory) +
                ",\"used\":" + std::to_string(config.currentSize) +
                ",\"limit\":" + std::to_string(config.maxSize) + "}";
    }
    request.status = MHD_HTTP_OK;
    request.body = body + "]}";
}

void StreamServer::ClearCache(Request& request) {
    // The downloads this server opened would stay while it holds them.
    ReleaseOpened();
    const PYRResult r = PYRClearCache();
    request.status = r == PYR_OK ? MHD_HTTP_OK : MHD_HTTP_BAD_GATEWAY;
    request.body = r == PYR_OK ? "{\"ok\":true}" : Error(ErrorText(r));
}

// An empty id releases every entry; otherwise only the matching one. Handles are collected under
// lock_ and closed after it is released, and each id is also dropped from held_.
void StreamServer::ReleaseOpened(const std::string& id) {
    std::vector<PYRFileHandle> closing;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto it = opened_.begin(); it != opened_.end();) {
            if (!id.empty() && it->first != id) {
                ++it;
                continue;
            }
            closing.push_back(it->second.file);
            held_.erase(it->first);
            it = opened_.erase(it);
        }
    }
    for (PYRFileHandle file : closing) {
        PYRFileClose(file);
    }
}

} // namespace korvo::cli::serve
