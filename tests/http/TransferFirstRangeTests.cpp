// A transfer that opens with a range far into the resource (TransferOptions::firstOffset and
// firstLength): the first request asks for those bytes, the size and version come from their
// answer, servers without ranges still give the right bytes, and an offset at or past the end
// learns the size from the "416" answer.
#include "HttpFixtureServer.h"
#include "common/TestSupport.h"
#include "http/HttpResponseParser.h"
#include "http/TransferStream.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace kvhttp;
using korvo::test::FixtureAction;
using korvo::test::FixtureReply;
using korvo::test::FixtureRequest;
using korvo::test::HttpFixtureServer;
using korvo::test::PatternBytes;
using korvo::test::ResourceOptions;

namespace {

// Block size of the expected ranges. For example, offset 900000 falls in block 13 (851968 to
// 917503), and the test expects the first request to cover blocks 13 and 14, bytes 851968 to
// 983039.
constexpr uint64_t kBlock = 65536;

// Builds a stream whose first request targets offset and length. The tests pass length 0 for the
// cases that expect whole blocks around the offset.
TransferStreamPtr OpenAt(const std::string& url, uint64_t offset, uint64_t length) {
    TransferOptions o;
    o.firstOffset = offset;
    o.firstLength = length;
    return TransferStreamPtr(TransferStream::Create(url.c_str(), nullptr, &o));
}

// Reads from the stream's position to the end with blocking reads.
UFResult ReadRest(TransferStream* s, std::string* out) {
    // 40000 is not a multiple of 65536, so successive reads end at offsets that do not line up
    // with block edges.
    std::vector<char> buf(40000);
    for (;;) {
        uint32_t n = static_cast<uint32_t>(buf.size());
        const UFResult r = s->Read(buf.data(), &n, true);
        // End of file counts as success, so callers can assert UF_OK for a read that reached the
        // end.
        if (r == UF_END_OF_FILE)
            return UF_OK;
        if (r != UF_OK)
            return r;
        // A successful read that returns no bytes is treated as a failure, so a stream that never
        // ends or errors cannot spin this loop forever.
        if (n == 0)
            return UF_FAIL;
        out->append(buf.data(), n);
    }
}

} // namespace

