// The download job end to end: descriptors on disk, the sample "Pattern" plug-in and the built-in
// kinds as fetchers, and the resume block as a reader sees it (the scheduler and the rate window
// are in JobSchedulerTest.cpp).
#include "common/TestSupport.h"
#include "engine/EngineTestSupport.h"
#include "engine/JobTestSupport.h"
#include "engine/job/PYRServiceFileDDI.h"
#include "engine/job/ResumeBlock.h"
#include "fixtures/BytePattern.h"
#include "fixtures/HttpFixtureServer.h"
#include "fixtures/NginxFixture.h"
#include "os/FileUrl.h"
#include "os/KorvoMutex.h"
#include "os/SharedMemory.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace korvo::test;

TEST(Job, CompleteDescriptorPublishesTheBitmapAndAnswersAtOnce) {
    JobFixture f;
    WriteFile(f.downloads + "/done.bin", std::string(1000, 'x'));
    std::string ddr(2, '\0');
    ddr[0] = '\xff';
    ddr[1] = '\x03'; // chunks 0..9 of 100 bytes
    WriteFile(f.downloads + "/done.bin.ddr", ddr);
    const std::string ddi = WriteDescriptor(
        f.downloads, R"("out_filename": "done.bin", "ddp_filename": "done.bin.ddp",
        "ddr_filename": "done.bin.ddr", "totalSize": "1000", "chunkSize": "100",
        "validBytes": "1000")",
        R"("ddi-plugin-list-1.0": {"gen1": "Pattern"}, "ddi-plugin-gen1": {"size": "1000"})");
    ASSERT_EQ(f.job.Start(f.OwnParams(FileUrl(ddi))), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen()) << f.job.Status();
    DescriptorStore answer;
    ASSERT_EQ(f.job.Describe(&answer, "file", true), PYR_OK); // no plug-in to wait for
    EXPECT_EQ(answer.GetText("file", "validBytes"), "1000");
    EXPECT_EQ(answer.GetText("file", "bCanSeek"), "1");
    EXPECT_FALSE(std::filesystem::exists(f.downloads + "/done.bin.ddp"));

    Reader reader(answer.GetText("file", "resume_name"), answer.GetText("file", "mutex_name"),
                  ChunkLayout{1000, 100});
    ASSERT_TRUE(reader.Attached());
    reader.With([&](const ResumeBlockView& v) {
        EXPECT_EQ(v.Bitmap()[0], 0xff);
        EXPECT_EQ(v.Bitmap()[1], 0x03);
        EXPECT_EQ(std::to_string(v.Timestamp()), answer.GetText("file", "timestamp"));
        EXPECT_EQ(v.ValidBytes(), 1000u);
        EXPECT_EQ(v.Flags() & kResumeFlagCanSeek, kResumeFlagCanSeek);
        return 0;
    });
    EXPECT_EQ(f.cache.Charged(f.downloads), 1000u);

    // The flags that readers and the service's abort set, as the job reads them.
    EXPECT_FALSE(f.job.PauseRequested());
    reader.With(
        [](const ResumeBlockView& v) { return v.SetFlags(v.Flags() | kResumeFlagPause), 0; });
    EXPECT_TRUE(f.job.PauseRequested());
    f.job.ClearPauseRequest();
    EXPECT_FALSE(f.job.PauseRequested());
    EXPECT_FALSE(f.job.RemoveRequested());
    f.job.Abort();
    EXPECT_TRUE(f.job.Aborted());
    EXPECT_TRUE(f.job.RemoveRequested());
    EXPECT_TRUE(f.job.DeleteCompanionsRequested());
    EXPECT_TRUE(f.job.DeleteOutputRequested());
    uint64_t activity = 1;
    EXPECT_EQ(f.job.LastActivity(&activity), PYR_OK);
    EXPECT_EQ(activity, 0u); // nothing stored, no reader waited
    f.job.Close(false, false);
    EXPECT_EQ(f.job.LastActivity(&activity), PYR_FAIL);
    EXPECT_FALSE(f.job.RemoveRequested());
    EXPECT_EQ(f.cache.Charged(f.downloads), 0u);
    EXPECT_TRUE(std::filesystem::exists(f.downloads + "/done.bin")); // nothing asked to delete
    EXPECT_EQ(reader.With([](const ResumeBlockView& v) { return v.Timestamp(); }), 0u);
}

