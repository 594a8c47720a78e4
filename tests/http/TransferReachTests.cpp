// What the transfer asks the server for when the reader's blocks are recycled: bytes the reader
// has read are never asked for again, however full the block pool got behind it.
#include "HttpFixtureServer.h"
#include "common/TestSupport.h"
#include "http/TransferStream.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace kvhttp;
using korvo::test::FixtureRequest;
using korvo::test::HttpFixtureServer;
using korvo::test::PatternBytes;

namespace {

constexpr uint64_t kBlock = 65536;

// Blocking reads of [offset, offset + length) compared with the body.
bool ReadsAs(TransferStream* s, const std::string& body, uint64_t offset, uint64_t length) {
    if (s->Seek(SEEK_FROM_START, offset, true) != UF_OK)
        return false;
    std::vector<char> buffer(kBlock);
    for (uint64_t done = 0; done < length;) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kBlock, length - done));
        if (s->Read(buffer.data(), &n, true) != UF_OK || n == 0 ||
            std::string(buffer.data(), n) != body.substr(offset + done, n))
            return false;
        done += n;
    }
    return true;
}

} // namespace

// A reader in the middle of one requested range while a second one, far ahead, arrives whole: the
// pool (32 blocks of 64 KiB) cannot hold both, so blocks the reader has passed are recycled. The
// connection then has room again, and nothing it is handed may lie behind the reader. A table of
// how far the reader got and how long the range ahead is.
TEST(TransferReach, BytesTheReaderPassedAreNeverAskedForAgain) {
    const std::string body = PatternBytes(12 << 20);
    struct Case {
        uint64_t readBlocks; // of the first range's 16
        uint64_t aheadBlocks;
    } cases[] = {{15, 20}, {8, 24}, {15, 30}};
    for (const Case& c : cases) {
        HttpFixtureServer server(
            [&body](const FixtureRequest& r) { return HttpFixtureServer::ServeResource(r, body); });
        ASSERT_TRUE(server.Start());
        TransferStreamPtr s(TransferStream::Create(server.Url("/reach").c_str(), nullptr, nullptr));
        ASSERT_TRUE(s);
        ASSERT_EQ(s->Connect(), UF_OK);
        const uint64_t first = 1 << 20, ahead = 6 << 20;
        ASSERT_EQ(s->RequestRange(first, 16 * kBlock), UF_OK);
        ASSERT_TRUE(ReadsAs(s.get(), body, first, c.readBlocks * kBlock));
        ASSERT_EQ(s->RequestRange(ahead, c.aheadBlocks * kBlock), UF_OK);
        ASSERT_TRUE(korvo::test::WaitUntil([&] {
            s->Pump();
            uint64_t o = ahead, l = c.aheadBlocks * kBlock;
            s->FindMissingRange(&o, &l);
            return l == 0;
        }));
        // The connection is idle now: whatever is pending gets handed out, and answered.
        for (int i = 0; i < 30; ++i) {
            s->Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const uint64_t at = first + c.readBlocks * kBlock;
        ASSERT_TRUE(ReadsAs(s.get(), body, at, first + 16 * kBlock - at));
        ASSERT_TRUE(ReadsAs(s.get(), body, ahead, c.aheadBlocks * kBlock));
        const std::vector<FixtureRequest> requests = server.Requests();
        size_t again = 0;
        std::string example;
        for (size_t i = 0; i < requests.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
                const FixtureRequest& a = requests[j];
                const FixtureRequest& b = requests[i];
                ASSERT_TRUE(a.hasRange && b.hasRange);
                if (b.rangeFirst <= a.rangeLast && a.rangeFirst <= b.rangeLast && again++ == 0) {
                    example = std::to_string(b.rangeFirst) + "-" + std::to_string(b.rangeLast) +
                              " (first asked in " + std::to_string(a.rangeFirst) + "-" +
                              std::to_string(a.rangeLast) + ")";
                }
            }
        }
        EXPECT_EQ(again, 0u) << "read " << c.readBlocks << " blocks, " << c.aheadBlocks
                             << " ahead: bytes asked again, e.g. " << example;
    }
}
