// The plug-in host and the plug-in list, with the sample "Pattern" plug-in and fixture libraries
// copied into private plug-in directories, and a job stand-in that records every call.
#include "common/TestSupport.h"
#include "engine/EngineTestSupport.h"
#include "engine/descriptors/DownloadDescriptor.h"
#include "engine/pluginhost/PYRPluginHost.h"
#include "engine/pluginhost/PYRPluginList.h"
#include "fixtures/BytePattern.h"
#include "os/TextConvert.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace korvo::test;

namespace {

// A plug-in directory holding copies of the given libraries under the given names.
std::string PluginDirectory(const std::vector<std::pair<std::string, std::string>>& files) {
    // Each call makes a fresh temporary directory, so no test sees another test's libraries; the
    // names in `files` must differ, since copy_file refuses to overwrite an existing target.
    const std::string dir = MakeTempDir("plugins");
    for (const auto& [source, name] : files) {
        std::filesystem::copy_file(source, dir + "/" + name);
    }
    return dir;
}

// Stands in for the download job: hands out chunks in order within the host's range, stores what
// is written, and records every call as a line of text.
class RecordingJob : public IPYRPluginHostCallback {
public:
    // A total of zero leaves every vector empty until the plug-in reports its size through
    // OnSetTotalSize.
    RecordingJob(uint64_t totalSize, uint64_t chunkSize) : total_(totalSize), chunk_(chunkSize) {
        Resize();
    }

    PYRPluginResult OnReady(PYRPluginHost*) override { return Record("ready", 0); }
    PYRPluginResult OnClaimRange(PYRPluginHost*, uint64_t first, uint64_t count) override {
        return Record("claim " + std::to_string(first) + " " + std::to_string(count), 0);
    }
    // Starts at the larger of the cursor and `min`, then takes chunks while they lie inside the
    // file, do not pass `max`, and number fewer than `wanted`, where 0 means no limit; `alignment`
    // is only recorded. Example: cursor 3, min 0, max 10, wanted 2 and 100 chunks give first 3,
    // count 2, and the cursor moves to 5. Once the cursor passes the last chunk or `max`, every
    // call fails.
    PYRPluginResult OnNextRange(PYRPluginHost*, uint64_t* first, uint64_t* count, uint64_t min,
                                uint64_t max, uint64_t wanted, uint64_t alignment) override {
        std::lock_guard<std::mutex> hold(m_);
        calls_.push_back("next " + std::to_string(min) + " " + std::to_string(max) + " " +
                         std::to_string(wanted) + " " + std::to_string(alignment));
        ++nextRangeCalls_;
        // The call is still recorded and counted before the refusal, so
        // PatternWaitsWhileTheJobOpens can see the plug-in retry while no chunk is handed out.
        if (opening_) {
            return PYR_PLUGIN_NOT_READY;
        }
        uint64_t c = std::max(cursor_, min);
        if (c >= requested_.size() || c > max) {
            return PYR_PLUGIN_FAIL;
        }
        uint64_t n = 0;
        while (c + n < requested_.size() && c + n <= max && (wanted == 0 || n < wanted)) {
            requested_[c + n] = true;
            ++n;
        }
        // The cursor only moves forward here; OnReleaseRange is the only call that moves it back.
        cursor_ = c + n;
        *first = c;
        *count = n;
        return PYR_PLUGIN_OK;
    }
    // Clears the request flags and pulls the cursor back to `first`, so the released chunks are
    // handed out again by the next OnNextRange. The loop stops at the file's end, so a count that
    // reaches past it is accepted.
    PYRPluginResult OnReleaseRange(PYRPluginHost*, uint64_t first, uint64_t count) override {
        std::lock_guard<std::mutex> hold(m_);
        calls_.push_back("release " + std::to_string(first) + " " + std::to_string(count));
        for (uint64_t i = first; i < first + count && i < requested_.size(); ++i) {
            requested_[i] = false;
        }
        cursor_ = std::min(cursor_, first);
        return PYR_PLUGIN_OK;
    }
    // Reads are never served; the tests only check that the call is forwarded and that its result
    // comes back to the plug-in unchanged.
    PYRPluginResult OnReadChunks(PYRPluginHost*, uint64_t, uint64_t, void*) override {
        return Record("read", PYR_PLUGIN_CHUNK_NOT_VALID);
    }
    // The call line is pushed before the wait, so a test polling Calls() sees "write N 1" while
    // the plug-in's thread is still held inside this call.
    PYRPluginResult OnWriteChunks(PYRPluginHost*, uint64_t first, uint64_t count,
                                  const void* buffer) override {
        std::unique_lock<std::mutex> hold(m_);
        calls_.push_back("write " + std::to_string(first) + " " + std::to_string(count));
        // A test may hold the plug-in inside this call.
        cv_.wait(hold, [&] { return !(holdAt_ == first); });
        for (uint64_t i = 0; i < count; ++i) {
            // Chunks sit chunk_ bytes apart in `buffer`, but only bytes inside total_ are copied.
            // Example: total 4500 and chunk 1000 give chunk 4 a start of 4000, so 500 bytes are
            // copied.
            const uint64_t begin = (first + i) * chunk_;
            if (begin >= total_) {
                break;
            }
            const uint64_t n = std::min(chunk_, total_ - begin);
            std::memcpy(data_.data() + begin, static_cast<const uint8_t*>(buffer) + i * chunk_, n);
            valid_[first + i] = true;
        }
        cv_.notify_all();
        return PYR_PLUGIN_OK;
    }
    // Resize throws away all data, flags and the cursor, so the size must arrive before any chunk
    // is written; the sample plug-in sends it before its first range request, as
    // SecondLibraryOfTwoServesItsKind shows.
    PYRPluginResult OnSetTotalSize(PYRPluginHost*, uint64_t size) override {
        std::lock_guard<std::mutex> hold(m_);
        calls_.push_back("size " + std::to_string(size));
        total_ = size;
        Resize();
        return PYR_PLUGIN_OK;
    }
    PYRPluginResult OnSeekableChanged(PYRPluginHost*, uint32_t seekable) override {
        return Record("seekable " + std::to_string(seekable), 0);
    }
    PYRPluginResult OnPluginError(PYRPluginHost*, int32_t code) override {
        return Record("error " + std::to_string(code), 0);
    }

