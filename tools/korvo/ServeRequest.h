// One request to `korvo serve`, as the polling thread and the pump hand it to each other.
#pragma once

#include "KorvoDownloadManager.h"
#include "ServeHttp.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct MHD_Connection;

namespace korvo::cli::serve {

class StreamServer;

enum class Phase {
    Receiving, // a POST body is coming in
    Lookup,    // the id is to be found in the service's list
    Opening,   // the download is not ready yet
    Ready,     // the handle is ready (or the answer is known): the response can be made
    Reading,   // a range waits for bytes
    Api,       // a call of the API, to be made by the pump
};

// One request from its first call to its completion. The handle is used by one thread at a time:
// the polling thread while the connection runs, the pump while it is suspended.
struct Request {
    StreamServer* server = nullptr;
    MHD_Connection* connection = nullptr;
    int socket = -1;
    Phase phase = Phase::Lookup;
    std::string id;
    std::string range; // the Range header
    bool hasRange = false;
    // The API call and its body (a POST's, form-encoded); `tooLarge` when it was cut off.
    ApiRoute route = ApiRoute::None;
    std::string form;
    bool tooLarge = false;
    // The answer known before a response: 0 to stream, else an HTTP status with `body`.
    unsigned status = 0;
    std::string body;
    // The stream.
    PYRFileHandle file = nullptr;
    bool counted = false; // counted in the server's streams_
    std::string name;
    PYRFileInfo info{};
    ByteRange bytes;
    int64_t nextLook = 0;
    PYRResult failure = PYR_OK; // a read failed: the response ends with the connection closed
    std::atomic<bool> hungUp{false};
    // Set while the HTTP library's call that handed this request to the pump has not returned:
    // the pump resumes the connection only after it has.
    std::atomic<bool> inCallback{false};
    // A read the pump makes: `want` bytes at `at`, kept in `held` from `heldFrom` on.
    uint64_t at = 0;
    uint32_t want = 0;
    std::vector<uint8_t> held;
    size_t heldFrom = 0;
};

} // namespace korvo::cli::serve
