// `korvo serve` streams of downloads in progress, read by real clients: curl for byte ranges,
// ffprobe and ffmpeg for a video whose index sits at its end, a client that hangs up, and 64
// clients at once.
#include "ServeFixture.h"
#include "fixtures/PacedSource.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

namespace korvo::test::serve {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kSize = 2ull << 20;
#else
constexpr uint64_t kSize = 6ull << 20;
#endif

// The id part of a stream path "/stream/<id>/<name>".
std::string IdOf(const std::string& path) {
    const size_t start = std::string("/stream/").size();
    return path.substr(start, path.find('/', start) - start);
}

// curl's view of one request: the status, the headers it printed and the body.
struct CurlReply {
    int status = 0;
    std::string headers;
    std::string body;
};

CurlReply Curl(const std::vector<std::string>& options, const std::string& url) {
    const std::string dir = MakeTempDir("curl");
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "-D",          dir + "/headers", "-o",
                                  dir + "/body",   "-w", "%{http_code}"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    CurlReply reply;
    std::string code;
    RunProgram(argv, &code);
    reply.status = std::atoi(code.c_str());
    reply.headers = ReadFile(dir + "/headers");
    if (std::filesystem::exists(dir + "/body")) {
        reply.body = ReadFile(dir + "/body");
    }
    return reply;
}

// A paced source of pattern bytes named clip.mp4, opened through `korvo serve --open`.
class ServeStreams : public ServeTest {
protected:
    void Open(PacedSource& source, const std::string& name = "/clip.mp4") {
        ASSERT_TRUE(source.Start());
        const std::vector<std::string> lines = Serve({"--open", source.Url(name)}, 1);
        ASSERT_EQ(lines.size(), 1u);
        address_ = lines[0];
        path_ = PathOf(address_);
        id_ = IdOf(path_);
        // The address comes at once; the download is listed once it is open.
        ASSERT_TRUE(WaitUntil([&] { return StreamsOf(id_) >= 0; }, 60s));
    }