    // Every accessor takes m_ and returns a copy, because the plug-in's worker calls in from its
    // own thread while the test polls.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> hold(m_);
        return calls_;
    }
    size_t NextRangeCalls() {
        std::lock_guard<std::mutex> hold(m_);
        return nextRangeCalls_;
    }
    size_t ValidChunks() {
        std::lock_guard<std::mutex> hold(m_);
        return std::count(valid_.begin(), valid_.end(), true);
    }
    // Stays false while no size is known, because valid_ is empty then, so WaitUntil(Complete)
    // cannot pass before the plug-in has reported its size.
    bool Complete() {
        std::lock_guard<std::mutex> hold(m_);
        return !valid_.empty() &&
               std::count(valid_.begin(), valid_.end(), true) == static_cast<long>(valid_.size());
    }
    std::vector<uint8_t> Data() {
        std::lock_guard<std::mutex> hold(m_);
        return data_;
    }
    void SetOpening(bool opening) {
        std::lock_guard<std::mutex> hold(m_);
        opening_ = opening;
    }
    // Holds the plug-in inside writeChunks of `chunk` until HoldAt(none).
    void HoldAt(uint64_t chunk) {
        std::lock_guard<std::mutex> hold(m_);
        holdAt_ = chunk;
        cv_.notify_all();
    }
    static constexpr uint64_t kNone = ~uint64_t{0};

private:
    // Used by the entries that change no state; the lock is held only while appending.
    PYRPluginResult Record(std::string call, PYRPluginResult result) {
        std::lock_guard<std::mutex> hold(m_);
        calls_.push_back(std::move(call));
        return result;
    }
    void Resize() {
        // Rounds up: 4500 bytes with 1000-byte chunks give 5 chunks, the last holding 500 bytes.
        const uint64_t chunks = total_ == 0 ? 0 : (total_ + chunk_ - 1) / chunk_;
        data_.assign(total_, 0);
        valid_.assign(chunks, false);
        requested_.assign(chunks, false);
        cursor_ = 0;
    }

    // Guards every field below, as well as the wait in OnWriteChunks.
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
    uint64_t total_, chunk_;
    std::vector<uint8_t> data_;
    std::vector<bool> valid_, requested_;
    // Next chunk index OnNextRange starts from, unless `min` is larger.
    uint64_t cursor_ = 0;
    size_t nextRangeCalls_ = 0;
    bool opening_ = false;
    uint64_t holdAt_ = kNone;
};

