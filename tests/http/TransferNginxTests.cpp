// The transfer stream against a real nginx (large files, several connections, ranges switched
// off, resources beyond 4 GiB) and over the "nolo://" transport.
#include "fixtures/BytePattern.h"
#include "fixtures/NginxFixture.h"
#include "fixtures/NoloFixtureServer.h"
#include "http/PoolAllocator.h"
#include "http/TransferStream.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace kvhttp;
using korvo::test::FirstPatternMismatch;
using korvo::test::NginxFixture;
using korvo::test::NginxOptions;
using korvo::test::NoloFixtureServer;

namespace {

using StreamPtr = TransferStreamPtr;

// A 64-bit constant, so products such as 5 * 1024 * kMiB (5 GiB) are computed in 64 bits and do
// not overflow a 32-bit int.
constexpr uint64_t kMiB = 1024 * 1024;

// Reads `length` bytes at the stream's position with blocking reads and checks them against the
// pattern. Returns the number of bytes that matched before the first difference.
uint64_t ReadAndCheck(TransferStream* s, uint64_t length, uint32_t chunk = 300000) {
    std::vector<uint8_t> buf(chunk);
    uint64_t done = 0;
    while (done < length) {
        // This is the read's offset. FirstPatternMismatch compares each byte with the pattern at
        // its absolute place in the resource, not at its place in the buffer.
        uint64_t at = s->Tell();
        // Asks for a full chunk until less than one remains. For example, reading 40 MiB (41943040
        // bytes) in chunks of 300000 takes 139 full reads and a last read of 243040.
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunk, length - done));
        UFResult r = s->Read(buf.data(), &n, true);
        // A blocking read that returns UF_OK with no bytes also counts as a failure, because the
        // loop would otherwise never advance.
        if (r != UF_OK || n == 0) {
            ADD_FAILURE() << "read at " << at << " gave " << UFResultName(r);
            return done;
        }
        // The returned index equals n when all n bytes match, so any smaller value is the position
        // of the first wrong byte within this chunk.
        size_t bad = FirstPatternMismatch(buf.data(), at, n);
        if (bad != n) {
            ADD_FAILURE() << "byte " << at + bad << " differs";
            return done + bad;
        }
        done += n;
    }
    return done;
}

} // namespace

TEST(TransferNginx, HundredMebibytesWithOneAndFourConnections) {
    NginxFixture nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    const uint64_t size = 100 * kMiB;
    ASSERT_TRUE(nginx.WritePatternFile("big.bin", size));
    for (uint32_t connections : {1u, 4u}) {
        SCOPED_TRACE(connections);
        TransferOptions o;
        o.connections = connections;
        o.readAhead = 1024 * 1024;
        StreamPtr s(TransferStream::Create(nginx.Url("/big.bin").c_str(), nullptr, &o));
        ASSERT_TRUE(s);
        uint64_t total = 0;
        bool known = false;
        ASSERT_EQ(s->Size(&total, &known, true), UF_OK);
        ASSERT_TRUE(known);
        ASSERT_EQ(total, size);
        bool sequential = true;
        ASSERT_EQ(s->Sequential(&sequential, true), UF_OK);
        // With nginx serving ranges, the stream reports that it can seek rather than only read
        // forward; the ranges-off case further down expects the opposite.
        EXPECT_FALSE(sequential);

        // The first 40 MiB in order, then jumps forward and back, then the rest to the end.
        ASSERT_EQ(ReadAndCheck(s.get(), 40 * kMiB), 40 * kMiB);
        // Relative jumps start where the previous read ended, so the order matters. From 40 MiB
        // the stream goes forward to 60 MiB + 12345, back to 13 MiB + 12345, then to 777 bytes
        // before the end. The last two absolute jumps both read up to exactly 100 MiB.
        struct Jump {
            int32_t origin;
            uint64_t distance;
            uint64_t length;
        } jumps[] = {
            {SEEK_FORWARD, 20 * kMiB + 12345, 3 * kMiB},
            {SEEK_BACKWARD, 50 * kMiB, 2 * kMiB},
            {SEEK_BACK_FROM_END, 777, 777},
            {SEEK_FROM_START, 65535, 70000},
            {SEEK_FROM_START, 99 * kMiB + 1, kMiB - 1},
            {SEEK_FROM_START, 60 * kMiB, 40 * kMiB},
        };
        for (const Jump& j : jumps) {
            ASSERT_EQ(s->Seek(j.origin, j.distance, true), UF_OK);
            ASSERT_EQ(ReadAndCheck(s.get(), j.length), j.length) << "after seek to " << s->Tell();
        }
        EXPECT_EQ(s->Tell(), size);
        uint8_t byte;
        uint32_t n = 1;
        // A read at the end reports UF_END_OF_FILE and, as the next check shows, does not mark the
        // stream as failed.
        EXPECT_EQ(s->Read(&byte, &n, true), UF_END_OF_FILE);
        EXPECT_FALSE(s->Failed());
        // Kept-alive connections are made once, not again and again.
        EXPECT_LE(s->ConnectAttempts(), 2 * connections);
    }
}