TEST(Job, DownloadCompletesIntoAFreeOutputName) {
    JobFixture f;
    WriteFile(f.downloads + "/movie.avi", "taken");
    const std::string ddi = WriteDescriptor(
        f.downloads, R"("out_filename": "movie.avi", "ddp_filename": "movie.avi.ddp",
        "ddr_filename": "movie.avi.ddr", "totalSize": "40000", "chunkSize": "16384")",
        R"("ddi-plugin-list-1.0": {"gen1": "Pattern"}, "ddi-plugin-gen1": {"size": "40000"})");
    ASSERT_EQ(f.job.Start(f.Params(FileUrl(ddi))), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen()) << f.job.Status();
    ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == 40000; }));
    const std::string out = f.downloads + "/movie(1).avi";
    EXPECT_EQ(U8(f.job.OutFilename()), out);
    const std::string data = ReadFile(out);
    ASSERT_EQ(data.size(), 40000u); // the last chunk holds 7232 bytes
    EXPECT_EQ(FirstPatternMismatch(reinterpret_cast<const uint8_t*>(data.data()), 0, data.size()),
              data.size());
    EXPECT_EQ(ReadFile(f.downloads + "/movie.avi"), "taken");
    EXPECT_FALSE(std::filesystem::exists(f.downloads + "/movie.avi.ddp"));

    // The saved descriptor and bitmap resume as complete.
    ASSERT_EQ(f.job.SaveDescriptor(U16(ddi)), PYR_OK);
    const std::string ddr = ReadFile(f.downloads + "/movie.avi.ddr");
    EXPECT_EQ(ddr, std::string("\x07", 1));
    f.job.Close(true, false);
    EXPECT_TRUE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(f.downloads + "/movie.avi.ddr"));
}

TEST(Job, PausedReadChunksAndAResumeFromTheSavedDescriptor) {
    JobFixture f;
    const uint64_t chunk = 1000, total = 200 * chunk;
    const std::string ddi = WriteDescriptor(
        f.downloads, R"("out_filename": "p.bin", "ddp_filename": "p.bin.ddp",
        "ddr_filename": "p.bin.ddr", "totalSize": "200000", "chunkSize": "1000")",
        R"("ddi-plugin-list-1.0": {"gen1": "Pattern"}, "ddi-plugin-gen1": {"size": "200000"})");
    // The first run may fetch chunks 0 to 99 only, so it stops half way.
    JobStartParams first = f.Params(FileUrl(ddi));
    first.perPluginOptions.Set("gen1", "chunkRangeMax", "99");
    ASSERT_EQ(f.job.Start(first), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen());
    ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == 100 * chunk; })) << f.job.ValidBytes();
    ASSERT_EQ(f.job.Pause(true), PYR_OK);
    EXPECT_TRUE(f.job.IsPaused());
    // The answer waits until the open phase has seen every plug-in started and ready, which may
    // come after the first chunks.
    DescriptorStore answer;
    ASSERT_TRUE(WaitUntil([&] { return f.job.Describe(&answer, "file", true) == PYR_OK; }));
    Reader reader(answer.GetText("file", "resume_name"), answer.GetText("file", "mutex_name"),
                  ChunkLayout{total, chunk});
    ASSERT_TRUE(reader.Attached());
    EXPECT_EQ(reader.With([](const ResumeBlockView& v) { return v.Paused(); }), 1u);
    EXPECT_EQ(reader.With([](const ResumeBlockView& v) { return v.Rate(); }), 0u);

    // Reading chunks back: a range with one missing chunk reads nothing.
    std::vector<uint8_t> buffer(2 * chunk, 0xAA);
    EXPECT_EQ(f.job.OnReadChunks(nullptr, 99, 2, buffer.data()), PYR_PLUGIN_CHUNK_NOT_VALID);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xAA), static_cast<long>(buffer.size()));
    EXPECT_EQ(f.job.OnReadChunks(nullptr, 199, 2, buffer.data()), PYR_PLUGIN_CHUNK_NOT_VALID);
    EXPECT_EQ(f.job.OnReadChunks(nullptr, 98, 2, nullptr), PYR_PLUGIN_INVALID_PARAM);
    ASSERT_EQ(f.job.OnReadChunks(nullptr, 98, 2, buffer.data()), PYR_PLUGIN_OK);
    EXPECT_EQ(FirstPatternMismatch(buffer.data(), 98 * chunk, buffer.size()), buffer.size());

    ASSERT_EQ(f.job.SaveDescriptor(U16(ddi)), PYR_OK);
    f.job.Close(false, false);
    EXPECT_TRUE(std::filesystem::exists(f.downloads + "/p.bin.ddp"));

    // The second run starts from the saved descriptor with what the first one stored.
    ASSERT_EQ(f.job.Start(f.Params(FileUrl(ddi))), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen());
    ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == total; }));
    const std::string data = ReadFile(f.downloads + "/p.bin");
    ASSERT_EQ(data.size(), total);
    EXPECT_EQ(FirstPatternMismatch(reinterpret_cast<const uint8_t*>(data.data()), 0, data.size()),
              data.size());
    f.job.Close(false, false);
}

