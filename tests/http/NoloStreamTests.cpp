// The "nolo://" stream against the in-process fixture server: right bytes, seeks, the close
// message, and clean failures for every way a server can answer wrongly.
#include "common/TestSupport.h"
#include "fixtures/BytePattern.h"
#include "fixtures/NoloFixtureServer.h"
#include "http/NoloStream.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace KorvoNet;
using korvo::test::FirstPatternMismatch;
using korvo::test::NoloFixtureServer;
using Event = NoloFixtureServer::Event;

namespace {

// Reads exactly `length` bytes at the stream's position and checks them against the pattern.
void ReadAndCheck(NoloStream& stream, size_t length) {
    const uint64_t at = stream.Tell();
    // Exact-size heap buffer: an overrun shows under the sanitizer.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[length]);
    size_t got = length;
    ASSERT_EQ(stream.Read(buffer.get(), &got), UF_OK);
    ASSERT_EQ(got, length);
    EXPECT_EQ(FirstPatternMismatch(buffer.get(), at, length), length) << "at " << at;
    EXPECT_EQ(stream.Tell(), at + length);
}

TEST(NoloStream, ReadsSeeksAndClosesThroughTheServer) {
    NoloFixtureServer server;
    const uint64_t size = 300000;
    ASSERT_TRUE(server.StartPattern(size));
    const std::string url = server.Url("/movie.mkv");
    NoloStream stream;
    ASSERT_EQ(stream.Open(url), UF_OK);
    EXPECT_TRUE(stream.IsOpen());
    EXPECT_EQ(stream.Size(), size);
    EXPECT_EQ(stream.Tell(), 0u);

    ReadAndCheck(stream, 1);
    ReadAndCheck(stream, 100000);
    ASSERT_EQ(stream.Seek(SEEK_FROM_START, 250000), UF_OK);
    ReadAndCheck(stream, 4096);
    ASSERT_EQ(stream.Seek(SEEK_BACKWARD, 200000), UF_OK);
    EXPECT_EQ(stream.Tell(), 54096u);
    ReadAndCheck(stream, 7);
    ASSERT_EQ(stream.Seek(SEEK_BACK_FROM_END, 10), UF_OK);
    EXPECT_EQ(stream.Tell(), size - 10);

    // A read across the end is clipped to the size; then the end is reported, not a failure.
    uint8_t buffer[64];
    size_t length = sizeof(buffer);
    ASSERT_EQ(stream.Read(buffer, &length), UF_OK);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(FirstPatternMismatch(buffer, size - 10, 10), 10u);
    EXPECT_TRUE(stream.AtEnd());
    length = sizeof(buffer);
    EXPECT_EQ(stream.Read(buffer, &length), UF_END_OF_FILE);
    EXPECT_EQ(length, 0u);
    length = 0;
    EXPECT_EQ(stream.Read(buffer, &length), UF_OK);

    EXPECT_EQ(stream.Close(), UF_OK);
    EXPECT_FALSE(stream.IsOpen());
    ASSERT_TRUE(server.WaitForEvent(Event::Close));
    const std::vector<Event> events = server.Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().kind, Event::Open);
    EXPECT_EQ(events.front().url, url);
    // Reads ask for the current position and for no more than what is left.
    std::vector<std::pair<uint64_t, uint32_t>> reads;
    for (const Event& e : events) {
        if (e.kind == Event::Read) {
            reads.emplace_back(e.offset, e.length);
        }
    }
    const std::vector<std::pair<uint64_t, uint32_t>> expected = {
        {0, 1}, {1, 100000}, {250000, 4096}, {54096, 7}, {size - 10, 10}};
    EXPECT_EQ(reads, expected);
    const Event& closeEvent = *std::find_if(events.begin(), events.end(),
                                            [](const Event& e) { return e.kind == Event::Close; });
    EXPECT_EQ(closeEvent.errorMark, 0);
    EXPECT_EQ(closeEvent.url, url);
}