// The Pattern plug-in takes its length from the "size" option; without it its create fails, as the
// PluginList tests rely on.
PluginOptions PatternOptions(uint64_t size) {
    return {{"size", std::to_string(size)}};
}

} // namespace

// Built-in kind names match case-sensitively: "UriFile" and "File" reach the built-ins and fail
// for lack of their option, while "urifile" falls through to the directory, where the fixture
// copied as lower.so serves it.
TEST(PluginHost, BuiltinKindsAreMatchedExactly) {
    const std::string dir = PluginDirectory({{FIXTURE_URIFILE_PLUGIN, "lower.so"}});
    RecordingJob job(0, 16384);
    struct Case {
        const char16_t* kind;
        PYRPluginResult expected; // the built-in kinds refuse to start without their option
    } cases[] = {
        {u"UriFile", PYR_PLUGIN_FAIL}, {u"File", PYR_PLUGIN_FAIL},
        {u"urifile", PYR_PLUGIN_OK}, // not the built-in kind: found in the directory
        {u"file", PYR_PLUGIN_FAIL},  // not built in, not in the directory
        {u"URIFILE", PYR_PLUGIN_FAIL},
    };
    for (const Case& c : cases) {
        PYRPluginHost host(c.kind, &job, U16(dir), U16(dir));
        EXPECT_EQ(host.Load({}, 0, 16384), c.expected) << U8(c.kind);
        EXPECT_EQ(host.IsLoaded(), c.expected == PYR_PLUGIN_OK) << U8(c.kind);
    }
}

TEST(PluginHost, DirectorySearchSkipsWhatCannotServe) {
    // Listed in name order: everything before the pattern library fails in its own way.
    const std::string dir = PluginDirectory({{FIXTURE_NO_ENTRY_PLUGIN, "a_no_entry.so"},
                                             {FIXTURE_ENTRY_FAILS_PLUGIN, "b_entry_fails.so"},
                                             {FIXTURE_OTHER_PLUGIN, "c_other.so"},
                                             {PATTERN_PLUGIN, "d_pattern.SO"}});
    // Decoys: a text file and a directory named like libraries and a ".txt" file; none of them may
    // end the search early.
    WriteFile(dir + "/0_not_a_library.so", "this is text, not a shared library\n");
    ASSERT_EQ(mkdir((dir + "/00_directory.so").c_str(), 0700), 0);
    WriteFile(dir + "/e_pattern.txt", "");

    RecordingJob job(0, 16384);
    PYRPluginHost host(u"Pattern", &job, U16(dir), U16(dir));
    // The job starts with no size, so the plug-in sets 50000 bytes; with 16384-byte chunks that is
    // 4 chunks, the last 848 bytes long. That load succeeds also shows the upper-case ".SO" file
    // is taken as a library.
    ASSERT_EQ(host.Load(PatternOptions(50000), 0, 16384), PYR_PLUGIN_OK);
    EXPECT_TRUE(WaitUntil([&] { return job.Complete(); }));
    const std::vector<uint8_t> data = job.Data();
    // A first mismatch at the data's end means every byte followed the pattern.
    EXPECT_EQ(FirstPatternMismatch(data.data(), 0, data.size()), data.size());

    // The same directory has nothing of another kind; an unreadable directory has nothing at all.
    PYRPluginHost missing(u"Missing", &job, U16(dir), U16(dir));
    EXPECT_EQ(missing.Load({}, 0, 16384), PYR_PLUGIN_FAIL);
    PYRPluginHost nowhere(u"Pattern", &job, U16(dir + "/nonexistent"), U16(dir));
    EXPECT_EQ(nowhere.Load(PatternOptions(1), 0, 16384), PYR_PLUGIN_FAIL);
    // The fixture copied as c_other.so serves "Other" and needs no options.
    PYRPluginHost other(u"Other", &job, U16(dir), U16(dir));
    EXPECT_EQ(other.Load({}, 0, 16384), PYR_PLUGIN_OK);
}