// A download's files are reopened on resume and renamed on completion in a directory someone may
// have tampered with: a link planted under one of their names never redirects a write, a file of
// another user is never resumed into, and a link at the output name is neither followed nor
// replaced.
TEST(Job, PlantedLinksAndForeignFilesNeverRedirectTheWrites) {
    const uint64_t chunk = 1000;
    struct Case {
        const char* what;
        const char* name; // the file replaced after the first half
        bool link;        // by a link to the victim; else by a copy another user owns
    };
    const Case cases[] = {
        {"payload replaced by a link", "p.bin.ddp", true},
        {"bitmap replaced by a link", "p.bin.ddr", true},
        {"payload replaced by another user's file", "p.bin.ddp", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobFixture f;
        const std::string ddi = WriteDescriptor(
            f.downloads, R"("out_filename": "p.bin", "ddp_filename": "p.bin.ddp",
            "ddr_filename": "p.bin.ddr", "totalSize": "200000", "chunkSize": "1000")",
            R"("ddi-plugin-list-1.0": {"gen1": "Pattern"}, "ddi-plugin-gen1": {"size": "200000"})");
        JobStartParams first = f.Params(FileUrl(ddi));
        first.perPluginOptions.Set("gen1", "chunkRangeMax", "99");
        ASSERT_EQ(f.job.Start(first), PYR_WOULD_BLOCK);
        ASSERT_TRUE(f.WaitOpen());
        ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == 100 * chunk; }));
        ASSERT_EQ(f.job.SaveDescriptor(U16(ddi)), PYR_OK);
        f.job.Close(false, false);

        const std::string victim = MakeTempDir("home") + "/notes.txt";
        WriteFile(victim, "private notes");
        const std::string planted = f.downloads + "/" + c.name;
        if (c.link) {
            ASSERT_EQ(::unlink(planted.c_str()), 0);
            ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
        } else {
            const std::string bytes = ReadFile(planted);
            ASSERT_EQ(::unlink(planted.c_str()), 0);
            if (!PlantAsUnprivileged(f.downloads, c.name, bytes)) {
                f.job.Close(false, false);
                continue; // needs root to act as another user
            }
        }
        const std::string before = c.link ? "" : ReadFile(planted);

        ASSERT_EQ(f.job.Start(f.Params(FileUrl(ddi))), PYR_WOULD_BLOCK);
        EXPECT_TRUE(WaitUntil([&] { return f.job.Status() != PYR_WOULD_BLOCK; }));
        // Either the job refuses, or it sees that the file under its payload's name is not the
        // one it saved and starts afresh under names of its own: never through the planted one.
        if (f.job.Status() == PYR_OK) {
            EXPECT_NE(kvpm::ToUtf8(f.job.DdpFilename()), planted);
        } else {
            EXPECT_FALSE(std::filesystem::exists(f.downloads + "/p.bin"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // no late write either
        EXPECT_EQ(ReadFile(victim), "private notes");
        if (c.link) {
            EXPECT_TRUE(std::filesystem::is_symlink(planted));
        } else {
            EXPECT_EQ(ReadFile(planted), before);
        }
        f.job.Close(false, false);
    }

    // A link planted at the output name: the finished file takes the next free name, and the
    // link and whatever it points at stay as they were.
    JobFixture f;
    const std::string elsewhere = MakeTempDir("home") + "/never";
    ASSERT_EQ(::symlink(elsewhere.c_str(), (f.downloads + "/movie.avi").c_str()), 0);
    const std::string ddi = WriteDescriptor(
        f.downloads, R"("out_filename": "movie.avi", "ddp_filename": "movie.avi.ddp",
        "ddr_filename": "movie.avi.ddr", "totalSize": "40000", "chunkSize": "16384")",
        R"("ddi-plugin-list-1.0": {"gen1": "Pattern"}, "ddi-plugin-gen1": {"size": "40000"})");
    ASSERT_EQ(f.job.Start(f.Params(FileUrl(ddi))), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen()) << f.job.Status();
    ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == 40000; }));
    EXPECT_TRUE(WaitUntil([&] { return U8(f.job.OutFilename()) == f.downloads + "/movie(1).avi"; }))
        << U8(f.job.OutFilename());
    EXPECT_EQ(ReadFile(f.downloads + "/movie(1).avi").size(), 40000u);
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
    EXPECT_TRUE(std::filesystem::is_symlink(f.downloads + "/movie.avi"));
    f.job.Close(false, false);
}

TEST(Job, PluginErrorBeforeDataDeletesThePayloadAndFails) {
    HttpFixtureServer server([](const FixtureRequest&) {
        return HttpFixtureServer::Status("HTTP/1.1 404 Not Found", {}, "gone");
    });
    ASSERT_TRUE(server.Start());
    JobFixture f;
    ASSERT_EQ(f.job.Start(f.Params(server.Url("/missing.bin"))), PYR_WOULD_BLOCK);
    ASSERT_TRUE(WaitUntil([&] { return f.job.Status() != PYR_WOULD_BLOCK; }));
    EXPECT_EQ(f.job.Status(), PYR_FAIL);
    EXPECT_EQ(f.job.PluginError(), 262);
    EXPECT_FALSE(std::filesystem::exists(f.downloads + "/missing.bin.ddp"));
    DescriptorStore answer;
    EXPECT_EQ(f.job.Describe(&answer, "file", true), PYR_FAIL);
    EXPECT_EQ(f.job.PluginError(), 262); // readable until Close
    // Nothing fetched, nothing to keep: not remembered for a resume.
    EXPECT_FALSE(f.job.HoldsPartial());
    DescriptorStore kept;
    EXPECT_EQ(f.job.SaveDescriptor({}, true, &kept), PYR_FAIL);
    f.job.Close(true, true);
    EXPECT_EQ(f.job.PluginError(), 0);
}

