// UriFileMemory and UriFileHandle against a real nginx.
#include "UriFileTestSupport.h"
#include "common/TestSupport.h"
#include "fixtures/BytePattern.h"
#include "fixtures/NginxFixture.h"
#include "urifile/UriFileFactory.h"
#include "urifile/UriFileHandle.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace korvo::test;

namespace {

// Five MiB plus 777 bytes, so the size is not a multiple of 1 MiB or 256 KiB and the reads near
// the end come back shortened.
constexpr uint64_t kFileSize = 5 * 1048576 + 777;

IUriFile* OpenUrl(const std::string& url, UFResult* result) {
    std::u16string uri = Wide(url);
    UriFileParams params;
    // params.uri points into the local `uri`, which has to stay alive until CreateUriFile returns.
    // No cache URLs are set.
    params.uri = uri.c_str();
    IUriFile* file = nullptr;
    *result = CreateUriFile(params, nullptr, nullptr, &file);
    return file;
}

// Reads [offset, offset + length) with blocking ReadAt and checks every byte against the pattern.
void ExpectPatternAt(IUriFile* f, uint64_t offset, uint32_t length) {
    std::vector<uint8_t> buffer(length);
    uint32_t got = length;
    ASSERT_EQ(UF_OK, f->ReadAt(offset, buffer.data(), &got, true)) << offset;
    // A read crossing the end is expected to be shortened: at offset kFileSize - 500 with length
    // 300000 this gives 500, and at kFileSize - 1 it gives 1.
    uint32_t expected = static_cast<uint32_t>(std::min<uint64_t>(length, kFileSize - offset));
    ASSERT_EQ(expected, got) << offset;
    // The test treats a result equal to `got` as meaning every byte matched the pattern.
    EXPECT_EQ(got, FirstPatternMismatch(buffer.data(), offset, got)) << offset;
}

class NginxMemoryTest : public ::testing::TestWithParam<bool> {};

TEST_P(NginxMemoryTest, ByteIdenticalReadsWithSeeks) {
    NginxOptions options;
    options.ranges = GetParam();
    NginxFixture nginx(options);
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    ASSERT_TRUE(nginx.WritePatternFile("media.bin", kFileSize));
    UFResult result = UF_FAIL;
    std::unique_ptr<IUriFile> file(OpenUrl(nginx.Url("/media.bin"), &result));
    ASSERT_EQ(UF_OK, result);
    IUriFile* f = file.get();

    // seekable starts at 7, so a GetInfo that leaves it untouched matches neither 0 nor 1.
    uint64_t size = 0, seekable = 7;
    ASSERT_EQ(UF_OK, f->GetInfo(UF_INFO_TOTAL_SIZE, &size));
    EXPECT_EQ(kFileSize, size);
    ASSERT_EQ(UF_OK, f->GetInfo(UF_INFO_SEEKABLE, &seekable));
    EXPECT_EQ(options.ranges ? 1u : 0u, seekable);
    std::u16string server;
    ASSERT_EQ(UF_OK, f->GetServerName(&server));
    // rfind with position 0 returns 0 only when the name begins with "nginx".
    EXPECT_EQ(0u, Narrow(server).rfind("nginx", 0)) << Narrow(server);

    if (options.ranges) {
        // Forwards, backwards, across block edges, over the end.
        const uint64_t offsets[] = {
            0, 4 * 1048576, 65535, 100, 3 * 1048576 + 1, kFileSize - 500, 1048576, kFileSize - 1};
        for (uint64_t offset : offsets)
            ExpectPatternAt(f, offset, 300000);
        // Two handles on the file read alternately from their own places.
        UriFileHandle a(f), b(f);
        // Handle a stays at 0 and b starts at 2 MiB, both over the same f, so each read checks
        // that a handle keeps its own position.
        ASSERT_EQ(UF_OK, b.Seek(2 * 1048576, SEEK_FROM_START));
        for (int i = 0; i < 4; ++i) {
            std::vector<uint8_t> ba(50000), bb(50000);
            uint32_t la = 50000, lb = 50000;
            ASSERT_EQ(UF_OK, a.Read(ba.data(), &la, true));
            ASSERT_EQ(UF_OK, b.Read(bb.data(), &lb, true));
            // On iteration i, handle a is expected at i * 50000, so each Read moves it forward by
            // the 50000 bytes it got.
            EXPECT_EQ(la, FirstPatternMismatch(ba.data(), uint64_t(i) * 50000, la));
            EXPECT_EQ(lb, FirstPatternMismatch(bb.data(), 2 * 1048576 + uint64_t(i) * 50000, lb));
        }
    } else {
        // Without ranges the transfer is sequential: read it all in order.
        for (uint64_t offset = 0; offset < kFileSize; offset += 262144)
            ExpectPatternAt(f, offset, 262144);
        // The 262144-byte steps make 21 reads, the last at 5242880 returning 777 bytes. After
        // that, f's own Read must report UF_END_OF_FILE.
        uint32_t got = 10;
        char buffer[10];
        EXPECT_EQ(UF_END_OF_FILE, f->Read(buffer, &got, true));
    }
}

INSTANTIATE_TEST_SUITE_P(Ranges, NginxMemoryTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Ranged" : "NoRanges"; });

TEST(NginxMemory, MissingFileIsNotFound) {
    NginxFixture nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    UFResult result = UF_OK;
    // result starts as UF_OK, so the check proves CreateUriFile wrote the failure.
    IUriFile* file = OpenUrl(nginx.Url("/absent.bin"), &result);
    EXPECT_EQ(UF_HTTP_NOT_FOUND, result);
    EXPECT_EQ(nullptr, file);
}

} // namespace