TEST(TransferFirstRange, FirstRequestAsksForTheFarRangeAndItsAnswerTellsTheSize) {
    // 2 MiB plus 1234 is 2098386 bytes. 32 blocks is 2097152, so the last case's offset leaves
    // only 1234 bytes of the 1 MiB it asks for.
    const std::string body = PatternBytes(2 * 1048576 + 1234);
    const struct {
        const char* name;
        uint64_t offset, length;
        uint64_t rangeFirst, rangeLast; // of the first request
    } cases[] = {
        {"a block boundary, one block", 16 * kBlock, 0, 16 * kBlock, 17 * kBlock - 1},
        {"inside a block: whole blocks around it", 900000, 0, 13 * kBlock, 15 * kBlock - 1},
        {"a run of 1 MiB", 3 * kBlock, 1048576, 3 * kBlock, 3 * kBlock + 1048576 - 1},
        // The server answers with what there is: the final piece.
        {"past the last byte", 32 * kBlock, 1048576, 32 * kBlock, 32 * kBlock + 1048576 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpFixtureServer server([&](const FixtureRequest& r) {
            return HttpFixtureServer::ServeResource(r, body, ResourceOptions{});
        });
        ASSERT_TRUE(server.Start());
        TransferStreamPtr s = OpenAt(server.Url("/far"), c.offset, c.length);
        ASSERT_TRUE(s);
        // Connect has to return before the server's log is read, so the first request is already
        // recorded.
        ASSERT_EQ(s->Connect(), UF_OK);
        const std::vector<FixtureRequest> first = server.Requests();
        // Exactly one request means the size and position below came from the answer to the ranged
        // request, not from a separate probe.
        ASSERT_EQ(first.size(), 1u) << "one request before the first bytes";
        EXPECT_TRUE(first[0].hasRange);
        EXPECT_EQ(first[0].rangeFirst, c.rangeFirst);
        EXPECT_EQ(first[0].rangeLast, c.rangeLast);
        uint64_t total = 0;
        bool known = false;
        ASSERT_EQ(s->Size(&total, &known, true), UF_OK);
        EXPECT_TRUE(known);
        EXPECT_EQ(total, body.size());
        // The position starts at the requested offset, not at 0.
        EXPECT_EQ(s->Tell(), c.offset);
        std::string got;
        ASSERT_EQ(ReadRest(s.get(), &got), UF_OK);
        // EXPECT_TRUE with only the size streamed keeps a mismatch from printing megabytes of
        // bytes.
        EXPECT_TRUE(got == body.substr(c.offset)) << got.size();
        // Still a ranged transfer: the start can be read afterwards.
        ASSERT_EQ(s->Seek(SEEK_FROM_START, 0, true), UF_OK);
        std::vector<char> head(1000);
        uint32_t n = 1000;
        ASSERT_EQ(s->Read(head.data(), &n, true), UF_OK);
        EXPECT_EQ(std::string(head.data(), n), body.substr(0, n));
    }
}

TEST(TransferFirstRange, ServerWithoutRangesStillGivesTheBytesFromTheFarOffset) {
    // 400000 lies in block 6 (393216 to 458751), which is why the first request is expected to
    // start at 6 * 65536.
    const std::string body = PatternBytes(600000);
    ResourceOptions plain;
    plain.ranges = false;
    ResourceOptions closing = plain;
    // Without a length and with the connection closed, the server's close is the only end of the
    // body.
    closing.contentLength = false; // the body ends where the server closes
    closing.connectionClose = true;
    ResourceOptions oldServer = plain;
    oldServer.http10 = true;
    const struct {
        const char* name;
        ResourceOptions options;
    } cases[] = {
        {"200 with a length", plain}, {"200 ended by the close", closing}, {"HTTP/1.0", oldServer}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpFixtureServer server([&](const FixtureRequest& r) {
            return HttpFixtureServer::ServeResource(r, body, c.options);
        });
        ASSERT_TRUE(server.Start());
        const uint64_t offset = 400000;
        TransferStreamPtr s = OpenAt(server.Url("/plain"), offset, 0);
        ASSERT_TRUE(s);
        ASSERT_EQ(s->Connect(), UF_OK);
        EXPECT_EQ(s->Tell(), offset);
        std::string got;
        ASSERT_EQ(ReadRest(s.get(), &got), UF_OK);
        EXPECT_TRUE(got == body.substr(offset)) << got.size();
        bool sequential = false;
        EXPECT_EQ(s->Sequential(&sequential, true), UF_OK);
        EXPECT_TRUE(sequential);
        const std::vector<FixtureRequest> requests = server.Requests();
        // The first request asks for the block range. The second carries no Range header, and the
        // stream reports itself sequential.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_TRUE(requests[0].hasRange);
        EXPECT_EQ(requests[0].rangeFirst, 6 * kBlock);
        EXPECT_FALSE(requests[1].hasRange);
    }
}

TEST(TransferFirstRange, OffsetAtOrPastTheEndLearnsTheSizeFromTheRefusal) {
    // 2 * kBlock is 131072, beyond the 100000-byte body, so all three offsets are at or past the
    // end.
    const std::string body = PatternBytes(100000);
    // A refusal that carries a page, on a connection kept open: the page is never taken for
    // the resource's bytes.
    const std::string page(3000, 'x');
    const struct {
        const char* name;
        uint64_t offset;
        bool withPage;
    } cases[] = {
        {"at the end", body.size(), false},
        {"far past the end", 5000000, false},
        {"past the end, refusal with a page", 2 * kBlock, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpFixtureServer server([&](const FixtureRequest& r) {
            // Only the page case answers a range past the body with a 416 carrying a 3000-byte
            // page. Every other request, including out-of-range ones in the other cases, goes to
            // ServeResource.
            if (c.withPage && r.hasRange && r.rangeFirst >= body.size()) {
                return HttpFixtureServer::Status(
                    "HTTP/1.1 416 Requested Range Not Satisfiable",
                    "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n", page);
            }
            return HttpFixtureServer::ServeResource(r, body, ResourceOptions{});
        });
        ASSERT_TRUE(server.Start());
        TransferStreamPtr s = OpenAt(server.Url("/short"), c.offset, 0);
        ASSERT_TRUE(s);
        ASSERT_EQ(s->Connect(), UF_OK);
        uint64_t total = 0;
        bool known = false;
        ASSERT_EQ(s->Size(&total, &known, true), UF_OK);
        EXPECT_TRUE(known);
        EXPECT_EQ(total, body.size());
        char byte = 0;
        uint32_t n = 1;
        // One byte at an offset at or past the end reads as end of file, so none of the page's
        // bytes come through as data.
        EXPECT_EQ(s->Read(&byte, &n, true), UF_END_OF_FILE);
        // Not the fall-back to one request without ranges: the rest of the resource comes by
        // ranges, after the refusal.
        bool sequential = true;
        EXPECT_EQ(s->Sequential(&sequential, true), UF_OK);
        // Not sequential: the stream keeps using ranges after the refusal.
        EXPECT_FALSE(sequential);
        ASSERT_EQ(s->Seek(SEEK_FROM_START, 0, true), UF_OK);
        std::string got;
        ASSERT_EQ(ReadRest(s.get(), &got), UF_OK);
        EXPECT_TRUE(got == body) << got.size();
        // Every request carried a Range header, so no whole-resource fallback request was made.
        for (const FixtureRequest& r : server.Requests())
            EXPECT_TRUE(r.hasRange) << r.text;
    }
}

TEST(TransferFirstRange, RefusalParsing) {
    const struct {
        const char* text;
        bool told;
        uint64_t total;
    } cases[] = {
        {"HTTP/1.1 416 No\r\nContent-Range: bytes */12345\r\n\r\n", true, 12345},
        {"HTTP/1.1 416 No\r\nContent-Range: bytes */0\r\n\r\n", true, 0},
        {"HTTP/1.1 416 No\r\nContent-Range: bytes */12x\r\n\r\n", false, 0},
        {"HTTP/1.1 416 No\r\nContent-Range: bytes */\r\n\r\n", false, 0},
        {"HTTP/1.1 416 No\r\nContent-Range: bytes */99999999999999999999999\r\n\r\n", false, 0},
        {"HTTP/1.1 416 No\r\n\r\n", false, 0},
        // Only a refusal tells a size this way; in a 206 the form is malformed.
        {"HTTP/1.1 206 Partial\r\nContent-Range: bytes */100\r\n\r\n", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        HttpResponse r;
        const UFResult result = ParseHttpResponse(c.text, std::strlen(c.text), &r);
        EXPECT_EQ(result, UF_FAIL);
        EXPECT_EQ(r.hasUnsatisfiedRange, c.told);
        EXPECT_EQ(r.unsatisfiedTotal, c.total);
    }
}