// A plug-in's error cuts a download off half way: the job keeps the chunks it stored (the payload
// stays), saves them with its bitmap like an open download, and a start from that descriptor
// fetches only the rest (here the second run may fetch nothing below chunk 100, so it can only
// finish from what the first one kept).
TEST(Job, AFailedDownloadKeepsWhatItFetchedForAResume) {
    JobFixture f;
    const uint64_t chunk = 1000, total = 200 * chunk;
    const std::string ddi = WriteDescriptor(
        f.downloads, R"("out_filename": "p.bin", "ddp_filename": "p.bin.ddp",
        "ddr_filename": "p.bin.ddr", "totalSize": "200000", "chunkSize": "1000")",
        R"("ddi-plugin-list-1.0": {"gen1": "Pattern"}, "ddi-plugin-gen1": {"size": "200000"})");
    JobStartParams first = f.Params(FileUrl(ddi));
    first.perPluginOptions.Set("gen1", "chunkRangeMax", "99");
    ASSERT_EQ(f.job.Start(first), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen());
    ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == 100 * chunk; }));
    EXPECT_FALSE(f.job.HoldsPartial()); // running: not a failed download
    EXPECT_EQ(f.job.OnPluginError(nullptr, 1), PYR_PLUGIN_OK);
    EXPECT_EQ(f.job.Status(), PYR_FAIL);
    ASSERT_TRUE(f.job.HoldsPartial());
    EXPECT_TRUE(std::filesystem::exists(f.downloads + "/p.bin.ddp"));

    DescriptorStore kept;
    ASSERT_EQ(f.job.SaveDescriptor({}, true, &kept), PYR_OK);
    EXPECT_EQ(kept.GetU64("ddi-1.0", "validBytes"), 100 * chunk);
    EXPECT_EQ(kept.GetText("ddi-1.0", "companions_owned"), "1");
    EXPECT_EQ(kept.GetText("ddi-1.0", "ddp_filename"), f.downloads + "/p.bin.ddp");
    EXPECT_FALSE(kept.GetText("ddi-1.0", "ddp_id").empty());
    std::string claims(26, '\0'); // chunks 0 to 99 of 200
    std::fill(claims.begin(), claims.begin() + 12, '\xff');
    claims[12] = '\x0f';
    EXPECT_TRUE(ReadFile(f.downloads + "/p.bin.ddr") == claims);
    ASSERT_EQ(f.job.SaveDescriptor(U16(ddi), true), PYR_OK); // the same, as a file
    f.job.Close(false, false);
    EXPECT_TRUE(std::filesystem::exists(f.downloads + "/p.bin.ddp"));

    // The saved record is the service's own: its payload and ".ddr" are resumed.
    JobStartParams second = f.OwnParams(FileUrl(ddi));
    second.perPluginOptions.Set("gen1", "chunkRangeMin", "100");
    ASSERT_EQ(f.job.Start(second), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen());
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(f.downloads + "/p.bin"); }));
    const std::string data = ReadFile(f.downloads + "/p.bin");
    ASSERT_EQ(data.size(), total);
    EXPECT_EQ(FirstPatternMismatch(reinterpret_cast<const uint8_t*>(data.data()), 0, data.size()),
              data.size());
    f.job.Close(true, false);
}

