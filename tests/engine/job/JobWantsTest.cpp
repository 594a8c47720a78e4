// The readers' wants table of the resume block: what a reader's slot holds, which wants the job
// takes (live, inside the download, longest waiting first), and many readers in threads and
// processes each waiting for a different far chunk of one running job.
#include "common/TestSupport.h"
#include "engine/EngineTestSupport.h"
#include "engine/JobTestSupport.h"
#include "engine/job/PYRServiceFileDDI.h"
#include "engine/job/ResumeBlock.h"
#include "os/KorvoTime.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <vector>

using namespace korvo::test;

namespace {

constexpr uint64_t kChunks = 100;
const ChunkLayout kLayout{kChunks * 1000, 1000};

// A whole block in memory, laid out as the job makes it, with the table marked as kept.
struct Block {
    std::vector<uint8_t> bytes =
        std::vector<uint8_t>(static_cast<size_t>(ResumeBlockView::FullBlockBytes(kLayout)) + 8);
    // 8-aligned as a mapping is.
    uint8_t* base = bytes.data() + (8 - reinterpret_cast<uintptr_t>(bytes.data()) % 8) % 8;
    ResumeBlockView view{base, kLayout, ResumeBlockView::FullBlockBytes(kLayout)};
    Block() { view.InitWants(); }
    ResumeWantSlot& Slot(uint32_t i) {
        return reinterpret_cast<ResumeWants*>(base + ResumeBlockView::WantsOffset(kLayout))
            ->slot[i];
    }
    std::vector<uint64_t> Wants(uint32_t now) {
        uint64_t out[kResumeWantSlots];
        return std::vector<uint64_t>(out, out + view.CollectWants(kChunks, now, out));
    }
};

} // namespace

TEST(ResumeWants, TheJobTakesLiveWantsInsideTheDownloadLongestWaitingFirst) {
    const uint32_t now = 100000;
    struct Forged {
        uint64_t owner, chunk;
        uint32_t since, refreshed;
    };
    struct Case {
        const char* name;
        std::vector<Forged> slots;
        std::vector<uint64_t> wants;
    } cases[] = {
        {"longest waiting first", {{1, 10, now - 50, now}, {2, 20, now - 900, now - 5}}, {20, 10}},
        {"a free slot is no want", {{0, 10, now, now}, {2, 20, now, now}}, {20}},
        {"a reader gone without freeing its slot is dropped once stale",
         {{1, 10, now - 9000, now - kResumeWantStaleMs - 1}, {2, 20, now - 10, now}},
         {20}},
        {"chunks past the end are ignored",
         {{1, kChunks, now, now}, {2, ~0ull, now, now}, {3, 99, now, now}},
         {99}},
        {"ticks from the future are ignored",
         {{1, 10, now + 5, now + 5}, {2, 11, now + 5, now}, {3, 12, now, now}},
         {12}},
        {"ticks across the clock's wrap still count",
         {{1, 30, 0xFFFFFFF0u, 5}},
         {}}, // evaluated at tick 10 below
    };
    for (const Case& c : cases) {
        Block b;
        for (size_t i = 0; i < c.slots.size(); ++i) {
            ResumeWantSlot& s = b.Slot(static_cast<uint32_t>(i * 7)); // anywhere in the table
            s = ResumeWantSlot{c.slots[i].owner, c.slots[i].chunk, c.slots[i].since,
                               c.slots[i].refreshed, 0};
        }
        if (c.wants.empty()) {
            EXPECT_EQ(b.Wants(10), std::vector<uint64_t>{30}) << c.name;
            continue;
        }
        EXPECT_EQ(b.Wants(now), c.wants) << c.name;
    }
}