// A library's constructor runs as soon as it is loaded, so a host must refuse before loading
// whatever someone else could have written or swapped: files and directories of another user,
// files or directories others may write, and symbolic links.
TEST(PluginHost, LoadsOnlyLibrariesNobodyElseCouldHaveWritten) {
    // The fixture library creates this file when its code runs; the path reaches it through the
    // environment variable set below.
    const std::string marker = MakeTempDir("marker") + "/loads";
    ASSERT_EQ(setenv("KORVO_FIXTURE_MARKER", marker.c_str(), 1), 0);
    const std::string library = ReadFile(FIXTURE_MARKS_LOAD_PLUGIN);
    // Writes the bytes rather than copying, so the file belongs to this user, then gives it mode
    // 0755, writable by the owner only; a false result makes the case skip.
    auto copy = [&](const std::string& path) {
        WriteFile(path, library);
        return chmod(path.c_str(), 0755) == 0;
    };
    struct Case {
        const char* what;
        std::function<bool(const std::string& dir)> plant; // puts "marked.so" in dir; false: skip
        bool loads;
        const char* sub = ""; // the plug-in directory below dir
    };
    const Case cases[] = {
        {"another user's library",
         [&](const std::string& dir) { return PlantAsUnprivileged(dir, "marked.so", library); },
         false},
        {"library others may write",
         [&](const std::string& dir) {
             // Mode 0757 lets every other user write the file.
             return copy(dir + "/marked.so") && chmod((dir + "/marked.so").c_str(), 0757) == 0;
         },
         false},
        {"library its group may write",
         [&](const std::string& dir) {
             // Mode 0775 lets the file's group write it.
             return copy(dir + "/marked.so") && chmod((dir + "/marked.so").c_str(), 0775) == 0;
         },
         false},
        {"symbolic link to a sound library",
         [&](const std::string& dir) {
             // The link's target sits in its own fresh directory with sound modes, so only the
             // link itself can make the load refuse.
             const std::string target = MakeTempDir("elsewhere") + "/marked.so";
             return copy(target) && symlink(target.c_str(), (dir + "/marked.so").c_str()) == 0;
         },
         false},
        {"sound library in a directory others may write (like /tmp)",
         [&](const std::string& dir) {
             // Mode 01777 makes the plug-in directory writable by all, with the sticky bit set.
             return copy(dir + "/marked.so") && chmod(dir.c_str(), 01777) == 0;
         },
         false},
        {"sound library in a directory its group may write",
         [&](const std::string& dir) {
             return copy(dir + "/marked.so") && chmod(dir.c_str(), 0775) == 0;
         },
         false},
        {"sound library in another user's directory",
         [&](const std::string& dir) {
             // "nobody" makes the directory; this user's sound library is put into it.
             return PlantAsUnprivileged(dir, "theirs", "", true) && copy(dir + "/theirs/marked.so");
         },
         false, "/theirs"},
        {"sound library in a sound directory",
         [&](const std::string& dir) { return copy(dir + "/marked.so"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the previous case's marker, so access() below reflects only this case's load.
        unlink(marker.c_str());
        const std::string dir = MakeTempDir("plugins");
        // Planting fails when a step cannot be done, such as acting as another user without root;
        // the case is then skipped, not failed.
        if (!c.plant(dir)) {
            continue; // needs root to act as another user
        }
        RecordingJob job(0, 1000);
        // The plug-in directory may be a subdirectory (c.sub) while the work directory stays
        // `dir`.
        PYRPluginHost host(u"Marked", &job, U16(dir + c.sub), U16(dir));
        EXPECT_EQ(host.Load({}, 0, 1000), c.loads ? PYR_PLUGIN_OK : PYR_PLUGIN_FAIL);
        // Checks that the library's code never ran, which a failed Load alone would not prove.
        EXPECT_EQ(access(marker.c_str(), F_OK) == 0, c.loads) << "the library's code ran";
        host.Unload();
    }
    unsetenv("KORVO_FIXTURE_MARKER");
}

TEST(PluginHost, SecondLibraryOfTwoServesItsKind) {
    const std::string dir =
        PluginDirectory({{FIXTURE_OTHER_PLUGIN, "1.so"}, {PATTERN_PLUGIN, "2.so"}});
    RecordingJob job(0, 1000);
    PYRPluginHost host(u"Pattern", &job, U16(dir), U16(dir));
    ASSERT_EQ(host.Load(PatternOptions(4500), 0, 1000), PYR_PLUGIN_OK);
    EXPECT_TRUE(WaitUntil([&] { return job.Complete(); }));
    EXPECT_TRUE(host.IsReady());
    EXPECT_TRUE(host.IsSeekable());
    // The sample's order of business: seekability at create, then size and ready from its worker,
    // then chunks in the order handed out (the last one short).
    const std::vector<std::string> calls = job.Calls();
    // In "next 0 18446744073709551615 1 1" the maximum is the largest uint64_t because no range
    // option was given, and the sample asks for one chunk at a time with alignment 1.
    const std::vector<std::string> expected = {"seekable 1", "size 4500",
                                               "ready",      "next 0 18446744073709551615 1 1",
                                               "write 0 1",  "next 0 18446744073709551615 1 1",
                                               "write 1 1"};
    // Only this prefix is compared; the calls for chunks 2 to 4 of the 4500-byte file are not
    // pinned.
    ASSERT_GE(calls.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + expected.size()), expected);
    const std::vector<uint8_t> data = job.Data();
    ASSERT_EQ(data.size(), 4500u);
    EXPECT_EQ(FirstPatternMismatch(data.data(), 0, data.size()), data.size());
    host.Unload();
    EXPECT_FALSE(host.IsLoaded());
    // With no plug-in loaded, Pause has nothing to act on and fails.
    EXPECT_EQ(host.Pause(), PYR_PLUGIN_FAIL);
}

TEST(PluginHost, PatternHonoursPauseAndResume) {
    const std::string dir = PluginDirectory({{PATTERN_PLUGIN, "pattern.so"}});
    // 64 chunks of 4096 bytes.
    const uint64_t chunk = 4096, size = 64 * chunk;
    RecordingJob job(0, chunk);
    // Set before Load, so the plug-in's worker stops inside the write of chunk 3, a fixed point at
    // which to pause.
    job.HoldAt(3);
    PYRPluginHost host(u"Pattern", &job, U16(dir), U16(dir));
    ASSERT_EQ(host.Load(PatternOptions(size), 0, chunk), PYR_PLUGIN_OK);
    ASSERT_TRUE(WaitUntil([&] {
        auto calls = job.Calls();
        // The last call being this write shows the worker is blocked inside it.
        return !calls.empty() && calls.back() == "write 3 1";
    }));
    ASSERT_EQ(host.Pause(), PYR_PLUGIN_OK);
    job.HoldAt(RecordingJob::kNone); // chunk 3 completes; nothing follows while paused
    // Chunks 0 to 3 are valid once the held write finishes, so 4 counts them all.
    ASSERT_TRUE(WaitUntil([&] { return job.ValidChunks() == 4; }));
    const size_t asked = job.NextRangeCalls();
    // Any range request during this 150 ms window would mean the pause was ignored.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(job.NextRangeCalls(), asked);
    EXPECT_EQ(job.ValidChunks(), 4u);

    ASSERT_EQ(host.Resume(), PYR_PLUGIN_OK);
    EXPECT_TRUE(WaitUntil([&] { return job.Complete(); }));
    const std::vector<uint8_t> data = job.Data();
    EXPECT_EQ(FirstPatternMismatch(data.data(), 0, data.size()), data.size());
}

TEST(PluginHost, PatternWaitsWhileTheJobOpens) {
    const std::string dir = PluginDirectory({{PATTERN_PLUGIN, "pattern.so"}});
    RecordingJob job(0, 512);
    // While opening, every range request is refused with PYR_PLUGIN_NOT_READY.
    job.SetOpening(true);
    PYRPluginHost host(u"Pattern", &job, U16(dir), U16(dir));
    ASSERT_EQ(host.Load(PatternOptions(2000), 0, 512), PYR_PLUGIN_OK);
    // Three refusals show the plug-in retries instead of giving up on the first one.
    ASSERT_TRUE(WaitUntil([&] { return job.NextRangeCalls() >= 3; }));
    EXPECT_EQ(job.ValidChunks(), 0u);
    job.SetOpening(false);
    EXPECT_TRUE(WaitUntil([&] { return job.Complete(); }));
}

TEST(PluginHost, ClaimRangeAndNextRangeUseTheChunkRange) {
    const std::string dir = PluginDirectory({{FIXTURE_OTHER_PLUGIN, "other.so"}});
    // 1000 bytes of 10-byte chunks make 100 chunks; the options below confine the host to chunks
    // 10 to 20.
    RecordingJob job(100 * 10, 10);
    PYRPluginHost host(u"Other", &job, U16(dir), U16(dir));
    ASSERT_EQ(host.Load({{"chunkRangeMin", "10"}, {"chunkRangeMax", "20"}}, 1000, 10),
              PYR_PLUGIN_OK);
    EXPECT_EQ(host.ChunkRangeMin(), 10u);
    EXPECT_EQ(host.ChunkRangeMax(), 20u);
    const PYRPluginHostServices& s = host.Services();
    EXPECT_EQ(s.totalSize, 1000u);
    EXPECT_EQ(s.chunkSize, 10u);
    EXPECT_EQ(U8(s.workDirectory), dir);
    struct Case {
        uint64_t first, count;
        PYRPluginResult expected;
    } cases[] = {
        {10, 10, PYR_PLUGIN_OK},
        {9, 1, PYR_PLUGIN_RANGE_NOT_ALLOWED},
        {15, 11, PYR_PLUGIN_RANGE_NOT_ALLOWED},
        {20, 0, PYR_PLUGIN_OK},
        {10, ~uint64_t{0}, PYR_PLUGIN_RANGE_NOT_ALLOWED}, // no wrap-around past the maximum
    };
    for (const Case& c : cases) {
        // Only allowed claims reach the job, as the recorded calls below show.
        EXPECT_EQ(s.claimRange(s.host, c.first, c.count), c.expected) << c.first << "+" << c.count;
    }
    uint64_t first = 0, count = 0;
    // The host puts its own range into the job's min and max ("next 10 20 0 1"); wanted 0 is
    // unlimited, so the job hands out all 11 chunks from 10 to 20.
    ASSERT_EQ(s.nextRange(s.host, &first, &count, 0, 1), PYR_PLUGIN_OK);
    EXPECT_EQ(first, 10u);
    EXPECT_EQ(count, 11u); // chunks 10 to 20
    const std::vector<std::string> calls = job.Calls();
    EXPECT_EQ(calls, (std::vector<std::string>{"claim 10 10", "claim 20 0", "next 10 20 0 1"}));

    // A null host handle is refused by every entry.
    EXPECT_EQ(s.ready(nullptr), PYR_PLUGIN_INVALID_PARAM);
    EXPECT_EQ(s.claimRange(nullptr, 10, 1), PYR_PLUGIN_INVALID_PARAM);
    EXPECT_EQ(s.nextRange(nullptr, &first, &count, 1, 1), PYR_PLUGIN_INVALID_PARAM);
    EXPECT_EQ(s.releaseRange(nullptr, 0, 1), PYR_PLUGIN_INVALID_PARAM);
    EXPECT_EQ(s.readChunks(nullptr, 0, 1, &first), PYR_PLUGIN_INVALID_PARAM);
    EXPECT_EQ(s.writeChunks(nullptr, 0, 1, &first), PYR_PLUGIN_INVALID_PARAM);
    EXPECT_EQ(s.setTotalSize(nullptr, 1), PYR_PLUGIN_INVALID_PARAM);
    EXPECT_EQ(s.setSeekable(nullptr, 1), PYR_PLUGIN_INVALID_PARAM);
    EXPECT_EQ(s.reportError(nullptr, 1), PYR_PLUGIN_INVALID_PARAM);
    // None of the refused null-handle calls reached the job.
    EXPECT_EQ(job.Calls().size(), calls.size());

    // Each forwarded entry reaches the job once, with the host's flags kept.
    EXPECT_EQ(s.setSeekable(s.host, 1), PYR_PLUGIN_OK);
    EXPECT_EQ(s.ready(s.host), PYR_PLUGIN_OK);
    EXPECT_EQ(s.releaseRange(s.host, 12, 2), PYR_PLUGIN_OK);
    EXPECT_EQ(s.readChunks(s.host, 0, 1, &first), PYR_PLUGIN_CHUNK_NOT_VALID);
    EXPECT_EQ(s.reportError(s.host, 262), PYR_PLUGIN_OK);
    // setSeekable and ready set the host's own flags as well as being forwarded.
    EXPECT_TRUE(host.IsSeekable());
    EXPECT_TRUE(host.IsReady());
    const std::vector<std::string> all = job.Calls();
    const std::vector<std::string> tail(all.begin() + calls.size(), all.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"seekable 1", "ready", "release 12 2", "read",
                                              "error 262"}));
    host.Unload();
    // Unloading also resets the range to its unlimited defaults.
    EXPECT_EQ(host.ChunkRangeMin(), 0u);
    EXPECT_EQ(host.ChunkRangeMax(), PYRPluginHost::kNoRangeLimit);
}

