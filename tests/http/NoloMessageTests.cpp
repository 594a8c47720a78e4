// The "nolo://" message codec: encodings byte for byte, decoding of valid and malformed messages,
// each re-run with the input cut at every byte boundary.
#include "http/NoloMessage.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace KorvoNet;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == ' ') {
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        ++i;
    }
    return out;
}

Bytes Encoded(size_t (*encode)(uint8_t*, size_t)) {
    Bytes out(kNoloMaxMessage);
    out.resize(encode(out.data(), out.size()));
    return out;
}

TEST(NoloMessage, EncodesEveryTypeByteForByte) {
    EXPECT_EQ(Encoded([](uint8_t* b, size_t n) { return NoloEncodeOpen(b, n, "nolo://1.2.3.4"); }),
              Hex("4e 01 000015 01 00 6e6f6c6f3a2f2f312e322e332e34"));
    EXPECT_EQ(Encoded([](uint8_t* b, size_t n) {
                  return NoloEncodeOpenAnswer(b, n, 0, 0x0000000123456789ull);
              }),
              Hex("4e 01 000010 02 00 00 00000001 23456789"));
    EXPECT_EQ(Encoded([](uint8_t* b, size_t n) { return NoloEncodeOpenAnswer(b, n, 3, 99); }),
              Hex("4e 01 000008 02 00 03"));
    EXPECT_EQ(Encoded([](uint8_t* b, size_t n) {
                  return NoloEncodeRead(b, n, 0x0000000100000002ull, 0x10000);
              }),
              Hex("4e 01 000013 03 00 00000001 00000002 00010000"));
    EXPECT_EQ(Encoded([](uint8_t* b, size_t n) { return NoloEncodeReadAnswer(b, n, 0, 4096); }),
              Hex("4e 01 00000c 04 00 00 00001000"));
    EXPECT_EQ(Encoded([](uint8_t* b, size_t n) { return NoloEncodeReadAnswer(b, n, 1, 4096); }),
              Hex("4e 01 000008 04 00 01"));
    EXPECT_EQ(Encoded([](uint8_t* b, size_t n) { return NoloEncodeClose(b, n, 1, "nolo://x"); }),
              Hex("4e 01 000010 05 00 01 6e6f6c6f3a2f2f78"));
}

TEST(NoloMessage, EncodersRefuseWhatDoesNotFit) {
    uint8_t buffer[kNoloMaxMessage + 8];
    EXPECT_EQ(NoloEncodeRead(buffer, kNoloReadLength - 1, 0, 1), 0u);
    EXPECT_EQ(NoloEncodeOpen(buffer, sizeof(buffer), ""), 0u);
    const std::string longest(kNoloMaxPayload, 'u');
    EXPECT_EQ(NoloEncodeOpen(buffer, sizeof(buffer), longest), kNoloMaxMessage);
    EXPECT_EQ(NoloEncodeOpen(buffer, sizeof(buffer), longest + "u"), 0u);
    EXPECT_EQ(NoloEncodeClose(buffer, sizeof(buffer), 0, longest), 0u);
    EXPECT_EQ(NoloEncodeClose(buffer, sizeof(buffer), 2, "u"), 0u);
    EXPECT_EQ(NoloEncodeOpenAnswer(nullptr, 100, 0, 1), 0u);
}

struct DecodeCase {
    const char* name;
    std::string hex;
    NoloDecodeResult result; // for the whole input
    uint8_t type;
    uint8_t status;
    uint64_t number; // size (open answer), offset (read), length (read answer)
    uint32_t length; // read: length asked
    std::string url;
};