// A removal that asks for the output deletes the file under the output name only when it is the
// download's payload renamed: before the download finished, the name may hold a file of the
// user's (the finished file would take a numbered name), and after it, the user may have put a
// file of their own there.
TEST(Job, RemovalDeletesTheOutputOnlyWhenItIsTheDownloadsOwnFile) {
    enum class When { kUnfinished, kFinished, kReplacedAfter };
    const struct {
        const char* name;
        When when;
        bool outputGoes;
    } cases[] = {
        {"unfinished, its output name a file of the user's", When::kUnfinished, false},
        {"finished under a numbered name", When::kFinished, true},
        {"finished, then replaced by a file of the user's", When::kReplacedAfter, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobFixture f;
        const std::string mine = f.downloads + "/p.bin";
        WriteFile(mine, "mine");
        const std::string ddi = WriteDescriptor(
            f.downloads, R"("out_filename": "p.bin", "ddp_filename": "p.bin.ddp",
            "ddr_filename": "p.bin.ddr", "totalSize": "200000", "chunkSize": "1000")",
            R"("ddi-plugin-list-1.0": {"gen1": "Pattern"}, "ddi-plugin-gen1": {"size": "200000"})");
        JobStartParams params = f.Params(FileUrl(ddi));
        if (c.when == When::kUnfinished) {
            params.perPluginOptions.Set("gen1", "chunkRangeMax", "99");
        }
        ASSERT_EQ(f.job.Start(params), PYR_WOULD_BLOCK);
        ASSERT_TRUE(f.WaitOpen());
        std::string out = mine;
        if (c.when == When::kUnfinished) {
            ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == 100000; }));
        } else {
            out = f.downloads + "/p(1).bin";
            ASSERT_TRUE(WaitUntil([&] { return U8(f.job.OutFilename()) == out; }));
        }
        if (c.when == When::kReplacedAfter) {
            std::filesystem::remove(out);
            WriteFile(out, "theirs");
        }
        f.job.Close(true, true);
        EXPECT_EQ(ReadFile(mine), "mine");
        EXPECT_EQ(std::filesystem::exists(out), out == mine || !c.outputGoes);
        if (c.when == When::kReplacedAfter) {
            EXPECT_EQ(ReadFile(out), "theirs");
        }
        EXPECT_FALSE(std::filesystem::exists(f.downloads + "/p.bin.ddp"));
        EXPECT_FALSE(std::filesystem::exists(f.downloads + "/p.bin.ddr"));
    }
}

TEST(Job, FilePluginWaitsForItsFileAndAnswersOnlyWhenReady) {
    JobFixture f;
    const std::string source = f.downloads + "/source.bin";
    const std::string ddi = WriteDescriptor(
        f.downloads, R"("out_filename": "copy.bin", "ddp_filename": "copy.bin.ddp",
        "ddr_filename": "copy.bin.ddr", "chunkSize": "16384")",
        R"("ddi-plugin-list-1.0": {"f1": "File"}, "ddi-plugin-f1": {"filename": ")" + source +
            R"("})");
    ASSERT_EQ(f.job.Start(f.Params(FileUrl(ddi))), PYR_WOULD_BLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(f.job.Status(), PYR_WOULD_BLOCK); // no size yet: nothing published
    std::string bytes(40000, '\0');
    FillPattern(reinterpret_cast<uint8_t*>(bytes.data()), 0, bytes.size());
    // Appears whole, as a finished file would: a plug-in polling the name may otherwise find it
    // made but not yet written, and take that size.
    WriteFile(source + ".part", bytes);
    std::filesystem::rename(source + ".part", source);
    ASSERT_TRUE(f.WaitOpen());
    ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == 40000; }));
    EXPECT_EQ(ReadFile(f.downloads + "/copy.bin"), bytes);
    f.job.Close(false, false);
}

// A chunk of the largest size allowed on a small file: the plug-ins' buffers hold the chunk's
// real length (the file's), not the chunk size the descriptor names.
TEST(Job, ChunkLargerThanTheFileCostsOnlyTheFilesBytes) {
    JobFixture f;
    const std::string source = f.downloads + "/source.bin";
    std::string bytes(100000, '\0');
    FillPattern(reinterpret_cast<uint8_t*>(bytes.data()), 0, bytes.size());
    WriteFile(source, bytes);
    const std::string ddi = WriteDescriptor(
        f.downloads, R"("out_filename": "copy.bin", "ddp_filename": "copy.bin.ddp",
        "ddr_filename": "copy.bin.ddr", "chunkSize": "67108864")",
        R"("ddi-plugin-list-1.0": {"f1": "File"}, "ddi-plugin-f1": {"filename": ")" + source +
            R"("})");
    const uint64_t before = PeakResidentKiB();
    ASSERT_EQ(f.job.Start(f.Params(FileUrl(ddi))), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen());
    ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == bytes.size(); }));
    EXPECT_EQ(ReadFile(f.downloads + "/copy.bin"), bytes);
    EXPECT_LT(PeakResidentKiB() - before, 16 * 1024u) << "a 64 MiB chunk buffer was touched";
    f.job.Close(false, false);
}

TEST(Job, DescribeWaitsForEveryPluginToBeReady) {
    JobFixture f;
    const std::string source = f.downloads + "/later.bin";
    const std::string ddi = WriteDescriptor(
        f.downloads, R"("out_filename": "c.bin", "ddp_filename": "c.bin.ddp",
        "ddr_filename": "c.bin.ddr", "totalSize": "40000", "chunkSize": "16384")",
        R"("ddi-plugin-list-1.0": {"f1": "File"}, "ddi-plugin-f1": {"filename": ")" + source +
            R"("})");
    ASSERT_EQ(f.job.Start(f.Params(FileUrl(ddi))), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen()); // the size is in the descriptor: published at once
    DescriptorStore answer;
    EXPECT_EQ(f.job.Describe(&answer, "file", true), PYR_WOULD_BLOCK);
    EXPECT_EQ(f.job.Describe(nullptr, ddi::kMain, false), PYR_OK);
    std::string bytes(40000, '\0');
    FillPattern(reinterpret_cast<uint8_t*>(bytes.data()), 0, bytes.size());
    WriteFile(source, bytes);
    EXPECT_TRUE(WaitUntil([&] { return f.job.Describe(&answer, "file", true) == PYR_OK; }));
    EXPECT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == 40000; }));
    f.job.Close(false, false);
}

