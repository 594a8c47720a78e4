// Helpers of the transfer stream tests: opening a stream, reading it whole, the request texts a
// transfer sends and a fixture server serving one body.
#pragma once

#include "HttpFixtureServer.h"
#include "common/TestSupport.h"
#include "http/PoolAllocator.h"
#include "http/TransferStream.h"
#include "os/KorvoTime.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace transfer_test {

using namespace kvhttp;
using korvo::test::FixtureAction;
using korvo::test::FixtureReply;
using korvo::test::FixtureRequest;
using korvo::test::HttpFixtureServer;
using korvo::test::PatternBytes;
using korvo::test::ResourceOptions;

using StreamPtr = TransferStreamPtr;

inline StreamPtr Open(const std::string& url, const TransferOptions* options = nullptr) {
    return StreamPtr(TransferStream::Create(url.c_str(), nullptr, options));
}

// Reads the whole resource with blocking reads of `chunk` bytes.
inline UFResult ReadAll(TransferStream* s, std::string* out, uint32_t chunk = 50000) {
    std::vector<char> buf(chunk);
    for (;;) {
        uint32_t n = chunk;
        UFResult r = s->Read(buf.data(), &n, true);
        if (r == UF_END_OF_FILE)
            return UF_OK;
        if (r != UF_OK)
            return r;
        out->append(buf.data(), n);
        if (n == 0)
            return UF_FAIL; // a blocking read must deliver or end
    }
}

inline std::string Port(const HttpFixtureServer& server) {
    return std::to_string(server.Port());
}

inline std::string FirstRequestText(const std::string& target, const HttpFixtureServer& server,
                                    const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + Port(server) +
           "\r\nUser-Agent: Korvo Agent\r\n" + extra +
           "Range: bytes=0-65535\r\nConnection: Keep-Alive\r\n\r\n";
}

inline std::string WholeRequestText(const std::string& target, const HttpFixtureServer& server) {
    return "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + Port(server) +
           "\r\nUser-Agent: Korvo Agent\r\nConnection: Keep-Alive\r\n\r\n";
}

// A server that serves `body` at every path with `options`.
inline HttpFixtureServer::Handler Serve(const std::string& body, ResourceOptions options = {}) {
    return [body, options](const FixtureRequest& r) {
        return HttpFixtureServer::ServeResource(r, body, options);
    };
}

} // namespace transfer_test
