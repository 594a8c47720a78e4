// Who may use `korvo serve`: requests through a foreign Host name (DNS rebinding) or from a
// foreign page's Origin are refused, a token is asked for when one is set, and one is made up
// when the server listens beyond loopback. `korvo play` hands the stream to the player.
#include "ServeFixture.h"
#include "ServeHttp.h"
#include "fixtures/PacedSource.h"

#include <sys/stat.h>

namespace korvo::test::serve {
namespace {

using korvo::cli::serve::ByteRange;
using korvo::cli::serve::ParseRange;
using korvo::cli::serve::RangeAnswer;

// ServeAccess adds nothing to ServeTest. SetUp starts the download service, and TearDown stops any
// running serve_ and then the service, so every test here runs with a service up.
class ServeAccess : public ServeTest {};

TEST_F(ServeAccess, ForeignHostOriginAndMissingTokenAreRefused) {
    PacedSource source(100000, 16 << 10, 0);
    ASSERT_TRUE(source.Start());
    // Serve waits for the address line plus one line per --open and returns only the latter, so
    // the single --open gives exactly one line: the stream address.
    const std::vector<std::string> lines =
        Serve({"--token", "s3cret", "--open", source.Url("/a.bin")}, 1);
    ASSERT_EQ(lines.size(), 1u);
    // The printed address carries the token, so a player can use it as it is.
    ASSERT_NE(lines[0].find("?token=s3cret"), std::string::npos) << lines[0];
    const std::string path = PathOf(lines[0]);
    // bare is the path without its query, and so without the token. When the path has no '?', find
    // gives npos and substr keeps the whole path.
    const std::string bare = path.substr(0, path.find('?'));
    const std::string port = std::to_string(port_);
    const auto request = [&](const std::string& method, const std::string& target,
                             const std::string& host, const std::string& headers) {
        return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" +
               headers + "\r\n";
    };
    struct Case {
        std::string what;
        std::string method, target, host, headers;
        // Expected status: 200 needs the right token, a loopback Host on the server's port, and
        // its own or no Origin. Token faults give 401, a foreign Host or Origin gives 403, and
        // methods other than GET give 405.
        int status;
    } const cases[] = {
        {"token in the query", "GET", path, "127.0.0.1:" + port, "", 200},
        {"token as a bearer", "GET", bare, "127.0.0.1:" + port, "Authorization: Bearer s3cret\r\n",
         200},
        {"localhost", "GET", path, "localhost:" + port, "", 200},
        {"own origin", "GET", path, "127.0.0.1:" + port,
         "Origin: http://127.0.0.1:" + port + "\r\n", 200},
        {"no token", "GET", bare, "127.0.0.1:" + port, "", 401},
        {"wrong token", "GET", bare + "?token=s3cre", "127.0.0.1:" + port, "", 401},
        {"wrong bearer", "GET", bare, "127.0.0.1:" + port, "Authorization: Bearer s3cretX\r\n",
         401},
        {"list without token", "GET", "/api/downloads", "127.0.0.1:" + port, "", 401},
        {"rebinding host", "GET", path, "attacker.example:" + port, "", 403},
        {"other port", "GET", path, "127.0.0.1:1", "", 403},
        {"no host", "GET", path, "", "", 403},
        {"foreign origin", "GET", path, "127.0.0.1:" + port, "Origin: http://attacker.example\r\n",
         403},
        {"null origin", "GET", path, "127.0.0.1:" + port, "Origin: null\r\n", 403},
        {"a POST", "POST", path, "127.0.0.1:" + port, "Content-Length: 0\r\n", 405},
        {"a PUT", "PUT", path, "127.0.0.1:" + port, "Content-Length: 0\r\n", 405},
    };
    for (const Case& c : cases) {
        std::string text = request(c.method, c.target, c.host, c.headers);
        // An empty host stands for no Host header at all. HTTP/1.0 lets a request omit it, while
        // the HTTP/1.1 form above would send an empty Host line.
        if (c.host.empty()) {
            text = c.method + " " + c.target + " HTTP/1.0\r\n\r\n";
        }
        // Fetch reads until the server closes, which Connection: close or HTTP/1.0 asks for. Its
        // status stays 0 when no status line came.
        const HttpReply reply = Fetch(port_, text);
        EXPECT_EQ(reply.status, c.status) << c.what;
        // A refused answer must not carry the stream: the source's first 64 bytes must not appear
        // anywhere in its body.
        if (c.status != 200) {
            EXPECT_EQ(reply.body.find(source.Body().substr(0, 64)), std::string::npos) << c.what;
        } else {
            // Comparing with EXPECT_TRUE makes a failure report only the case name, not both whole
            // bodies.
            EXPECT_TRUE(reply.body == source.Body()) << c.what;
        }
    }
}

// Beyond loopback a token is made up and printed; requests without it are refused.
TEST_F(ServeAccess, AnyAddressGetsAGeneratedToken) {
    ChildProcess serve;
    const std::string dir = MakeTempDir("wide");
    ASSERT_TRUE(
        serve.Start(KORVO_PROGRAM, {"serve", "--listen", "0.0.0.0:0"}, dir + "/out", dir + "/err"));
    std::string out;
    ASSERT_TRUE(WaitUntil(
        [&] {
            out = ReadFile(dir + "/out");
            // The token line is read only once the output ends in a newline, so a half-written
            // token is never taken.
            return out.find("token ") != std::string::npos && out.back() == '\n';
        },
        30s))
        << ReadFile(dir + "/err");
    const uint16_t port = static_cast<uint16_t>(std::atoi(out.c_str() + out.find("0.0.0.0:") + 8));
    // 6 is the length of "token ". The token runs from there to the end of its line.
    const size_t at = out.find("token ") + 6;
    const std::string token = out.substr(at, out.find('\n', at) - at);
    EXPECT_GE(token.size(), 32u);
    EXPECT_EQ(Fetch(port, Request("GET", "/api/downloads", port)).status, 401);
    // Any name of this machine may be used, with the token.
    EXPECT_EQ(Fetch(port, "GET /api/downloads?token=" + token +
                              " HTTP/1.1\r\nHost: some-host.lan:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n")
                  .status,
              200);
    serve.Kill(SIGTERM);
    // After SIGTERM the server is expected to exit with status 0.
    EXPECT_EQ(serve.Wait(30s), 0);
}

// `korvo play` opens the download and starts the player on its stream address; with no server on
// the address it starts one in the background, which ends with the download service.
TEST_F(ServeAccess, PlayHandsTheStreamToThePlayer) {
    PacedSource source(300000, 16 << 10, 1);
    ASSERT_TRUE(source.Start());
    const std::string dir = MakeTempDir("play");
    const std::string player = dir + "/player";
    // The player script hands its first argument, the stream address, to curl, which writes the
    // bytes to dir/played for comparison with the source.
    WriteFile(player, "#!/bin/sh\nexec /usr/bin/curl -s -o " + dir + "/played \"$1\"\n");
    ASSERT_EQ(::chmod(player.c_str(), 0700), 0);
    ::setenv("KORVO_PLAYER", player.c_str(), 1);
    // A port with no listener, so play has to start its own background server there. A result of 0
    // means no such port was found.
    const uint16_t port = PortNobodyListensOn();
    ASSERT_NE(port, 0);
    std::string out;
    ASSERT_EQ(RunProgram({KORVO_PROGRAM, "play", "--listen", "127.0.0.1:" + std::to_string(port),
                          source.Url("/song.flac")},
                         &out),
              0);
    // rfind(prefix, 0) == 0 checks that the output begins with a stream address on that port.
    EXPECT_EQ(out.rfind("http://127.0.0.1:" + std::to_string(port) + "/stream/", 0), 0u) << out;
    EXPECT_NE(out.find("/song.flac\n"), std::string::npos) << out;
    // The player received the whole body, not just a part of it.
    EXPECT_TRUE(ReadFile(dir + "/played") == source.Body());
    // A second play finds the server running.
    ASSERT_EQ(RunProgram({KORVO_PROGRAM, "play", "--listen", "127.0.0.1:" + std::to_string(port),
                          source.Url("/song.flac")}),
              0);
    ::unsetenv("KORVO_PLAYER");
    // The background server goes once the service has.
    EXPECT_EQ(RunProgram({KORVO_PROGRAM, "service", "stop"}), 0);
    // The server counts as gone once connecting fails. Each successful probe is closed at once so
    // it does not hold a connection open.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const int fd = Connect(port);
            if (fd >= 0) {
                ::close(fd);
            }
            return fd < 0;
        },
        30s));
    // TearDown runs "service stop", which expects a running service, so a fresh one is started
    // after the one stopped above.
    ASSERT_EQ(RunProgram({KORVO_PROGRAM, "service", "start", "--work", MakeTempDir("work"),
                          "--downloads", MakeTempDir("downloads")}),
              0); // for TearDown
}