TEST(PluginHost, RangeOptionsParseLeadingDigits) {
    const std::string dir = PluginDirectory({{FIXTURE_OTHER_PLUGIN, "other.so"}});
    RecordingJob job(0, 10);
    struct Case {
        const char* min;
        const char* max;
        uint64_t expectMin, expectMax;
    } cases[] = {
        {"12abc", "40 ", 12, 40},
        {"abc", "", 0, 0},
        {"99999999999999999999999", "7", ~uint64_t{0}, 7},
    };
    for (const Case& c : cases) {
        PYRPluginHost host(u"Other", &job, U16(dir), U16(dir));
        ASSERT_EQ(host.Load({{"chunkRangeMin", c.min}, {"chunkRangeMax", c.max}}, 0, 10),
                  PYR_PLUGIN_OK);
        EXPECT_EQ(host.ChunkRangeMin(), c.expectMin) << c.min;
        EXPECT_EQ(host.ChunkRangeMax(), c.expectMax) << c.max;
    }
}

// A name already present gets its value replaced in place; a new name is appended at the end;
// names compare exactly, so "B" is a separate option.
TEST(PluginHost, OptionsList) {
    PYRPluginOption* list = nullptr;
    EXPECT_EQ(PYRPluginHost::SetOption(&list, u"b", u"1"), PYR_PLUGIN_OK);
    EXPECT_EQ(PYRPluginHost::SetOption(&list, u"a", u"2"), PYR_PLUGIN_OK);
    EXPECT_EQ(PYRPluginHost::SetOption(&list, u"B", u"3"), PYR_PLUGIN_OK); // names are exact
    EXPECT_EQ(PYRPluginHost::SetOption(&list, u"b", u"newer"), PYR_PLUGIN_OK);
    std::vector<std::string> seen;
    for (const PYRPluginOption* o = list; o; o = o->next) {
        seen.push_back(U8(o->name) + "=" + U8(o->value));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"b=newer", "a=2", "B=3"})); // insertion order

    const char16_t* value = nullptr;
    EXPECT_EQ(PYRPluginHost::GetOption(list, u"a", &value), PYR_PLUGIN_OK);
    EXPECT_EQ(U8(value), "2");
    EXPECT_EQ(PYRPluginHost::GetOption(list, u"A", &value), PYR_PLUGIN_FAIL);
    // A null list is an empty list and gives FAIL, while a null name or result pointer is a
    // parameter error.
    EXPECT_EQ(PYRPluginHost::GetOption(nullptr, u"a", &value), PYR_PLUGIN_FAIL);
    EXPECT_EQ(PYRPluginHost::GetOption(list, nullptr, &value), PYR_PLUGIN_INVALID_PARAM);
    EXPECT_EQ(PYRPluginHost::GetOption(list, u"a", nullptr), PYR_PLUGIN_INVALID_PARAM);
    EXPECT_EQ(PYRPluginHost::SetOption(&list, nullptr, u"x"), PYR_PLUGIN_INVALID_PARAM);
    EXPECT_EQ(PYRPluginHost::SetOption(&list, u"x", nullptr), PYR_PLUGIN_INVALID_PARAM);
    EXPECT_EQ(PYRPluginHost::SetOption(nullptr, u"x", u"y"), PYR_PLUGIN_INVALID_PARAM);
    // Frees the whole chain and sets the head to null.
    PYRPluginHost::FreeOptions(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(PluginList, StartsTheDescriptorsPluginsWithMergedOptions) {
    const std::string dir = PluginDirectory({{PATTERN_PLUGIN, "pattern.so"}});
    RecordingJob job(0, 1000);
    DescriptorStore descriptor;
    ASSERT_EQ(descriptor.Parse(R"({
        "ddi-plugin-list-1.0": {"a_broken": "Pattern", "b_good": "Pattern", "c_missing": "Nope",
                                "d_builtin": "UriFile"},
        "ddi-plugin-b_good": {"size": "3000", "chunkRangeMax": "99"}
    })"),
              PYR_OK);
    DescriptorStore perPlugin;
    // Per-plug-in options are merged into the descriptor's; on a clash the descriptor's 3000 wins
    // over 999999, and the merged options come out in name order.
    perPlugin.Set("b_good", "size", "999999"); // the descriptor's value wins
    perPlugin.Set("b_good", "chunksPerRange", "2");
    PluginStartParams params;
    params.callback = &job;
    params.pluginDirectory = U16(dir);
    params.workDirectory = U16(dir);
    params.chunkSize = 1000;

    PYRPluginList list;
    ASSERT_EQ(list.Start(descriptor, perPlugin, params), PYR_OK);
    // One running plug-in is enough for Start to succeed despite the three dropped entries.
    EXPECT_EQ(list.Count(), 1u); // "a_broken" (no size), "c_missing" and "d_builtin" dropped
    std::vector<std::string> names, options;
    list.ForEach([&](const std::string& name, PYRPluginHost& host) {
        names.push_back(name);
        for (const PYRPluginOption* o = host.Options(); o; o = o->next) {
            options.push_back(U8(o->name) + "=" + U8(o->value));
        }
        return true;
    });
    EXPECT_EQ(names, std::vector<std::string>{"b_good"});
    EXPECT_EQ(options,
              (std::vector<std::string>{"chunkRangeMax=99", "chunksPerRange=2", "size=3000"}));
    EXPECT_TRUE(WaitUntil([&] { return job.Complete(); }));
    EXPECT_TRUE(list.AllReady());
    // Pattern reports seekable at create, which makes the list seekable.
    EXPECT_TRUE(list.AnySeekable());

    // An instance name already running in the job is refused.
    EXPECT_EQ(list.Start(descriptor, perPlugin, params), PYR_INVALID_DDI);
    list.StopAll();
    EXPECT_EQ(list.Count(), 0u);
}