TEST(ResumeWants, ReadersClaimKeepAndFreeTheirOwnSlots) {
    Block b;
    const uint32_t now = 5000;
    // A reader keeps its slot and the time it began to wait while it waits for the same chunk.
    const uint32_t a = b.view.PostWant(kNoWantSlot, 11, 40, now);
    ASSERT_NE(a, kNoWantSlot);
    EXPECT_EQ(b.view.PostWant(a, 11, 40, now + 100), a);
    EXPECT_EQ(b.Slot(a).since, now);
    EXPECT_EQ(b.Slot(a).refreshed, now + 100);
    // Another reader gets another slot; a new chunk restarts the wait.
    const uint32_t c = b.view.PostWant(kNoWantSlot, 12, 41, now + 100);
    ASSERT_NE(c, a);
    EXPECT_EQ(b.view.PostWant(a, 11, 42, now + 200), a);
    EXPECT_EQ(b.Wants(now + 200), (std::vector<uint64_t>{41, 42}));
    // Freeing needs the owner: a stranger's clear leaves the slot.
    b.view.ClearWant(c, 11);
    EXPECT_EQ(b.Wants(now + 200), (std::vector<uint64_t>{41, 42}));
    b.view.ClearWant(c, 12);
    EXPECT_EQ(b.Wants(now + 200), std::vector<uint64_t>{42});
    // A full table takes no more readers until a slot goes stale; then it is taken over, and its
    // old owner finds it gone and claims another.
    for (uint64_t owner = 100; owner < 100 + kResumeWantSlots - 1; ++owner) {
        ASSERT_NE(b.view.PostWant(kNoWantSlot, owner, 1, now + 200), kNoWantSlot);
    }
    EXPECT_EQ(b.view.PostWant(kNoWantSlot, 999, 2, now + 200), kNoWantSlot);
    const uint32_t later = now + 200 + kResumeWantStaleMs + 1;
    EXPECT_EQ(b.view.PostWant(a, 11, 42, now + 300), a); // 11 refreshed: not stale
    const uint32_t taken = b.view.PostWant(kNoWantSlot, 999, 2, later);
    ASSERT_NE(taken, kNoWantSlot);
    EXPECT_NE(taken, a);
    EXPECT_EQ(b.Slot(taken).owner, 999u);
    EXPECT_EQ(b.Slot(taken).since, later);
}

TEST(ResumeWants, BlocksWithoutTheTableHaveNoWants) {
    Block b;
    // Mapped only as far as a job from before makes the block.
    const ResumeBlockView short_(b.base, kLayout, ResumeBlockView::BlockBytes(kLayout));
    EXPECT_FALSE(short_.HasWants());
    EXPECT_EQ(short_.PostWant(kNoWantSlot, 1, 5, 10), kNoWantSlot);
    uint64_t out[kResumeWantSlots];
    EXPECT_EQ(short_.CollectWants(kChunks, 10, out), 0u);
    // Mapped whole, but no job marked the table as kept.
    std::vector<uint8_t> zero(b.bytes.size());
    uint8_t* base = zero.data() + (b.base - b.bytes.data());
    const ResumeBlockView unmarked(base, kLayout, ResumeBlockView::FullBlockBytes(kLayout));
    EXPECT_FALSE(unmarked.HasWants());
    EXPECT_EQ(unmarked.PostWant(kNoWantSlot, 1, 5, 10), kNoWantSlot);
}

namespace {

// A reader of the running job in this process: asks once for `far` in the shared word and keeps
// its slot fresh, as a waiting reader's reads do; returns "below all" as the peer process writes.
std::string WaitInThread(const std::string& resume, const std::string& mutexName,
                         const ChunkLayout& layout, uint64_t far, std::atomic<int>* asked) {
    KorvoOS::CKorvoMutex mutex(mutexName.c_str());
    KorvoOS::SharedMemory memory;
    if (!memory.OpenExisting(resume)) {
        return "unattached";
    }
    const uint64_t bytes = ResumeBlockView::FullBlockBytes(layout);
    KorvoOS::MappedRegion region(memory, static_cast<size_t>(bytes));
    if (region.Address() == nullptr) {
        return "unmapped";
    }
    const ResumeBlockView view(region.Address(), layout, bytes);
    const uint64_t owner = ResumeWantOwner();
    uint32_t slot = kNoWantSlot;
    mutex.Lock();
    view.SetRequestedChunk(far);
    slot = view.PostWant(slot, owner, far, KorvoOS::GetTickCount());
    mutex.Unlock();
    ++*asked;
    for (int i = 0; i < 20000; ++i) {
        mutex.Lock();
        if (ChunkLayout::BitSet(view.Bitmap(), far)) {
            view.ClearWant(slot, owner);
            uint64_t below = 0, all = 0;
            for (uint64_t c = 0; c < layout.ChunkCount(); ++c) {
                const bool valid = ChunkLayout::BitSet(view.Bitmap(), c);
                below += valid && c < far;
                all += valid;
            }
            mutex.Unlock();
            // The peer process's answer: "ASKED ARRIVED 1|0 ALL" (only the last two count here).
            return "0 " + std::to_string(below) + " 0 " + std::to_string(all);
        }
        if (i % 10 == 0) {
            slot = view.PostWant(slot, owner, far, KorvoOS::GetTickCount());
        }
        mutex.Unlock();
        KorvoOS::SleepMs(1);
    }
    return "timed out";
}

} // namespace

