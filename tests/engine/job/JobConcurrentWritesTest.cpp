// Several connections handing chunks to the job at once: their payload writes run side by side,
// and still a chunk's bit is never set before its bytes are in the payload, and batches with held
// chunks among them store every other chunk at its own place. A reader asleep on the block's wake
// word is woken by the chunk it waits for.
#include "engine/JobTestSupport.h"
#include "fixtures/BytePattern.h"
#include "os/Futex.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace korvo::test;

namespace {

constexpr uint64_t kChunk = 16384;
constexpr uint64_t kChunks = 512;
constexpr uint64_t kHeld = 10; // chunks 0..9 come from the plug-in before the writers start
constexpr uint64_t kTotal = kChunks * kChunk - 1000; // a short last chunk

// The download, its plug-in paused after it stored chunks 0..kHeld-1: only the test writes more.
void StartHeld(JobFixture& f) {
    const std::string total = std::to_string(kTotal);
    const std::string ddi = WriteDescriptor(
        f.downloads,
        R"("out_filename": "w.bin", "ddp_filename": "w.bin.ddp", "ddr_filename": "w.bin.ddr", )"
        R"("totalSize": ")" +
            total + R"(", "chunkSize": ")" + std::to_string(kChunk) + R"(")",
        R"("ddi-plugin-list-1.0": {"gen1": "Pattern"}, "ddi-plugin-gen1": {"size": ")" + total +
            R"("})");
    JobStartParams params = f.Params(FileUrl(ddi));
    params.perPluginOptions.Set("gen1", "chunkRangeMax", std::to_string(kHeld - 1));
    ASSERT_EQ(f.job.Start(params), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen());
    ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == kHeld * kChunk; }));
    ASSERT_EQ(f.job.Pause(true), PYR_OK);
}

TEST(JobConcurrentWrites, WritersSideBySideNeverClaimBytesNotWritten) {
    JobFixture f;
    ASSERT_NO_FATAL_FAILURE(StartHeld(f));
    std::vector<uint8_t> source(kChunks * kChunk);
    FillPattern(source.data(), 0, kTotal);

    // Each writer walks the whole download in batches of its own length from its own start, so
    // batches overlap, cross held chunks (0..9 and those another writer stored) and end at the
    // short last chunk. A checker reads chunks meanwhile: whatever the job says it holds must
    // be the source's bytes.
    struct Writer {
        uint64_t start, batch;
    };
    const Writer writers[] = {{0, 8}, {3, 5}, {kChunks / 2, 7}, {1, 1}};
    std::atomic<bool> writing{true};
    std::atomic<uint64_t> bad{0}, checked{0};
    std::thread checker([&] {
        std::vector<uint8_t> buffer(kChunk);
        for (uint64_t i = kHeld; writing.load(); i = i + 1 < kChunks ? i + 1 : kHeld) {
            if (f.job.OnReadChunks(nullptr, i, 1, buffer.data()) != PYR_PLUGIN_OK) {
                continue;
            }
            const size_t length = static_cast<size_t>(std::min(kChunk, kTotal - i * kChunk));
            if (FirstPatternMismatch(buffer.data(), i * kChunk, length) != length) {
                ++bad;
            }
            ++checked;
        }
    });
    std::vector<std::thread> threads;
    std::atomic<uint64_t> failures{0};
    for (const Writer& w : writers) {
        threads.emplace_back([&, w] {
            for (uint64_t done = 0; done < kChunks;) {
                const uint64_t first = (w.start + done) % kChunks;
                const uint64_t count = std::min({w.batch, kChunks - first, kChunks - done});
                if (f.job.OnWriteChunks(nullptr, first, count, source.data() + first * kChunk) !=
                    PYR_PLUGIN_OK) {
                    ++failures;
                }
                done += count;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    writing.store(false);
    checker.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(bad.load(), 0u) << "of " << checked.load() << " chunks read while written";
    EXPECT_EQ(f.job.ValidBytes(), kTotal);

    // Complete: the output holds the source, byte for byte.
    const std::string out = f.downloads + "/w.bin";
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(out); }));
    const std::string bytes = ReadFile(out);
    ASSERT_EQ(bytes.size(), kTotal);
    EXPECT_EQ(FirstPatternMismatch(reinterpret_cast<const uint8_t*>(bytes.data()), 0, kTotal),
              kTotal);
    f.job.Close(false, false);
}

// Nothing else changes in the paused download, so only the stored chunk can end the sleep (each
// wait lasts a minute unless a bump ends it).
TEST(JobConcurrentWrites, StoredChunkWakesTheReaderWaitingForIt) {
    JobFixture f;
    ASSERT_NO_FATAL_FAILURE(StartHeld(f));
    // Left behind (not destroyed) when the sleeper never wakes, since it still uses it then.
    auto* reader = new Reader(ResumeBlockName(f.job.JobNumber()),
                              ResumeMutexName(f.job.JobNumber()), ChunkLayout{kTotal, kChunk});
    ASSERT_TRUE(reader->Attached());
    constexpr uint64_t kWanted = kChunks / 2;
    std::atomic<bool> asleep{false}, woken{false};
    std::thread sleeper([&] {
        uint32_t* word = reader->With([](const ResumeBlockView& v) { return v.WakeWord(); });
        for (;;) {
            const uint32_t seen = KorvoOS::WakeWordLoad(word);
            if (reader->ChunkValid(kWanted)) {
                woken = true;
                return;
            }
            asleep = true;
            KorvoOS::WakeWordWait(word, seen, 60000);
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return asleep.load(); }));
    std::vector<uint8_t> bytes(2 * kChunk);
    FillPattern(bytes.data(), kWanted * kChunk, bytes.size());
    ASSERT_EQ(f.job.OnWriteChunks(nullptr, kWanted, 2, bytes.data()), PYR_PLUGIN_OK);
    EXPECT_TRUE(WaitUntil([&] { return woken.load(); }, std::chrono::seconds(30)))
        << "the reader was not woken";
    if (!woken.load()) {
        sleeper.detach(); // still asleep: ends with the process
    } else {
        sleeper.join();
        delete reader;
    }
    f.job.Close(false, false);
}

} // namespace