TEST(PluginList, NoRunningPluginNeedsPreloadData) {
    const std::string dir = PluginDirectory({{PATTERN_PLUGIN, "pattern.so"}});
    RecordingJob job(0, 1000);
    DescriptorStore descriptor;
    descriptor.Set(ddi::kPluginList, "only", "Pattern"); // no "size": create fails
    PluginStartParams params;
    params.callback = &job;
    params.pluginDirectory = U16(dir);
    params.chunkSize = 1000;
    {
        PYRPluginList list;
        // Plug-ins listed but none running is a plug-in error; no list at all is no download.
        EXPECT_EQ(list.Start(descriptor, DescriptorStore(), params), PYR_PLUGIN_ERROR);
        EXPECT_EQ(list.Start(DescriptorStore(), DescriptorStore(), params), PYR_INVALID_DDI);
    }
    // With preload data the same failing list is accepted and the job runs with no plug-in.
    params.preloadSize = 5;
    PYRPluginList list;
    EXPECT_EQ(list.Start(descriptor, DescriptorStore(), params), PYR_OK);
    EXPECT_EQ(list.Count(), 0u);
}

// When no listed plug-in runs, the list says why, so the job can tell its readers: a kind not
// found in the directory (the torrent kind by a number of its own) outweighs a plug-in that was
// found but refused to start; among kinds not found the first listed decides.
TEST(PluginList, AFailedStartSaysWhy) {
    const std::string dir = PluginDirectory({{PATTERN_PLUGIN, "pattern.so"}});
    const struct {
        std::vector<std::pair<std::string, std::string>> list; // instance name -> kind
        int32_t cause;
    } cases[] = {
        {{{"only", "Pattern"}}, PYR_CAUSE_PLUGIN_REFUSED}, // no "size": create fails
        {{{"only", "Nope"}}, PYR_CAUSE_NO_PLUGIN},
        {{{"libtorrent", "libtorrent-rb"}}, PYR_CAUSE_NO_TORRENT_PLUGIN},
        {{{"a", "Pattern"}, {"b", "Nope"}}, PYR_CAUSE_NO_PLUGIN},
        {{{"a", "Nope"}, {"b", "Pattern"}}, PYR_CAUSE_NO_PLUGIN},
        {{{"a", "libtorrent-rb"}, {"b", "Nope"}}, PYR_CAUSE_NO_TORRENT_PLUGIN},
        {{{"a", "Nope"}, {"b", "libtorrent-rb"}}, PYR_CAUSE_NO_PLUGIN},
    };
    // Each case gets a fresh job and list, so no case sees instances started by another.
    for (const auto& c : cases) {
        RecordingJob job(0, 1000);
        DescriptorStore descriptor;
        for (const auto& [name, kind] : c.list) {
            descriptor.Set(ddi::kPluginList, name, kind);
        }
        PluginStartParams params;
        params.callback = &job;
        params.pluginDirectory = U16(dir);
        params.chunkSize = 1000;
        PYRPluginList list;
        int32_t cause = 0;
        // The cause comes back through the pointer argument, set only on this failing path.
        EXPECT_EQ(list.Start(descriptor, DescriptorStore(), params, &cause), PYR_PLUGIN_ERROR);
        EXPECT_EQ(cause, c.cause) << c.list.front().second;
    }
}