const DecodeCase kDecodeCases[] = {
    {"open", "4e01000009 0100 6162", NOLO_COMPLETE, NOLO_OPEN, 0, 0, 0, "ab"},
    {"open answer", "4e01000010 0200 00 00000001 00000002", NOLO_COMPLETE, NOLO_OPEN_ANSWER, 0,
     0x100000002ull, 0, ""},
    {"open answer failed", "4e01000008 0200 07", NOLO_COMPLETE, NOLO_OPEN_ANSWER, 7, 0, 0, ""},
    {"read", "4e01000013 03ff 00000002 00000003 00000400", NOLO_COMPLETE, NOLO_READ, 0,
     0x200000003ull, 0x400, ""},
    {"read answer", "4e0100000c 0400 00 ffffffff", NOLO_COMPLETE, NOLO_READ_ANSWER, 0,
     0xffffffffull, 0, ""},
    {"read answer failed", "4e01000008 0400 01", NOLO_COMPLETE, NOLO_READ_ANSWER, 1, 0, 0, ""},
    {"close", "4e0100000a 0500 01 7a7a", NOLO_COMPLETE, NOLO_CLOSE, 0, 0, 0, "zz"},
    {"bad magic", "4d01000008 0400 01", NOLO_ERROR, 0, 0, 0, 0, ""},
    {"bad version", "4e02000008 0400 01", NOLO_ERROR, 0, 0, 0, 0, ""},
    {"length below header", "4e01000006 0400 01", NOLO_ERROR, 0, 0, 0, 0, ""},
    {"length above 4103", "4e01001008 0100 00", NOLO_ERROR, 0, 0, 0, 0, ""},
    {"length of 16 MiB", "4e01ffffff 0100 00", NOLO_ERROR, 0, 0, 0, 0, ""},
    {"unknown type", "4e01000008 0900 00", NOLO_ERROR, 0, 0, 0, 0, ""},
    {"type zero", "4e01000008 0000 00", NOLO_ERROR, 0, 0, 0, 0, ""},
    {"read too short", "4e01000012 0300 00000000 00000000 0000", NOLO_ERROR, 0, 0, 0, 0, ""},
    {"open answer ok without size", "4e01000008 0200 00", NOLO_ERROR, 0, 0, 0, 0, ""},
    {"open answer failed with size", "4e01000010 0200 05 00000000 00000001", NOLO_ERROR, 0, 0, 0, 0,
     ""},
    {"read answer ok without length", "4e01000008 0400 00", NOLO_ERROR, 0, 0, 0, 0, ""},
    {"read answer of 11 bytes", "4e0100000b 0400 00 000000", NOLO_ERROR, 0, 0, 0, 0, ""},
    {"open without url", "4e01000007 0100", NOLO_ERROR, 0, 0, 0, 0, ""},
    {"close without url", "4e01000008 0500 00", NOLO_ERROR, 0, 0, 0, 0, ""},
    {"close with mark 2", "4e01000009 0500 02 61", NOLO_ERROR, 0, 0, 0, 0, ""},
};

TEST(NoloMessage, DecodesTheTableAtEveryCut) {
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        const Bytes whole = Hex(c.hex);
        bool sawError = false;
        // Cut the input at every byte boundary (an exact-size heap copy each time, so reading
        // past the cut shows under the sanitizer). A valid message needs more until it is whole;
        // a malformed one never completes and, once rejected, stays rejected.
        for (size_t cut = 0; cut <= whole.size(); ++cut) {
            SCOPED_TRACE(cut);
            const Bytes part(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut));
            NoloMessage message;
            size_t consumed = 99;
            const NoloDecodeResult rc = NoloDecode(part.data(), part.size(), &message, &consumed);
            if (c.result == NOLO_COMPLETE) {
                ASSERT_EQ(rc, cut == whole.size() ? NOLO_COMPLETE : NOLO_NEED_MORE);
                if (rc == NOLO_NEED_MORE) {
                    EXPECT_TRUE(consumed == 0 || consumed == whole.size());
                }
            } else {
                ASSERT_NE(rc, NOLO_COMPLETE);
                if (sawError) {
                    ASSERT_EQ(rc, NOLO_ERROR);
                }
                sawError = rc == NOLO_ERROR;
            }
        }
        if (c.result == NOLO_ERROR) {
            EXPECT_TRUE(sawError);
            continue;
        }
        // The whole message followed by the start of the next one: only the first is consumed.
        Bytes longer = whole;
        longer.insert(longer.end(), {0x4e, 0x01, 0x00});
        NoloMessage m;
        size_t consumed = 0;
        ASSERT_EQ(NoloDecode(longer.data(), longer.size(), &m, &consumed), NOLO_COMPLETE);
        EXPECT_EQ(consumed, whole.size());
        EXPECT_EQ(m.totalLength, whole.size());
        EXPECT_EQ(m.type, c.type);
        EXPECT_EQ(m.status, c.status);
        EXPECT_EQ(m.url, c.url);
        switch (c.type) {
        case NOLO_OPEN_ANSWER:
            EXPECT_EQ(m.size, c.number);
            break;
        case NOLO_READ:
            EXPECT_EQ(m.offset, c.number);
            EXPECT_EQ(m.length, c.length);
            break;
        case NOLO_READ_ANSWER:
            EXPECT_EQ(m.length, c.number);
            break;
        case NOLO_CLOSE:
            EXPECT_EQ(m.errorMark, 1);
            break;
        default:
            break;
        }
    }
}

TEST(NoloMessage, RoundTripsTheLongestOpen) {
    const std::string url = "nolo://1.2.3.4/" + std::string(kNoloMaxPayload - 15, 'p');
    Bytes buffer(kNoloMaxMessage);
    ASSERT_EQ(NoloEncodeOpen(buffer.data(), buffer.size(), url), kNoloMaxMessage);
    NoloMessage m;
    size_t consumed = 0;
    ASSERT_EQ(NoloDecode(buffer.data(), buffer.size(), &m, &consumed), NOLO_COMPLETE);
    EXPECT_EQ(m.url, url);
    EXPECT_EQ(NoloDecode(buffer.data(), buffer.size() - 1, &m, &consumed), NOLO_NEED_MORE);
    EXPECT_EQ(consumed, kNoloMaxMessage);
}

} // namespace
