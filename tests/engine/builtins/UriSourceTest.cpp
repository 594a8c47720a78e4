// Whole download jobs against HTTP sources that are not simple range servers: a server that
// answers every request with a plain 200, and a source whose file is replaced between two runs or
// while a run fetches it. The server is the project's fixture server, scripted to behave like
// common file servers (If-Range honoured: a validator that does not match gets the whole new
// version), or like one that ignores If-Range.
#include "common/TestSupport.h"
#include "engine/EngineTestSupport.h"
#include "engine/descriptors/DownloadDescriptor.h"
#include "engine/job/PYRServiceFileDDI.h"
#include "fixtures/BytePattern.h"
#include "fixtures/HttpFixtureServer.h"
#include "fixtures/NginxFixture.h"
#include "fixtures/TestCertificates.h"
#include "os/FileUrl.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace korvo::test;

namespace {

constexpr uint64_t kChunk = ddi::kHttpChunkSize;

std::string FileUrl(const std::string& path) {
    return U8(kvpm::PathToFileUrl(U16(path)));
}

struct UriJob {
    PYRJobNumbers numbers;
    std::string downloads = MakeTempDir("downloads");
    PYRServiceFileDDI job{&numbers, nullptr};

    JobStartParams Params(const std::string& source) {
        JobStartParams p;
        p.source = U16(source);
        p.workDirectory = U16(downloads);
        p.downloadDirectory = U16(downloads);
        return p;
    }
    bool WaitOpen() {
        return WaitUntil([&] { return job.Status() != PYR_WOULD_BLOCK; }) && job.Status() == PYR_OK;
    }
};

// Where the first difference between two byte strings lies (their length when none).
size_t FirstDifference(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) {
        ++i;
    }
    return i;
}

} // namespace

TEST(UriSource, JobFromAServerWithoutRangesCompletes) {
    const std::string body = PatternBytes(256 * kChunk + 777, 3);
    VersionedServer source({body, "\"plain\"", ""}, false);
    ASSERT_TRUE(source.Start());
    UriJob f;
    ASSERT_EQ(f.job.Start(f.Params(source.Server().Url("/plain.bin"))), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen()) << f.job.Status();
    ASSERT_TRUE(
        WaitUntil([&] { return f.job.ValidBytes() == body.size(); }, std::chrono::seconds(60)))
        << f.job.ValidBytes();
    f.job.Close(false, false);
    const std::string out = ReadFile(f.downloads + "/plain.bin");
    EXPECT_EQ(out.size(), body.size());
    EXPECT_EQ(FirstDifference(out, body), body.size());
    // One refused ranged request and one plain request, not a stream of retries.
    EXPECT_LE(source.Server().RequestCount(), 2u);
}

TEST(UriSource, ResumeAfterTheSourceChangedStartsAgainFromZero) {
    const uint64_t size = 40 * kChunk;
    const std::string a = PatternBytes(size, 1), b = PatternBytes(size, 2);
    const std::string dateA = "Fri, 11 Dec 2026 10:00:00 GMT";
    const std::string dateB = "Sat, 12 Dec 2026 10:00:00 GMT";
    struct Case {
        const char* name;
        FixtureVersion first, second;
        bool restarts; // the second run drops the first run's chunks
    };
    const Case cases[] = {
        {"new ETag", {a, "\"one\"", dateA}, {b, "\"two\"", dateA}, true},
        {"new Last-Modified, no ETag", {a, "", dateA}, {b, "", dateB}, true},
        {"unchanged", {a, "\"one\"", dateA}, {a, "\"one\"", dateA}, false},
        // A download whose first run kept no version (an older descriptor, or a server that
        // named none) resumes as before.
        {"first run without a version", {a, "", ""}, {a, "\"one\"", ""}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionedServer source(c.first);
        ASSERT_TRUE(source.Start());
        UriJob f;
        // The first run may fetch chunks 0 to 9 only, so it stops with a quarter of the file.
        JobStartParams first = f.Params(source.Server().Url("/v.bin"));
        first.perPluginOptions.Set("urifile1", "chunkRangeMax", "9");
        ASSERT_EQ(f.job.Start(first), PYR_WOULD_BLOCK);
        ASSERT_TRUE(f.WaitOpen()) << f.job.Status();
        ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == 10 * kChunk; }))
            << f.job.ValidBytes();
        const std::string ddi = f.downloads + "/v.ddi";
        ASSERT_EQ(f.job.SaveDescriptor(U16(ddi)), PYR_OK);
        f.job.Close(false, false);
        const std::string saved = ReadFile(ddi);
        const std::string firstVersion =
            !c.first.etag.empty() ? c.first.etag : c.first.lastModified;
        if (!firstVersion.empty()) {
            EXPECT_NE(saved.find("\"validator\""), std::string::npos) << saved;
        } else {
            EXPECT_EQ(saved.find("\"validator\""), std::string::npos) << saved;
        }

        source.Set(c.second);
        const size_t requestsBefore = source.Server().RequestCount();
        JobStartParams again = f.Params(FileUrl(ddi));
        again.absolutePaths = true; // the service's restart from the record it saved
        ASSERT_EQ(f.job.Start(again), PYR_WOULD_BLOCK);
        ASSERT_TRUE(f.WaitOpen()) << f.job.Status();
        ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == size; })) << f.job.ValidBytes();
        ASSERT_EQ(f.job.SaveDescriptor(U16(ddi)), PYR_OK);
        f.job.Close(false, false);
        const std::string out = ReadFile(f.downloads + "/v.bin");
        const std::string& expected = c.second.body;
        ASSERT_EQ(out.size(), size);
        EXPECT_EQ(FirstDifference(out, expected), size) << "mixed versions";
        EXPECT_EQ(ReadFile(ddi).find("sourceRestarts") != std::string::npos, c.restarts);

        // The resumed run's ranged requests name the version its chunks came from.
        const std::vector<FixtureRequest> requests = source.Server().Requests();
        size_t ranged = 0;
        for (size_t i = requestsBefore; i < requests.size(); ++i) {
            const FixtureRequest& r = requests[i];
            if (!r.hasRange) {
                continue;
            }
            ++ranged;
            if (!firstVersion.empty() && ranged == 1) {
                EXPECT_EQ(r.Header("If-Range"), firstVersion);
            }
        }
        EXPECT_GT(ranged, 0u);
    }
}