// A reader that asks for ranges itself (as the cached kind's fetcher does) over kept-alive
// connections: every byte right, and no connection made twice.
TEST(TransferNginx, CallerRangesOverKeptAliveConnections) {
    NginxFixture nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    const uint64_t size = 100 * kMiB;
    ASSERT_TRUE(nginx.WritePatternFile("big.bin", size));
    StreamPtr s(TransferStream::Create(nginx.Url("/big.bin").c_str(), nullptr, nullptr));
    ASSERT_TRUE(s);
    uint64_t total = 0;
    bool known = false;
    ASSERT_EQ(s->Size(&total, &known, true), UF_OK);
    ASSERT_EQ(total, size);
    uint64_t requested = 0;
    uint64_t done = 0;
    while (done < size) {
        // Keeps the requested ranges one MiB ahead of what has been read. At done = 0 it asks for
        // 0, 256 KiB, 512 KiB and 768 KiB, and after each MiB is read, four more 256 KiB ranges
        // follow.
        while (requested < size && requested < done + kMiB) {
            ASSERT_EQ(s->RequestRange(requested, 256 * 1024), UF_OK);
            requested += 256 * 1024;
        }
        uint64_t n = ReadAndCheck(s.get(), kMiB, kMiB);
        ASSERT_EQ(n, kMiB) << "at " << done;
        done += n;
    }
    EXPECT_FALSE(s->Failed());
    // With default options every range travels over the one kept-alive connection, so exactly one
    // connect is allowed.
    EXPECT_EQ(s->ConnectAttempts(), 1u);
}

TEST(TransferNginx, ResourceBeyondFourGibibytes) {
    NginxFixture nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    const uint64_t size = 5 * 1024 * kMiB + 3;
    // This offset lies above 4 GiB, so an offset cut to 32 bits would point at 500 MiB + 12345
    // instead.
    const uint64_t at = 4 * 1024 * kMiB + 500 * kMiB + 12345;
    ASSERT_TRUE(nginx.MakeSparseFile("sparse.bin", size));
    // Pattern bytes cover [at - 65536, at + 334464), so the 200000 bytes read from at lie inside
    // them while the rest of the file stays sparse zeros.
    ASSERT_TRUE(nginx.WritePatternAt("sparse.bin", at - 65536, 400000));
    StreamPtr s(TransferStream::Create(nginx.Url("/sparse.bin").c_str(), nullptr, nullptr));
    ASSERT_TRUE(s);
    uint64_t total = 0;
    bool known = false;
    ASSERT_EQ(s->Size(&total, &known, true), UF_OK);
    EXPECT_TRUE(known);
    EXPECT_EQ(total, size);
    ASSERT_EQ(s->Seek(SEEK_FROM_START, at, true), UF_OK);
    EXPECT_EQ(ReadAndCheck(s.get(), 200000, 65536), 200000u);

    // The last bytes (zeros of the sparse tail) and the end.
    ASSERT_EQ(s->Seek(SEEK_BACK_FROM_END, 3, true), UF_OK);
    uint8_t tail[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    uint32_t n = sizeof tail;
    // Eight bytes are asked for, but only three remain after seeking three back from the end, so n
    // shrinks to 3.
    ASSERT_EQ(s->Read(tail, &n, true), UF_OK);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(tail[0] | tail[1] | tail[2], 0);
    bool atEnd = false;
    EXPECT_EQ(s->AtEnd(&atEnd, true), UF_OK);
    EXPECT_TRUE(atEnd);
}

TEST(TransferNginx, RangesOffAndKeepAliveOff) {
    struct Case {
        const char* name;
        NginxOptions options;
        bool sequential;
    };
    NginxOptions noRanges;
    noRanges.ranges = false;
    NginxOptions noKeepAlive;
    noKeepAlive.keepAlive = false;
    // With ranges off, the stream must fall back to reading in order and report sequential. With
    // keep-alive off, ranges still work, so the stream stays seekable.
    Case cases[] = {{"max_ranges 0", noRanges, true}, {"keepalive_timeout 0", noKeepAlive, false}};
    const uint64_t size = 3 * kMiB + 17;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NginxFixture nginx(c.options);
        ASSERT_TRUE(nginx.Start()) << nginx.Error();
        ASSERT_TRUE(nginx.WritePatternFile("f.bin", size));
        TransferOptions o;
        o.readAhead = 512 * 1024;
        o.connections = 2;
        StreamPtr s(TransferStream::Create(nginx.Url("/f.bin").c_str(), nullptr, &o));
        ASSERT_TRUE(s);
        EXPECT_EQ(ReadAndCheck(s.get(), size), size);
        // Starts at the opposite of the expected value, so the check fails if Sequential leaves it
        // untouched.
        bool sequential = !c.sequential;
        ASSERT_EQ(s->Sequential(&sequential, true), UF_OK);
        EXPECT_EQ(sequential, c.sequential);
        uint64_t total = 0;
        bool known = false;
        ASSERT_EQ(s->Size(&total, &known, true), UF_OK);
        EXPECT_EQ(total, size);
        char server[64];
        ASSERT_EQ(s->ServerName(server, sizeof server), UF_OK);
        EXPECT_EQ(std::string(server).rfind("nginx", 0), 0u) << server;
    }
}