    std::string address_; // as printed
    std::string path_;
    std::string id_;
};

TEST_F(ServeStreams, RangesHeadAndTypesMatchTheSource) {
    // Slow enough that the first requests find the download in progress.
    PacedSource source(kSize, 32 << 10, 20);
    Open(source);
    const std::string& body = source.Body();
    EXPECT_EQ(path_.substr(path_.rfind('/')), "/clip.mp4") << address_;
    const std::string size = std::to_string(kSize);
    const std::string half = std::to_string(kSize / 2);
    struct Case {
        std::vector<std::string> options;
        int status;
        uint64_t first, last; // the bytes expected, inclusive (status 206 and 200)
        std::string contentRange;
    } const cases[] = {
        {{"-r", half + "-" + std::to_string(kSize / 2 + 99999)},
         206,
         kSize / 2,
         kSize / 2 + 99999,
         "bytes " + half + "-" + std::to_string(kSize / 2 + 99999) + "/" + size},
        {{"-r", "1000-"},
         206,
         1000,
         kSize - 1,
         "bytes 1000-" + std::to_string(kSize - 1) + "/" + size},
        {{"-r", "-70000"},
         206,
         kSize - 70000,
         kSize - 1,
         "bytes " + std::to_string(kSize - 70000) + "-" + std::to_string(kSize - 1) + "/" + size},
        {{"-r", "0-0"}, 206, 0, 0, "bytes 0-0/" + size},
        // The last byte asked for lies past the end: up to the end.
        {{"-r", std::to_string(kSize - 10) + "-" + std::to_string(kSize + 100)},
         206,
         kSize - 10,
         kSize - 1,
         "bytes " + std::to_string(kSize - 10) + "-" + std::to_string(kSize - 1) + "/" + size},
        {{}, 200, 0, kSize - 1, ""},
        // Several ranges, or one that cannot be read: the whole file, as common servers answer.
        {{"-r", "0-9,100-109"}, 200, 0, kSize - 1, ""},
        {{"-H", "Range: bytes=9-1"}, 200, 0, kSize - 1, ""},
        {{"-H", "Range: lines=1-2"}, 200, 0, kSize - 1, ""},
        // Beyond the end.
        {{"-r", size + "-"}, 416, 0, 0, "bytes */" + size},
        {{"-r", "-0"}, 416, 0, 0, "bytes */" + size},
    };
    for (const Case& c : cases) {
        const std::string what = c.options.empty() ? "no range" : c.options.back();
        const CurlReply reply = Curl(c.options, address_);
        EXPECT_EQ(reply.status, c.status) << what << "\n" << reply.headers;
        EXPECT_NE(reply.headers.find("Accept-Ranges: bytes"), std::string::npos) << what;
        if (c.status == 416) {
            EXPECT_NE(reply.headers.find("Content-Range: " + c.contentRange + "\r\n"),
                      std::string::npos)
                << what << "\n"
                << reply.headers;
            continue;
        }
        EXPECT_NE(reply.headers.find("Content-Type: video/mp4\r\n"), std::string::npos) << what;
        EXPECT_NE(
            reply.headers.find("Content-Length: " + std::to_string(c.last - c.first + 1) + "\r\n"),
            std::string::npos)
            << what << "\n"
            << reply.headers;
        if (!c.contentRange.empty()) {
            EXPECT_NE(reply.headers.find("Content-Range: " + c.contentRange + "\r\n"),
                      std::string::npos)
                << what << "\n"
                << reply.headers;
        }
        EXPECT_TRUE(reply.body == body.substr(c.first, c.last - c.first + 1))
            << what << ": " << reply.body.size() << " bytes";
    }

    // HEAD: the headers of the whole file, no body.
    const HttpReply head = Fetch(port_, Request("HEAD", path_, port_), true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("content-length"), size);
    EXPECT_EQ(head.Header("accept-ranges"), "bytes");
    EXPECT_EQ(head.Header("content-type"), "video/mp4");
    EXPECT_TRUE(head.body.empty());

    // Ids that name no download the service holds, and paths that are not streams (nor files of
    // the page at /).
    const std::string notStreams[] = {"/stream/0123456789abcdef/clip.mp4",
                                      "/stream/" + id_,
                                      "/stream/" + id_ + "/",
                                      "/etc/passwd",
                                      "/stream/../../etc/passwd",
                                      "/stream/",
                                      "/index.htm"};
    for (const std::string& path : notStreams) {
        EXPECT_EQ(Fetch(port_, Request("GET", path, port_)).status, 404) << path;
    }
}

// ffmpeg makes a small real video whose index (moov) sits at its end; a player must read that end
// first, then seek far into the file, while the download creeps along.
TEST_F(ServeStreams, FfprobeAndFfmpegSeekInADownloadInProgress) {
    const std::string dir = MakeTempDir("video");
    const std::string video = MakeVideoIndexedAtTheEnd(dir);
    ASSERT_FALSE(video.empty());
    const std::string made = dir + "/made.mp4";
    // All connections together at ~1/8 of the file a second: the file takes seconds.
    PacedSource source(video, 16 << 10, 2);
    source.CapTotal(video.size() / 8);
    Open(source, "/made%20by%20ffmpeg.mp4");
    EXPECT_EQ(path_.substr(path_.rfind('/')), "/made%20by%20ffmpeg.mp4");

    std::string probed;
    ASSERT_EQ(RunProgram({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                          "format=duration:stream=codec_name", "-of", "default=nw=1", address_},
                         &probed),
              0);
    std::printf("ffprobe done with %lld of %zu bytes downloaded\n", FieldOf(id_, "valid"),
                video.size());
    EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed;
    EXPECT_NE(probed.find("duration=20.0"), std::string::npos) << probed;

    // One frame 17 s in: the player asks for the bytes there (and the index at the end) first.
    const std::string frame = dir + "/frame.png";
    ASSERT_EQ(RunProgram({"/usr/bin/ffmpeg", "-v", "error", "-y", "-ss", "17", "-i", address_,
                          "-frames:v", "1", frame}),
              0);
    std::printf("the seek done with %lld of %zu bytes downloaded\n", FieldOf(id_, "valid"),
                video.size());
    EXPECT_GT(std::filesystem::file_size(frame), 1000u);
    // Decoding the same instant from the file itself gives the same picture.
    const std::string direct = dir + "/direct.png";
    ASSERT_EQ(RunProgram({"/usr/bin/ffmpeg", "-v", "error", "-y", "-ss", "17", "-i", made,
                          "-frames:v", "1", direct}),
              0);
    EXPECT_TRUE(ReadFile(frame) == ReadFile(direct));
}

// A client that hangs up while its range waits for bytes the source holds back: the server's
// read of it ends and its handle is closed at once, not when the bytes come.
TEST_F(ServeStreams, AClientThatHangsUpReleasesItsRead) {
    PacedSource source(kSize, 32 << 10, 5);
    source.HoldAfter(16 << 10); // every answer stalls early: the end never comes whole
    Open(source);
    EXPECT_EQ(StreamsOf(id_), 0);
    for (int round = 0; round < 3; ++round) {
        const int fd = Connect(port_);
        ASSERT_GE(fd, 0);
        const std::string request = Request(
            "GET", path_, port_, "Range: bytes=" + std::to_string(kSize - 100000) + "-\r\n");
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        EXPECT_TRUE(WaitUntil([&] { return StreamsOf(id_) == 1; }, 30s)) << round;
        // The range waits: whatever came is short of it.
        std::string got(200000, '\0');
        const ssize_t n = ::recv(fd, got.data(), got.size(), MSG_DONTWAIT);
        EXPECT_LT(n, 100000) << round;
        ::close(fd);
        EXPECT_TRUE(WaitUntil([&] { return StreamsOf(id_) == 0; }, 30s)) << round;
    }
    // The server still answers what is there.
    const HttpReply first = Fetch(port_, Request("GET", path_, port_, "Range: bytes=0-999\r\n"));
    EXPECT_EQ(first.status, 206);
    EXPECT_TRUE(first.body == source.Body().substr(0, 1000));

    // An interrupt while a range waits: the server ends it (the client sees the connection
    // close before the range is whole) and exits cleanly (TearDown checks the status).
    HttpReply waiting;
    std::thread client(
        [&] { waiting = Fetch(port_, Request("GET", path_, port_, "Range: bytes=-100000\r\n")); });
    EXPECT_TRUE(WaitUntil([&] { return StreamsOf(id_) == 1; }, 30s));
    serve_.Kill(SIGTERM);
    EXPECT_EQ(serve_.Wait(30s), 0) << ReadFile(serveErr_);
    client.join();
    EXPECT_FALSE(waiting.complete);
}

// The source changes while a client reads the whole file: the download starts over for the new
// version, and the client's answer ends with the connection closed, holding only bytes of the
// version it began with.
TEST_F(ServeStreams, ADownloadReplacedWhileServedEndsItsStreams) {
    // Large and slow enough that the change comes long before the end.
    constexpr uint64_t kLarge = 8ull << 20;
    const std::string a = PatternBytes(kLarge, 3);
    VersionedServer server({a, "\"a\"", "", 20});
    ASSERT_TRUE(server.Start());
    const std::vector<std::string> lines = Serve({"--open", server.Url("/r.bin")}, 1);
    ASSERT_EQ(lines.size(), 1u);
    const std::string path = PathOf(lines[0]);
    HttpReply whole;
    std::thread client([&] { whole = Fetch(port_, Request("GET", path, port_)); });
    ASSERT_TRUE(WaitUntil([&] { return server.Server().BytesSent() >= kLarge / 8; }, 60s));
    server.Set({PatternBytes(kLarge, 4), "\"b\"", "", 20});
    client.join();
    EXPECT_EQ(whole.status, 200);
    EXPECT_FALSE(whole.complete) << whole.body.size();
    EXPECT_TRUE(whole.body == a.substr(0, whole.body.size()));
}

// `korvo serve --open` prints the address at once; a request for it while the source has not
// answered yet waits for the download, and requests for another download are answered meanwhile.
TEST_F(ServeStreams, ARequestWaitsForADownloadStillOpening) {
    PacedSource ready(kSize, 32 << 10, 1);
    ASSERT_TRUE(ready.Start());
    PacedSource late(300000, 16 << 10, 1);
    late.SetLeadMs(4000); // the first answer starts 4 s late
    ASSERT_TRUE(late.Start());
    // The ready one first: its line comes once it is open, the late one's right after.
    const std::vector<std::string> lines =
        Serve({"--open", ready.Url("/ready.mp4"), "--open", late.Url("/late.webm")}, 2);
    ASSERT_EQ(lines.size(), 2u);
    std::atomic<bool> answered{false};
    HttpReply waited;
    std::thread client([&] {
        waited = Fetch(port_, Request("GET", PathOf(lines[1]), port_));
        answered.store(true);
    });
    const HttpReply other =
        Fetch(port_, Request("GET", PathOf(lines[0]), port_, "Range: bytes=0-99\r\n"));
    EXPECT_EQ(other.status, 206);
    EXPECT_TRUE(other.body == ready.Body().substr(0, 100));
    EXPECT_FALSE(answered.load()) << "the late source answered already";
    late.SetLeadMs(0); // the requests after the first one come at once
    client.join();
    EXPECT_EQ(waited.status, 200);
    EXPECT_EQ(waited.Header("content-type"), "video/webm");
    EXPECT_TRUE(waited.body == late.Body());
}

// Players open several connections per stream and abandon them when they seek: 64 at once, at
// random ranges of one download in progress, all answered byte for byte.
TEST_F(ServeStreams, SixtyFourClientsAtRandomRanges) {
    PacedSource source(kSize, 32 << 10, 20);
    Open(source);
    constexpr int kClients = 64;
    std::vector<std::thread> clients;
    std::vector<HttpReply> replies(kClients);
    std::vector<std::pair<uint64_t, uint64_t>> ranges(kClients);
    std::mt19937_64 random(20261214);
    for (auto& [first, last] : ranges) {
        first = random() % kSize;
        last = std::min<uint64_t>(kSize - 1, first + random() % (512 << 10));
    }
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            replies[i] = Fetch(port_, Request("GET", path_, port_,
                                              "Range: bytes=" + std::to_string(ranges[i].first) +
                                                  "-" + std::to_string(ranges[i].second) + "\r\n"));
        });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    for (int i = 0; i < kClients; ++i) {
        const auto [first, last] = ranges[i];
        EXPECT_EQ(replies[i].status, 206) << i;
        EXPECT_TRUE(replies[i].complete) << i;
        EXPECT_TRUE(replies[i].body == source.Body().substr(first, last - first + 1))
            << i << ": " << first << "-" << last;
    }
    EXPECT_TRUE(WaitUntil([&] { return StreamsOf(id_) == 0; }, 30s));
}