TEST(Job, NamesTakenByAnotherProcessAreSkipped) {
    KorvoOS::SharedMemory leftover;
    ASSERT_TRUE(leftover.Open(ResumeBlockName(1), true));
    JobFixture f;
    WriteFile(f.downloads + "/a.bin", "x");
    const std::string ddi =
        WriteDescriptor(f.downloads, R"("out_filename": "a.bin", "ddp_filename": "a.bin.ddp",
        "ddr_filename": "a.bin.ddr", "totalSize": "1", "validBytes": "1")",
                        "");
    f.job.Start(f.OwnParams(FileUrl(ddi)));
    ASSERT_TRUE(f.WaitOpen());
    EXPECT_EQ(f.job.JobNumber(), 2u);
    EXPECT_EQ(f.job.ResumeName(), "PYR0resumeName2");
    EXPECT_EQ(f.job.MutexName(), "PYR0mutexName2");
    f.job.Close(false, false);
    EXPECT_FALSE(f.numbers.Held(2));
    KorvoOS::SharedMemory::Remove(ResumeBlockName(1));
}

// ---- across processes ----

TEST(JobProcesses, ReaderInAnotherProcessGetsItsFarChunkFirst) {
    JobFixture f;
    const uint64_t chunk = 250, chunks = 80000;
    const std::string ddi = WriteDescriptor(
        f.downloads, R"("out_filename": "r.bin", "ddp_filename": "r.bin.ddp",
        "ddr_filename": "r.bin.ddr", "totalSize": "20000000", "chunkSize": "250")",
        R"("ddi-plugin-list-1.0": {"gen1": "Pattern"}, "ddi-plugin-gen1": {"size": "20000000"})");
    ASSERT_EQ(f.job.Start(f.Params(FileUrl(ddi))), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen());
    ASSERT_EQ(f.job.Pause(true), PYR_OK);
    // The job ran from chunk 0 until its pause (how far varies with the machine's load): the far
    // chunk lies three quarters into what is still missing.
    const uint64_t held = f.job.ValidBytes() / chunk;
    ASSERT_LT(held + 1000, chunks) << "the download was nearly done before its pause";
    const uint64_t far = held + (chunks - held) * 3 / 4;
    DescriptorStore answer;
    ASSERT_TRUE(WaitUntil([&] { return f.job.Describe(&answer, "file", true) == PYR_OK; }));
    const std::string marker = MakeTempDir("peer") + "/below";
    ChildProcess reader;
    ASSERT_TRUE(reader.Start(JOB_PEER,
                             {"reader", answer.GetText("file", "resume_name"),
                              answer.GetText("file", "mutex_name"), std::to_string(chunks * chunk),
                              std::to_string(chunk), std::to_string(far), marker}));
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(marker + ".asked"); }));
    ASSERT_EQ(f.job.Pause(false), PYR_OK);
    ASSERT_EQ(reader.Wait(), 0);
    // No chunk that was missing below the far one came before it: when the reader saw it, the
    // chunks below were those of the ask (one more at most, a write in flight at the pause), or
    // the job had since gone on from the far chunk to the end and only then back to them. (The
    // reader may see the far chunk late on a loaded machine, so how many came after it varies.)
    uint64_t asked = 0, arrived = 0, restFromFar = 0;
    std::istringstream(ReadFile(marker)) >> asked >> arrived >> restFromFar;
    EXPECT_TRUE(arrived <= asked + 1 || restFromFar == 1)
        << asked << " chunks below " << far << " when asked, " << arrived << " when it arrived";
    ASSERT_TRUE(
        WaitUntil([&] { return f.job.ValidBytes() == chunks * chunk; }, std::chrono::seconds(60)));
    f.job.Close(false, false);
}