TEST(ServeRanges, EdgesOfTheRangeHeader) {
    struct Case {
        const char* header;
        uint64_t size;
        RangeAnswer answer;
        // Partial gives an inclusive first..last. For example, "bytes=-3" on 10 bytes is 7..9, and
        // "bytes=-30" is clamped to 0..9. An end past the size is clamped to the size minus one,
        // but a number beyond 2^64-1 makes the header ignored (Whole). Any range on 0 bytes, or
        // one starting at the size, is Unsatisfiable.
        uint64_t first, last;
    } const cases[] = {
        {nullptr, 10, RangeAnswer::Whole, 0, 0},
        {"bytes=2-5", 10, RangeAnswer::Partial, 2, 5},
        {" Bytes = 2 - 5 ", 10, RangeAnswer::Partial, 2, 5},
        {"bytes=9-", 10, RangeAnswer::Partial, 9, 9},
        {"bytes=-3", 10, RangeAnswer::Partial, 7, 9},
        {"bytes=-30", 10, RangeAnswer::Partial, 0, 9},
        {"bytes=5-99999999999999999999", 10, RangeAnswer::Whole, 0, 0}, // overflows
        {"bytes=5-18446744073709551615", 10, RangeAnswer::Partial, 5, 9},
        {"bytes=10-", 10, RangeAnswer::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, RangeAnswer::Unsatisfiable, 0, 0},
        {"bytes=-1", 0, RangeAnswer::Unsatisfiable, 0, 0},
        {"bytes=-", 10, RangeAnswer::Whole, 0, 0},
        {"bytes=a-b", 10, RangeAnswer::Whole, 0, 0},
        {"bytes=+1-2", 10, RangeAnswer::Whole, 0, 0},
        {"bytes=1-2,4-5", 10, RangeAnswer::Whole, 0, 0},
        {"bytes 1-2", 10, RangeAnswer::Whole, 0, 0},
    };
    for (const Case& c : cases) {
        ByteRange range;
        EXPECT_EQ(ParseRange(c.header, c.size, range), c.answer)
            << (c.header != nullptr ? c.header : "(none)");
        // Only Partial answers fill range. For the other answers its contents are not checked.
        if (c.answer == RangeAnswer::Partial) {
            EXPECT_EQ(range.first, c.first) << c.header;
            EXPECT_EQ(range.last, c.last) << c.header;
        }
    }
}

} // namespace
} // namespace korvo::test::serve