// 64 requests of one download all waiting at once (its source stalls every answer early), then
// all dropped: each holds a stream while it waits, and each releases it when its client goes.
TEST_F(ServeStreams, SixtyFourWaitingClientsAtOnce) {
    PacedSource source(kSize, 16 << 10, 1);
    source.HoldAfter(16 << 10);
    Open(source);
    constexpr int kClients = 64;
    std::vector<int> sockets;
    for (int i = 0; i < kClients; ++i) {
        // Past the first MiB: none of it ever comes whole.
        const uint64_t first =
            (1u << 20) + static_cast<uint64_t>(i) * ((kSize - (2u << 20)) / kClients);
        const int fd = Connect(port_);
        ASSERT_GE(fd, 0);
        sockets.push_back(fd);
        const std::string request = Request("GET", path_, port_,
                                            "Range: bytes=" + std::to_string(first) + "-" +
                                                std::to_string(first + (256 << 10)) + "\r\n");
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    EXPECT_TRUE(WaitUntil([&] { return StreamsOf(id_) == kClients; }, 30s)) << StreamsOf(id_);
    for (int fd : sockets) {
        ::close(fd);
    }
    EXPECT_TRUE(WaitUntil([&] { return StreamsOf(id_) == 0; }, 30s)) << StreamsOf(id_);
}

} // namespace
} // namespace korvo::test::serve
