// A reader process stopped while it holds the resume block's mutex: the job goes on writing chunk
// bytes into the payload meanwhile, and sets no bit until the mutex is released.
#include "common/TestSupport.h"
#include "engine/EngineTestSupport.h"
#include "engine/JobTestSupport.h"
#include "engine/job/PYRServiceFileDDI.h"
#include "fixtures/BytePattern.h"
#include "os/FileUrl.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <vector>

using namespace korvo::test;

namespace {

// Whether chunk `i` of the payload at `path` holds the pattern's bytes.
bool ChunkWritten(const std::string& path, uint64_t i, uint64_t chunk) {
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> buffer(static_cast<size_t>(chunk));
    file.seekg(static_cast<std::streamoff>(i * chunk));
    file.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(chunk));
    return static_cast<uint64_t>(file.gcount()) == chunk &&
           FirstPatternMismatch(buffer.data(), i * chunk, buffer.size()) == buffer.size();
}

// Whether process `pid` is stopped by a signal (state "T" in /proc/<pid>/stat).
bool Stopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')'); // the command name may hold spaces and parentheses
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
}

} // namespace

TEST(JobProcesses, ReaderStoppedHoldingTheMutexDoesNotStopThePayloadWrites) {
    JobFixture f;
    // Large enough that the download is still running when the reader takes the mutex; the
    // plug-in asks for every chunk in one range and writes them one by one from the first.
    const uint64_t chunk = 65536, chunks = 4096, size = chunk * chunks;
    const std::string ddi = WriteDescriptor(
        f.downloads,
        R"("out_filename": "h.bin", "ddp_filename": "h.bin.ddp", "ddr_filename": "h.bin.ddr",
        "totalSize": ")" +
            std::to_string(size) + R"(", "chunkSize": ")" + std::to_string(chunk) + R"(")",
        R"("ddi-plugin-list-1.0": {"gen1": "Pattern"}, "ddi-plugin-gen1": {"size": ")" +
            std::to_string(size) + R"(", "chunksPerRange": ")" + std::to_string(chunks) + R"("})");
    ASSERT_EQ(f.job.Start(f.Params(FileUrl(ddi))), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen());
    ASSERT_EQ(f.job.Pause(true), PYR_OK);
    DescriptorStore answer;
    ASSERT_TRUE(WaitUntil([&] { return f.job.Describe(&answer, "file", true) == PYR_OK; }));
    const std::string marker = MakeTempDir("hold") + "/held";
    ChildProcess reader;
    ASSERT_TRUE(reader.Start(JOB_PEER, {"hold", answer.GetText("file", "mutex_name"), marker}));
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(marker + ".ready"); }));
    // The plug-in may have written chunks before the pause, and one more in flight as it paused;
    // two chunks more after the resume mean it holds its new range (the rest of the download).
    // Then the reader takes the mutex.
    const uint64_t paused = f.job.ValidBytes();
    ASSERT_EQ(f.job.Pause(false), PYR_OK);
    ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() > paused + chunk; }));
    ASSERT_EQ(kill(reader.Pid(), SIGUSR1), 0);
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(marker); }));
    const uint64_t held = f.job.ValidBytes();
    ASSERT_LT(held, size) << "the download finished before the reader took the mutex";
    // The chunks are valid from the first on; the next one's bytes reach the payload while the
    // reader still holds the mutex, and no bit claims them.
    const std::string payload = f.downloads + "/h.bin.ddp";
    EXPECT_TRUE(WaitUntil([&] { return ChunkWritten(payload, held / chunk, chunk); },
                          std::chrono::seconds(20)))
        << "no chunk bytes written while a reader holds the mutex";
    EXPECT_EQ(f.job.ValidBytes(), held);
    // The reader creates the marker just before it stops itself: a SIGCONT sent before it has
    // stopped would be lost, and the reader would then stop for good.
    ASSERT_TRUE(WaitUntil([&] { return Stopped(reader.Pid()); }));
    ASSERT_EQ(kill(reader.Pid(), SIGCONT), 0);
    EXPECT_EQ(reader.Wait(), 0);
    ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == size; }, std::chrono::seconds(60)));
    const std::string out = ReadFile(f.downloads + "/h.bin");
    ASSERT_EQ(out.size(), size);
    EXPECT_EQ(FirstPatternMismatch(reinterpret_cast<const uint8_t*>(out.data()), 0, out.size()),
              out.size());
    f.job.Close(false, false);
}