namespace {

// Every chunk that the ".ddr" named by the descriptor `ddi` marks must hold the source's bytes in
// the ".ddp" (or, once renamed, in the output). Returns the number of marked chunks checked.
uint64_t CheckClaims(const std::string& ddi) {
    DescriptorStore store;
    if (store.Load(ddi) != PYR_OK) {
        ADD_FAILURE() << "unreadable descriptor";
        return 0;
    }
    const ChunkLayout layout{store.GetU64(ddi::kMain, "totalSize"),
                             store.GetU64(ddi::kMain, "chunkSize")};
    std::string payload = store.GetText(ddi::kMain, "ddp_filename");
    const std::string ddrPath = store.GetText(ddi::kMain, "ddr_filename");
    if (layout.totalSize == 0 || !std::filesystem::exists(ddrPath)) {
        return 0;
    }
    if (!std::filesystem::exists(payload)) {
        payload = store.GetText(ddi::kMain, "out_filename");
    }
    const std::string ddr = ReadFile(ddrPath);
    std::ifstream file(payload, std::ios::binary);
    std::vector<uint8_t> buffer(static_cast<size_t>(layout.chunkSize));
    uint64_t checked = 0;
    for (uint64_t i = 0; i < layout.ChunkCount() && i / 8 < ddr.size(); ++i) {
        if (!ChunkLayout::BitSet(reinterpret_cast<const uint8_t*>(ddr.data()), i)) {
            continue;
        }
        const size_t n = static_cast<size_t>(layout.ChunkLength(i));
        file.seekg(static_cast<std::streamoff>(layout.ChunkBegin(i)));
        file.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(n));
        EXPECT_EQ(static_cast<size_t>(file.gcount()), n) << "chunk " << i;
        EXPECT_EQ(FirstPatternMismatch(buffer.data(), layout.ChunkBegin(i), n), n)
            << "chunk " << i << " claimed but not written";
        file.clear();
        ++checked;
    }
    return checked;
}

} // namespace

TEST(JobProcesses, KilledAtAnyInstantNeverClaimsUnwrittenChunks) {
    if (!NginxFixture::Available()) {
        GTEST_SKIP() << "nginx is not installed";
    }
#ifdef KORVO_SANITIZE_BUILD
    const uint64_t size = uint64_t{4} << 20;
#else
    const uint64_t size = uint64_t{16} << 20;
#endif
    // A few seconds in the suite; KORVO_JOB_KILL_SECONDS lengthens it for a soak.
    double seconds = 3;
    if (const char* env = std::getenv("KORVO_JOB_KILL_SECONDS")) {
        seconds = std::atof(env);
    }
    NginxFixture nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    ASSERT_TRUE(nginx.WritePatternFile("k.bin", size));
    const std::string url = nginx.Url("/k.bin");
    std::mt19937 random(12345);
    std::string downloads;
    std::string ddi;
    auto fresh = [&] {
        downloads = MakeTempDir("kill");
        ddi = WriteDescriptor(downloads,
                              R"("out_filename": "k.bin", "ddp_filename": "k.bin.ddp",
            "ddr_filename": "k.bin.ddr", "chunkSize": "16384", "src_uri": ")" +
                                  url + R"(")",
                              R"("ddi-plugin-list-1.0": {"urifile1": "UriFile"},
            "ddi-plugin-urifile1": {"uri": ")" +
                                  url + R"("})");
    };
    fresh();
    auto runPeer = [&](ChildProcess& child) {
        return child.Start(JOB_PEER, {"job", FileUrl(ddi), downloads, downloads, ddi, "5"});
    };
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    int kills = 0, completions = 0;
    uint64_t claimsChecked = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        ChildProcess child;
        ASSERT_TRUE(runPeer(child));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
        child.Kill(9);
        const int status = child.Wait();
        claimsChecked += CheckClaims(ddi);
        if (status == 0) { // it finished before the kill: start another download
            ++completions;
            fresh();
        } else {
            ASSERT_EQ(status, 128 + 9);
            ++kills;
        }
    }
    ChildProcess last;
    ASSERT_TRUE(runPeer(last));
    ASSERT_EQ(last.Wait(std::chrono::seconds(100)), 0);
    claimsChecked += CheckClaims(ddi);
    const std::string out = ReadFile(downloads + "/k.bin");
    ASSERT_EQ(out.size(), size);
    EXPECT_EQ(FirstPatternMismatch(reinterpret_cast<const uint8_t*>(out.data()), 0, out.size()),
              out.size());
    std::printf("kill loop: %d kills, %d downloads finished between kills, %llu claims checked\n",
                kills, completions, static_cast<unsigned long long>(claimsChecked));
    EXPECT_GT(kills, 0);
}

TEST(Job, PausedFilePluginStopsAndResumesOnTheOpenFile) {
    JobFixture f;
    const std::string source = f.downloads + "/src.bin";
    const uint64_t size = 8 << 20;
    std::string bytes(size, '\0');
    FillPattern(reinterpret_cast<uint8_t*>(bytes.data()), 0, bytes.size());
    WriteFile(source, bytes);
    const std::string ddi = WriteDescriptor(
        f.downloads, R"("out_filename": "dst.bin", "ddp_filename": "dst.bin.ddp",
        "ddr_filename": "dst.bin.ddr", "chunkSize": "1000")",
        R"("ddi-plugin-list-1.0": {"f1": "File"}, "ddi-plugin-f1": {"filename": ")" +
            FileUrl(source) + R"("})");
    ASSERT_EQ(f.job.Start(f.Params(FileUrl(ddi))), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen());
    ASSERT_EQ(f.job.Pause(true), PYR_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the range under way ends
    const uint64_t stopped = f.job.ValidBytes();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(f.job.ValidBytes(), stopped);
    if (stopped < size) {
        // Removing the name does not matter to a file that stays open.
        std::filesystem::remove(source);
    }
    ASSERT_EQ(f.job.Pause(false), PYR_OK);
    ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == size; }));
    EXPECT_EQ(ReadFile(f.downloads + "/dst.bin"), bytes);
    f.job.Close(false, false);
}

