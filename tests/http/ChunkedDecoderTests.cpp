// The chunked-body decoder: exact output at every split of the input, framing that ends exactly
// at the body's end, limits and malformed framing.
#include "http/ChunkedDecoder.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace kvhttp;

namespace {

struct Outcome {
    ChunkedDecoder::Status status;
    std::string data;
    size_t consumed = 0;
};

// Feeds `pieces` one after another, each in an exactly sized buffer (so a sanitizer sees any
// over-read), with an output buffer of `outBytes` per call.
Outcome Feed(const std::vector<std::string>& pieces, size_t outBytes = 64 << 10) {
    ChunkedDecoder d;
    Outcome o;
    o.status = ChunkedDecoder::Status::NeedMore;
    // One output buffer for the whole feed, larger than any decoded body here: a fresh megabyte
    // per call made the byte-by-byte runs of the long inputs (16 KiB of trailers) take minutes
    // under the thread sanitizer.
    std::vector<char> out(outBytes);
    for (const std::string& piece : pieces) {
        std::vector<char> in(piece.begin(), piece.end());
        size_t at = 0;
        while (true) {
            size_t used = 0, made = 0;
            o.status =
                d.Decode(in.data() + at, in.size() - at, out.data(), out.size(), &used, &made);
            o.data.append(out.data(), made);
            at += used;
            o.consumed += used;
            if (o.status != ChunkedDecoder::Status::Data)
                break;
        }
        if (o.status == ChunkedDecoder::Status::Done || o.status == ChunkedDecoder::Status::Error)
            break;
    }
    return o;
}

const std::string kWellFormed = "5\r\nhello\r\n"
                                "1A;name=value;x=\"q\"\r\nabcdefghijklmnopqrstuvwxyz\r\n"
                                "0000000003 \r\n\r\n\n\r\n"
                                "0\r\nX-Trailer: one\r\nY: two\r\n\r\n";
const std::string kDecoded = "hello"
                             "abcdefghijklmnopqrstuvwxyz"
                             "\r\n\n";

} // namespace

TEST(ChunkedDecoder, EverySplitAndOutputSizeGivesTheSameBytes) {
    const std::string next = "HTTP/1.1 200 OK\r\n"; // a pipelined answer behind the body
    std::string input = kWellFormed + next;
    for (size_t a = 0; a <= input.size(); ++a) {
        for (size_t b = a; b <= input.size(); b += 7) {
            Outcome o = Feed({input.substr(0, a), input.substr(a, b - a), input.substr(b)});
            ASSERT_EQ(o.status, ChunkedDecoder::Status::Done) << a << "/" << b;
            ASSERT_EQ(o.data, kDecoded) << a << "/" << b;
            // Not one byte of the next answer is taken.
            ASSERT_EQ(o.consumed, kWellFormed.size()) << a << "/" << b;
        }
    }
    for (size_t outBytes = 1; outBytes < 40; ++outBytes) {
        Outcome o = Feed({kWellFormed}, outBytes);
        EXPECT_EQ(o.status, ChunkedDecoder::Status::Done);
        EXPECT_EQ(o.data, kDecoded);
    }
}

TEST(ChunkedDecoder, StepLeavesTheDataToTheCaller) {
    ChunkedDecoder d;
    std::string in = "10\r\n";
    size_t used = 0;
    EXPECT_EQ(d.Step(in.data(), in.size(), &used), ChunkedDecoder::Status::Data);
    EXPECT_EQ(used, in.size());
    EXPECT_EQ(d.DataRemaining(), 16u);
    // In the data state nothing is consumed, whatever follows.
    EXPECT_EQ(d.Step("0\r\n\r\n", 5, &used), ChunkedDecoder::Status::Data);
    EXPECT_EQ(used, 0u);
    d.ConsumeData(10);
    EXPECT_EQ(d.DataRemaining(), 6u);
    d.ConsumeData(6);
    EXPECT_EQ(d.DataRemaining(), 0u);
    std::string rest = "\r\n0\r\n\r\n";
    EXPECT_EQ(d.Step(rest.data(), rest.size(), &used), ChunkedDecoder::Status::Done);
    EXPECT_EQ(used, rest.size());
    EXPECT_TRUE(d.Finished());
}

TEST(ChunkedDecoder, MalformedFramingAndLimits) {
    struct Case {
        const char* name;
        std::string input;
        ChunkedDecoder::Status status;
    } cases[] = {
        {"no digits", "\r\nabc", ChunkedDecoder::Status::Error},
        {"not hexadecimal", "zz\r\n", ChunkedDecoder::Status::Error},
        {"sign", "-5\r\nhello\r\n", ChunkedDecoder::Status::Error},
        {"bare LF after size", "5\nhello\r\n0\r\n\r\n", ChunkedDecoder::Status::Error},
        {"missing CR LF after data", "5\r\nhelloX\r\n", ChunkedDecoder::Status::Error},
        {"data longer than its size", "3\r\nhello\r\n", ChunkedDecoder::Status::Error},
        {"LF inside an extension", "5;a\nb\r\nhello\r\n", ChunkedDecoder::Status::Error},
        {"control byte in a trailer", "0\r\nX: \x01\r\n\r\n", ChunkedDecoder::Status::Error},
        {"sixteen digits", "1000000000000000\r\n", ChunkedDecoder::Status::Error},
        {"fifteen digits are fine", "fffffffffffffff\r\nabc", ChunkedDecoder::Status::NeedMore},
        {"leading zeros count", "0000000000000001\r\n", ChunkedDecoder::Status::Error},
        {"size line at its limit",
         "1;" + std::string(kMaxChunkLineBytes - 2, 'e') + "\r\nx\r\n0\r\n\r\n",
         ChunkedDecoder::Status::Done},
        {"size line too long", "1;" + std::string(kMaxChunkLineBytes - 1, 'e') + "\r\n",
         ChunkedDecoder::Status::Error},
        {"trailers too long", "0\r\nX: " + std::string(kMaxChunkTrailerBytes, 't') + "\r\n\r\n",
         ChunkedDecoder::Status::Error},
        {"cut inside the data", "5\r\nhel", ChunkedDecoder::Status::NeedMore},
        {"cut before the final line", "0\r\nX: 1\r\n", ChunkedDecoder::Status::NeedMore},
    };
    for (const Case& c : cases) {
        Outcome o = Feed({c.input});
        EXPECT_EQ(static_cast<int>(o.status), static_cast<int>(c.status)) << c.name;
        // Each byte alone gives the same verdict.
        std::vector<std::string> bytes;
        for (char ch : c.input)
            bytes.emplace_back(1, ch);
        Outcome slow = Feed(bytes);
        EXPECT_EQ(static_cast<int>(slow.status), static_cast<int>(c.status)) << c.name;
        EXPECT_EQ(slow.data, o.data) << c.name;
    }
    // The error state is final.
    ChunkedDecoder d;
    size_t used = 0;
    EXPECT_EQ(d.Step("x", 1, &used), ChunkedDecoder::Status::Error);
    EXPECT_EQ(d.Step("5\r\n", 3, &used), ChunkedDecoder::Status::Error);
    EXPECT_EQ(used, 0u);
    EXPECT_TRUE(d.Failed());
}