TEST(NoloStream, SeeksClampToTheResource) {
    NoloFixtureServer server;
    ASSERT_TRUE(server.StartPattern(1000));
    NoloStream stream;
    EXPECT_EQ(stream.Seek(SEEK_FROM_START, 1), UF_FAIL); // not open
    ASSERT_EQ(stream.Open(server.Url()), UF_OK);
    struct {
        int32_t origin;
        uint64_t distance;
        uint64_t from;
        uint64_t expected;
    } cases[] = {
        {SEEK_FORWARD, 10, 500, 510},
        {SEEK_FORWARD, 600, 500, 1000},
        {SEEK_FORWARD, UINT64_MAX, 500, 1000},
        {SEEK_BACKWARD, 10, 500, 490},
        {SEEK_BACKWARD, 501, 500, 0},
        {SEEK_FROM_START, 2000, 500, 1000},
        {SEEK_BACK_FROM_END, 1, 500, 999},
        {SEEK_BACK_FROM_END, 1001, 500, 0},
        {SEEK_BACK_FROM_END, UINT64_MAX, 500, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.origin << " " << c.distance);
        ASSERT_EQ(stream.Seek(SEEK_FROM_START, c.from), UF_OK);
        ASSERT_EQ(stream.Seek(c.origin, c.distance), UF_OK);
        EXPECT_EQ(stream.Tell(), c.expected);
    }
    EXPECT_EQ(stream.Seek(7, 0), UF_FAIL);
}

TEST(NoloStream, LargeReadArrivesWholeAndAFileIsServed) {
    const std::string dir = korvo::test::MakeTempDir("nolo");
    const std::string path = dir + "/source.bin";
    std::string content(6 * 1024 * 1024 + 3, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(korvo::test::PatternByte(i));
    }
    korvo::test::WriteFile(path, content);
    NoloFixtureServer server;
    ASSERT_TRUE(server.StartFile(path));
    NoloStream stream;
    ASSERT_EQ(stream.Open(server.Url("/source.bin")), UF_OK);
    ASSERT_EQ(stream.Size(), content.size());
    // One read far larger than the socket buffers: many receives, all within one call.
    ReadAndCheck(stream, content.size());
    EXPECT_TRUE(stream.AtEnd());
}

TEST(NoloStream, ShortReadReportsTheBytesThatCame) {
    NoloFixtureServer server;
    ASSERT_TRUE(server.StartPattern(10000));
    server.SetMode(NoloFixtureServer::Mode::ShortRead);
    NoloStream stream;
    ASSERT_EQ(stream.Open(server.Url()), UF_OK);
    ASSERT_EQ(stream.Seek(SEEK_FROM_START, 100), UF_OK);
    std::vector<uint8_t> buffer(1000, 0xEE);
    size_t length = buffer.size();
    ASSERT_EQ(stream.Read(buffer.data(), &length), UF_OK);
    EXPECT_EQ(length, 500u);
    EXPECT_EQ(FirstPatternMismatch(buffer.data(), 100, 500), 500u);
    EXPECT_EQ(buffer[500], 0xEE); // nothing written beyond what came
    EXPECT_EQ(stream.Tell(), 600u);
    EXPECT_FALSE(stream.ReadFailed());
}

struct FaultCase {
    NoloFixtureServer::Mode mode;
    const char* name;
    bool breaks;          // the stream is unusable afterwards
    bool connectionLives; // the server still hears the close message
};

// Every wrong answer to a read ends in UF_FAIL with no bytes reported and the error mark set; a
// mere failure status keeps the stream usable, anything that puts the byte stream out of step
// breaks it. The first read is always answered correctly, so the stream's state before the fault
// is known.
TEST(NoloStream, WrongReadAnswersFailCleanly) {
    using Mode = NoloFixtureServer::Mode;
    const FaultCase cases[] = {
        {Mode::FailRead, "failure status", false, true},
        {Mode::EmptyRead, "no data", true, true},
        {Mode::OverlongRead, "more data than asked", true, true},
        {Mode::ShortAnswer, "answer without its length", true, true},
        {Mode::BadMagic, "wrong letter", true, true},
        {Mode::BreakInHeader, "closed inside the header", true, false},
        {Mode::BreakInData, "closed inside the data", true, false},
        {Mode::ResetOnRead, "reset", true, false},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        NoloFixtureServer server;
        ASSERT_TRUE(server.StartPattern(100000));
        server.SetMode(c.mode, 1);
        NoloStream stream;
        ASSERT_EQ(stream.Open(server.Url()), UF_OK);
        ReadAndCheck(stream, 100);

        std::unique_ptr<uint8_t[]> buffer(new uint8_t[1000]);
        size_t length = 1000;
        EXPECT_EQ(stream.Read(buffer.get(), &length), UF_FAIL);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(stream.Tell(), 100u);
        EXPECT_TRUE(stream.ReadFailed());

        server.SetMode(Mode::Normal);
        length = 10;
        const UFResult again = stream.Read(buffer.get(), &length);
        if (c.breaks) {
            EXPECT_EQ(again, UF_FAIL);
        } else {
            EXPECT_EQ(again, UF_OK);
            EXPECT_EQ(FirstPatternMismatch(buffer.get(), 100, length), length);
        }
        stream.Close();
        EXPECT_FALSE(stream.IsOpen());
        if (c.connectionLives) {
            ASSERT_TRUE(server.WaitForEvent(Event::Close));
            for (const Event& e : server.Events()) {
                if (e.kind == Event::Close) {
                    EXPECT_EQ(e.errorMark, 1); // the server is told that a read failed
                }
            }
        }
    }
}