TEST(Job, ConcurrentPluginsReadersAndServiceCalls) {
    JobFixture f;
    const uint64_t chunk = 4096, total = 4096 * 1000 + 123;
    const std::string ddi =
        WriteDescriptor(f.downloads, R"("out_filename": "c.bin", "ddp_filename": "c.bin.ddp",
        "ddr_filename": "c.bin.ddr", "totalSize": "4096123", "chunkSize": "4096")",
                        R"("ddi-plugin-list-1.0": {"a": "Pattern", "b": "Pattern"},
        "ddi-plugin-a": {"size": "4096123", "chunksPerRange": "3"},
        "ddi-plugin-b": {"size": "4096123", "chunksPerRange": "5"})");
    ASSERT_EQ(f.job.Start(f.Params(FileUrl(ddi))), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen());
    DescriptorStore answer;
    ASSERT_TRUE(WaitUntil([&] { return f.job.Describe(&answer, "file", true) == PYR_OK; }));
    const ChunkLayout layout{total, chunk};
    std::atomic<bool> done{false};
    // A reader asking for chunks all over the file, a service thread pausing and resuming,
    // another saving the descriptor and describing the job.
    std::thread reader([&] {
        Reader r(answer.GetText("file", "resume_name"), answer.GetText("file", "mutex_name"),
                 layout);
        uint64_t next = 7;
        while (!done) {
            r.With([&](const ResumeBlockView& v) { return v.SetRequestedChunk(next), 0; });
            next = (next * 31 + 17) % layout.ChunkCount();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::thread pauser([&] {
        bool pause = true;
        while (!done) {
            f.job.Pause(pause);
            pause = !pause;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        f.job.Pause(false);
    });
    std::thread saver([&] {
        while (!done) {
            DescriptorStore out;
            f.job.Describe(&out, "file", true);
            EXPECT_EQ(f.job.SaveDescriptor(U16(ddi)), PYR_OK);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    const bool complete =
        WaitUntil([&] { return f.job.ValidBytes() == total; }, std::chrono::seconds(60));
    done = true;
    reader.join();
    pauser.join();
    saver.join();
    ASSERT_TRUE(complete) << f.job.ValidBytes();
    ASSERT_EQ(f.job.SaveDescriptor(U16(ddi)), PYR_OK);
    EXPECT_EQ(CheckClaims(ddi), layout.ChunkCount());
    const std::string data = ReadFile(f.downloads + "/c.bin");
    ASSERT_EQ(data.size(), total);
    EXPECT_EQ(FirstPatternMismatch(reinterpret_cast<const uint8_t*>(data.data()), 0, data.size()),
              data.size());
    f.job.Close(false, false);
}

TEST(Job, LostPayloadDropsTheBitmapsClaimsBeforeFetching) {
    JobFixture f;
    // The descriptor and ".ddr" claim chunks 0 to 7, but the payload is gone.
    WriteFile(f.downloads + "/l.bin.ddr", std::string("\xff\x00", 2));
    const std::string ddi = WriteDescriptor(
        f.downloads, R"("out_filename": "l.bin", "ddp_filename": "l.bin.ddp",
        "ddr_filename": "l.bin.ddr", "totalSize": "10000", "chunkSize": "1000",
        "validBytes": "8000")",
        R"("ddi-plugin-list-1.0": {"gen1": "Pattern"}, "ddi-plugin-gen1": {"size": "10000"})");
    JobStartParams params = f.OwnParams(FileUrl(ddi));
    params.perPluginOptions.Set("gen1", "chunkRangeMin", "20"); // fetches nothing
    ASSERT_EQ(f.job.Start(params), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen());
    EXPECT_EQ(f.job.ValidBytes(), 0u);
    EXPECT_EQ(ReadFile(f.downloads + "/l.bin.ddr"), std::string(2, '\0'));
    f.job.Close(false, false);
    ASSERT_EQ(f.job.Start(f.Params(FileUrl(ddi))), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen());
    ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == 10000; }));
    const std::string data = ReadFile(f.downloads + "/l.bin");
    EXPECT_EQ(FirstPatternMismatch(reinterpret_cast<const uint8_t*>(data.data()), 0, data.size()),
              10000u);
    f.job.Close(false, false);
}