TEST(TransferNolo, BlockingReadsThroughTheStream) {
    NoloFixtureServer server;
    ASSERT_TRUE(server.StartPattern(300000));
    StreamPtr s(TransferStream::Create(server.Url("/file").c_str(), nullptr, nullptr));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Kind(), StreamKind::Nolo);
    EXPECT_EQ(s->Connect(), UF_OK);
    // Blocking seeks work on this transport and move Tell straight to the target.
    ASSERT_EQ(s->Seek(SEEK_FROM_START, 123456, true), UF_OK);
    EXPECT_EQ(s->Tell(), 123456u);
    EXPECT_EQ(ReadAndCheck(s.get(), 5000, 1000), 5000u);
    ASSERT_EQ(s->Seek(SEEK_BACK_FROM_END, 10, true), UF_OK);
    EXPECT_EQ(ReadAndCheck(s.get(), 10), 10u);
    bool atEnd = false;
    EXPECT_EQ(s->AtEnd(&atEnd, true), UF_OK);
    EXPECT_TRUE(atEnd);

    // Non-blocking calls and the HTTP-only operations.
    uint8_t buf[16];
    uint32_t n = sizeof buf;
    // This transport serves only blocking calls: non-blocking reads, seeks, end checks and range
    // requests are refused, and the size is not available.
    EXPECT_EQ(s->Read(buf, &n, false), UF_NOT_IMPLEMENTED);
    EXPECT_EQ(s->Seek(SEEK_FROM_START, 0, false), UF_NOT_IMPLEMENTED);
    EXPECT_EQ(s->AtEnd(&atEnd, false), UF_NOT_IMPLEMENTED);
    EXPECT_EQ(s->RequestRange(0, 10), UF_NOT_IMPLEMENTED);
    uint64_t total;
    bool known;
    EXPECT_EQ(s->Size(&total, &known, true), UF_NOT_SUPPORTED);
    bool sequential = true;
    EXPECT_EQ(s->Sequential(&sequential, true), UF_OK);
    EXPECT_FALSE(sequential);

    // A failing server turns reads into UF_FAIL.
    server.SetMode(NoloFixtureServer::Mode::FailRead);
    // Seeking still succeeds in failing mode; the failure shows only on the following read.
    ASSERT_EQ(s->Seek(SEEK_FROM_START, 0, true), UF_OK);
    n = sizeof buf;
    EXPECT_EQ(s->Read(buf, &n, true), UF_FAIL);
    // Destroying the stream must close its connection, which the server sees as a close event.
    s.reset();
    EXPECT_TRUE(server.WaitForEvent(NoloFixtureServer::Event::Close));
}

TEST(TransferNolo, MalformedUrlsCreateNothing) {
    // Each of these addresses makes Create return nullptr instead of a stream that would fail
    // later.
    for (const char* url : {"nolo://127.0.0.255:5000/x", "nolo://127.0.0.1:0/x", "nolo://1.2.3/x",
                            "nolo://1.2.3.4"}) {
        EXPECT_EQ(TransferStream::Create(url, nullptr, nullptr), nullptr) << url;
    }
}
