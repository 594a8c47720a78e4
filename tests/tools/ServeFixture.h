// `korvo serve` as users run it, for the tests of its streams and its access rules: a service host
// with temporary directories, a `korvo serve` process on a port of its own choosing, and a plain
// HTTP client that shows every byte and header the server sent.
#pragma once

#include "common/TestSupport.h"

#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace korvo::test::serve {

using namespace std::chrono_literals;

// One answer as the client saw it. `status` is 0 when no status line came; `complete` tells
// whether the body has the length the headers announced.
struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    bool complete = false;
    std::string Header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A connected socket to 127.0.0.1:port, or -1.
inline int Connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// "GET path HTTP/1.1" with Host 127.0.0.1:port, Connection: close and `headers` (each line
// ending in CR LF).
inline std::string Request(const std::string& method, const std::string& path, uint16_t port,
                           const std::string& headers = {}) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: close\r\n" + headers + "\r\n";
}

// Sends `request` and reads until the server closes (or `timeout` passes).
inline HttpReply Fetch(uint16_t port, const std::string& request, bool head = false,
                       std::chrono::milliseconds timeout = 60s) {
    HttpReply reply;
    const int fd = Connect(port);
    if (fd < 0) {
        return reply;
    }
    std::string raw;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            raw.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    const size_t end = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) {
        return reply;
    }
    reply.status = std::atoi(raw.c_str() + 9);
    size_t line = raw.find("\r\n") + 2;
    while (line < end) {
        const size_t next = raw.find("\r\n", line);
        const size_t colon = raw.find(':', line);
        if (colon != std::string::npos && colon < next) {
            std::string name = raw.substr(line, colon - line);
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            size_t value = colon + 1;
            while (value < next && raw[value] == ' ') {
                ++value;
            }
            reply.headers[name] = raw.substr(value, next - value);
        }
        line = next + 2;
    }
    reply.body = raw.substr(end + 4);
    const std::string length = reply.Header("content-length");
    reply.complete =
        head ? reply.body.empty() : !length.empty() && std::stoull(length) == reply.body.size();
    return reply;
}

// Runs `program args...` to the end, standard output into `out` (when given); its exit status.
inline int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr,
                      std::chrono::milliseconds timeout = 60s) {
    const ProgramRun run =
        RunToEnd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), timeout);
    if (out != nullptr) {
        *out = run.out;
    }
    if (run.status != 0) {
        std::fprintf(stderr, "%s exited %d: %s\n", argv[0].c_str(), run.status, run.err.c_str());
    }
    return run.status;
}

// The complete lines of `text` (a last one without its newline is left out).
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(text.substr(at, nl - at));
    }
    return lines;
}

// A small real video made by ffmpeg in `dir` (20 s of H.264 in MP4, about 3 Mbit/s) whose index
// (moov) sits at its end, as players meet it: they must read that end first. Its bytes; empty
// (with a test failure) when it could not be made so.
inline std::string MakeVideoIndexedAtTheEnd(const std::string& dir) {
    const std::string made = dir + "/made.mp4";
    if (RunProgram({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=duration=20:size=640x360:rate=25,noise=alls=30:allf=t", "-c:v",
                    "libx264", "-preset", "ultrafast", "-b:v", "3M", "-g", "25", "-pix_fmt",
                    "yuv420p", made}) != 0) {
        ADD_FAILURE() << "ffmpeg could not make the video";
        return {};
    }
    const std::string video = ReadFile(made);
    if (video.rfind("moov") < video.find("mdat")) {
        ADD_FAILURE() << "the index is not at the end";
        return {};
    }
    return video;
}

// A service host with temporary work and download directories, started and stopped through
// `korvo service`, and a `korvo serve` started by Serve().
class ServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RunProgram({KORVO_PROGRAM, "service", "start", "--work", MakeTempDir("work"),
                              "--downloads", MakeTempDir("downloads")}),
                  0);
    }
    void TearDown() override {
        if (serve_.Running()) {
            // An interrupt stops the server cleanly, whatever its streams wait for.
            serve_.Kill(SIGTERM);
            EXPECT_EQ(serve_.Wait(30s), 0) << ReadFile(serveErr_);
        }
        EXPECT_EQ(RunProgram({KORVO_PROGRAM, "service", "stop"}), 0);
    }

    // Starts `korvo serve --listen 127.0.0.1:0 args...` and waits for the address line and one
    // line per --open. The lines after the first are returned.
    std::vector<std::string> Serve(const std::vector<std::string>& args, size_t opens) {
        std::vector<std::string> argv{"serve", "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string dir = MakeTempDir("serve");
        serveErr_ = dir + "/err";
        EXPECT_TRUE(serve_.Start(KORVO_PROGRAM, argv, dir + "/out", serveErr_));
        std::vector<std::string> lines;
        const bool up = WaitUntil(
            [&] {
                lines = Lines(ReadFile(dir + "/out"));
                return lines.size() >= 1 + opens || !serve_.Running();
            },
            60s);
        EXPECT_TRUE(up && lines.size() >= 1 + opens) << ReadFile(serveErr_);
        if (lines.empty()) {
            return {};
        }
        // "listening on http://127.0.0.1:PORT/"
        const size_t colon = lines[0].rfind(':');
        port_ = static_cast<uint16_t>(std::atoi(lines[0].c_str() + colon + 1));
        EXPECT_NE(port_, 0) << lines[0];
        lines.erase(lines.begin());
        return lines;
    }

    // The path part of a printed stream address.
    static std::string PathOf(const std::string& address) {
        const size_t slash = address.find('/', address.find("://") + 3);
        return slash == std::string::npos ? std::string() : address.substr(slash);
    }

    // A number of the download `id` in the server's list ("streams", "valid", "size"); -1 when
    // the download or the field is not there.
    long long FieldOf(const std::string& id, const std::string& name) {
        const HttpReply list = Fetch(port_, Request("GET", "/api/downloads", port_));
        const size_t at = list.body.find("\"id\":\"" + id + "\"");
        const size_t end = list.body.find('}', at);
        const size_t field = list.body.find("\"" + name + "\":", at);
        if (list.status != 200 || at == std::string::npos || field == std::string::npos ||
            field > end) {
            return -1;
        }
        return std::atoll(list.body.c_str() + field + name.size() + 3);
    }
    // Open streams of the download `id`.
    int StreamsOf(const std::string& id) { return static_cast<int>(FieldOf(id, "streams")); }

    ChildProcess serve_;
    std::string serveErr_;
    uint16_t port_ = 0;
};

} // namespace korvo::test::serve