TEST(JobProcesses, EveryWaitingReaderInThreadsAndProcessesGetsItsFarChunkEarly) {
    JobFixture f;
    const uint64_t chunk = 1000, chunks = 20000;
    const ChunkLayout layout{chunks * chunk, chunk};
    const std::string ddi = WriteDescriptor(
        f.downloads, R"("out_filename": "w.bin", "ddp_filename": "w.bin.ddp",
        "ddr_filename": "w.bin.ddr", "totalSize": "20000000", "chunkSize": "1000")",
        R"("ddi-plugin-list-1.0": {"gen1": "Pattern"}, "ddi-plugin-gen1": {"size": "20000000"})");
    ASSERT_EQ(f.job.Start(f.Params(FileUrl(ddi))), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen());
    ASSERT_EQ(f.job.Pause(true), PYR_OK);
    DescriptorStore answer;
    ASSERT_TRUE(WaitUntil([&] { return f.job.Describe(&answer, "file", true) == PYR_OK; }));
    const std::string resume = answer.GetText("file", "resume_name");
    const std::string mutexName = answer.GetText("file", "mutex_name");
    // Readers in other processes and in this one, each waiting for its own far chunk, all asking
    // before the job fetches anything: one shared word would keep only the last one's chunk.
    const std::vector<uint64_t> inProcesses = {3000, 9000, 15000};
    const std::vector<uint64_t> inThreads = {6000, 12000, 18000};
    const std::string dir = MakeTempDir("wants");
    std::vector<std::unique_ptr<ChildProcess>> peers;
    for (const uint64_t far : inProcesses) {
        peers.push_back(std::make_unique<ChildProcess>());
        ASSERT_TRUE(
            peers.back()->Start(JOB_PEER, {"reader", resume, mutexName,
                                           std::to_string(chunks * chunk), std::to_string(chunk),
                                           std::to_string(far), dir + "/" + std::to_string(far)}));
    }
    std::atomic<int> asked{0};
    std::vector<std::string> results(inThreads.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < inThreads.size(); ++i) {
        threads.emplace_back(
            [&, i] { results[i] = WaitInThread(resume, mutexName, layout, inThreads[i], &asked); });
    }
    ASSERT_TRUE(WaitUntil([&] {
        if (asked.load() != static_cast<int>(inThreads.size())) {
            return false;
        }
        for (const uint64_t far : inProcesses) {
            if (!std::filesystem::exists(dir + "/" + std::to_string(far) + ".asked")) {
                return false;
            }
        }
        return true;
    }));
    ASSERT_EQ(f.job.Pause(false), PYR_OK);
    for (auto& t : threads) {
        t.join();
    }
    for (size_t i = 0; i < inProcesses.size(); ++i) {
        ASSERT_EQ(peers[i]->Wait(), 0) << "reader of chunk " << inProcesses[i];
        results.push_back(ReadFile(dir + "/" + std::to_string(inProcesses[i])));
    }
    std::vector<uint64_t> fars = inThreads;
    fars.insert(fars.end(), inProcesses.begin(), inProcesses.end());
    for (size_t i = 0; i < fars.size(); ++i) {
        std::istringstream in(results[i]);
        uint64_t asked = 0, below = chunks, rest = 0, all = chunks;
        in >> asked >> below >> rest >> all;
        // Each reader's chunk came while most of the download was still missing (the job
        // fetches one chunk per range here, so a want passed over waits for a sweep of the file).
        EXPECT_LT(all, chunks / 4) << "reader of chunk " << fars[i] << ": " << results[i];
    }
    ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == chunks * chunk; }));
    f.job.Close(false, false);
}