TEST(NoloStream, SilentServerFailsAfterTheCountedTries) {
    NoloFixtureServer server;
    ASSERT_TRUE(server.StartPattern(100000));
    server.SetMode(NoloFixtureServer::Mode::StallInData);
    NoloStream stream;
    ASSERT_EQ(stream.Open(server.Url()), UF_OK);
    std::vector<uint8_t> buffer(1000);
    size_t length = buffer.size();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream.Read(buffer.data(), &length), UF_FAIL);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(length, 0u);
    // The give-up comes from the count of waits, never earlier than the tries allow.
    EXPECT_GE(elapsed, std::chrono::milliseconds(kNoloTries * kNoloTryIntervalMs - 200));
    EXPECT_TRUE(stream.ReadFailed());
}

TEST(NoloStream, OpenFailuresLeaveNothingOpen) {
    using Mode = NoloFixtureServer::Mode;
    for (const Mode mode : {Mode::RejectOpen, Mode::ShortOpenAnswer}) {
        NoloFixtureServer server;
        ASSERT_TRUE(server.StartPattern(100));
        server.SetMode(mode);
        NoloStream stream;
        EXPECT_EQ(stream.Open(server.Url()), UF_FAIL);
        EXPECT_FALSE(stream.IsOpen());
        size_t length = 1;
        uint8_t byte;
        EXPECT_EQ(stream.Read(&byte, &length), UF_FAIL);
    }

    // Malformed URLs are refused before anything is sent.
    NoloFixtureServer server;
    ASSERT_TRUE(server.StartPattern(100));
    const std::string port = std::to_string(server.Port());
    NoloStream stream;
    EXPECT_EQ(stream.Open("nolo://127.0.0.255:" + port + "/x"), UF_INVALID_PARAM);
    EXPECT_EQ(stream.Open("nolo://127.0.0.1:0/x"), UF_INVALID_PARAM);
    EXPECT_EQ(stream.Open("http://127.0.0.1:" + port + "/x"), UF_INVALID_PARAM);
    EXPECT_FALSE(stream.IsOpen());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(server.Events().empty());

    // Nobody listening: the connect fails.
    uint16_t freePort = 0;
    {
        NoloFixtureServer gone;
        ASSERT_TRUE(gone.StartPattern(1));
        freePort = gone.Port();
    }
    EXPECT_EQ(stream.Open("nolo://127.0.0.1:" + std::to_string(freePort) + "/x"), UF_FAIL);
    EXPECT_FALSE(stream.IsOpen());
}

TEST(NoloStream, ReopeningClosesTheFirstStream) {
    NoloFixtureServer server;
    ASSERT_TRUE(server.StartPattern(5000));
    NoloStream stream;
    ASSERT_EQ(stream.Open(server.Url("/a")), UF_OK);
    ASSERT_EQ(stream.Seek(SEEK_FROM_START, 4000), UF_OK);
    ASSERT_EQ(stream.Open(server.Url("/b")), UF_OK);
    EXPECT_EQ(stream.Tell(), 0u);
    ReadAndCheck(stream, 10);
    ASSERT_TRUE(server.WaitForEvent(Event::Close));
    for (const Event& e : server.Events()) {
        if (e.kind == Event::Close) {
            EXPECT_EQ(e.url, server.Url("/a"));
        }
    }
}

} // namespace