// The file is replaced while the job fetches it, by another of the same size. The chunks stored
// before the change are dropped and handed out again, those fetched before it included, and
// connections still bringing bytes of the old version store none of them: the download
// completes, with the new version's bytes only.
TEST(UriSource, ASourceReplacedMidDownloadCompletesWithTheNewVersionOnly) {
    const uint64_t size = 2048 * kChunk;
    const std::string a = PatternBytes(size, 5), b = PatternBytes(size, 6);
    const std::string dateA = "Fri, 11 Dec 2026 10:00:00 GMT";
    const std::string dateB = "Sat, 12 Dec 2026 10:00:00 GMT";
    // The old version comes slowly, so the change is seen with most of it still to fetch.
    constexpr uint32_t kSlow = 20;
    struct Case {
        const char* name;
        FixtureVersion first, second;
    };
    const Case cases[] = {
        {"new ETag", {a, "\"one\"", dateA, kSlow}, {b, "\"two\"", dateA}},
        {"new Last-Modified, no ETag", {a, "", dateA, kSlow}, {b, "", dateB}},
        {"new ETag, If-Range ignored",
         {a, "\"one\"", "", kSlow},
         {b, "\"two\"", "", 0, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionedServer source(c.first);
        ASSERT_TRUE(source.Start());
        UriJob f;
        ASSERT_EQ(f.job.Start(f.Params(source.Url("/r.bin"))), PYR_WOULD_BLOCK);
        ASSERT_TRUE(f.WaitOpen()) << f.job.Status();
        ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() >= 64 * kChunk; },
                              std::chrono::seconds(60)))
            << f.job.ValidBytes();
        ASSERT_LT(f.job.ValidBytes(), size);
        source.Set(c.second);
        ASSERT_TRUE(
            WaitUntil([&] { return f.job.ValidBytes() == size; }, std::chrono::seconds(120)))
            << f.job.ValidBytes();
        const std::string ddi = f.downloads + "/r.ddi";
        ASSERT_EQ(f.job.SaveDescriptor(U16(ddi)), PYR_OK);
        f.job.Close(false, false);
        const std::string out = ReadFile(f.downloads + "/r.bin");
        ASSERT_EQ(out.size(), size);
        EXPECT_EQ(FirstDifference(out, b), size) << "mixed versions";
        EXPECT_NE(ReadFile(ddi).find("sourceRestarts"), std::string::npos);
    }
}

TEST(UriSource, JobFromAnHttpsAddress) {
    // The descriptor is built from the https address, and the URI plug-in fetches over TLS.
    TestCertificates certs;
    ASSERT_TRUE(certs.Make()) << certs.Error();
    setenv("SSL_CERT_FILE", certs.CaFile().c_str(), 1); // before this process's first TLS use
    NginxOptions options;
    options.tls.push_back({certs.Certificate("good"), certs.Key("good")});
    NginxFixture nginx(options);
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    const uint64_t size = 100 * kChunk + 9;
    ASSERT_TRUE(nginx.WritePatternFile("secure.bin", size));
    UriJob f;
    ASSERT_EQ(f.job.Start(f.Params(nginx.TlsUrl(0, "/secure.bin"))), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen()) << f.job.Status();
    ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == size; })) << f.job.ValidBytes();
    f.job.Close(false, false);
    const std::string out = ReadFile(f.downloads + "/secure.bin");
    ASSERT_EQ(out.size(), size);
    EXPECT_EQ(FirstPatternMismatch(reinterpret_cast<const uint8_t*>(out.data()), 0, size), size);
}
