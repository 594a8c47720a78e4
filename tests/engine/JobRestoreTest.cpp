// A download opened again from its saved descriptor: what the descriptor claims is checked
// against the files on disk before anything is fetched or trusted.
#include "JobTestSupport.h"
#include "fixtures/BytePattern.h"

#include <arpa/inet.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvo::test;

namespace {

constexpr uint64_t kTotal = 1000;
constexpr uint64_t kChunk = 100; // ten chunks, two bitmap bytes

std::string PatternBytes(uint64_t size) {
    std::string bytes(static_cast<size_t>(size), '\0');
    FillPattern(reinterpret_cast<uint8_t*>(bytes.data()), 0, bytes.size());
    return bytes;
}

bool IsPattern(const std::string& bytes) {
    return FirstPatternMismatch(reinterpret_cast<const uint8_t*>(bytes.data()), 0, bytes.size()) ==
           bytes.size();
}

const std::string kAllClaimed("\xff\x03", 2);

std::string PatternDescriptor(const std::string& dir, uint64_t validBytes,
                              const std::string& extra = "") {
    return WriteDescriptor(dir,
                           R"("out_filename": "r.bin", "ddp_filename": "r.bin.ddp",
        "ddr_filename": "r.bin.ddr", "totalSize": "1000", "chunkSize": "100", "validBytes": ")" +
                               std::to_string(validBytes) + "\"" + extra,
                           R"("ddi-plugin-list-1.0": {"gen1": "Pattern"},
        "ddi-plugin-gen1": {"size": "1000"})");
}

// A loopback port that accepts connections (the kernel's backlog) and never answers.
class SilentPort {
public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
            ::listen(fd_, 8) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    ~SilentPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace

// How a restart finds a download's files, and what the job must make of them.
TEST(JobRestore, TheDiskDecidesWhatADescriptorClaims) {
    struct Case {
        const char* name;
        uint64_t validBytes; // as the descriptor was saved
        bool payload;        // "r.bin.ddp" holds the first half
        const char* ours;    // the saved payload, renamed to this output name ("" none)
        const char* other;   // another file of the total size under this name ("" none)
        bool ddrClaimsAll;   // else it claims the first half
        bool completeAtOnce; // nothing is fetched
        const char* result;  // where the finished download is
    };
    const Case cases[] = {
        // Completion renamed the payload and claimed every chunk, then the host died before
        // saving: the output is the finished download, not a reason to fetch it again.
        {"finished after the last save", 500, false, "r.bin", "", true, true, "r.bin"},
        {"finished under a numbered name", 500, false, "r(1).bin", "r.bin", true, true, "r(1).bin"},
        // A file of the right size that is not the payload is not taken for it.
        {"someone else's file", 500, false, "", "r.bin", true, false, "r(1).bin"},
        // The user deleted the finished file: it is fetched afresh, never reported as there.
        {"finished output deleted", kTotal, false, "", "", true, false, "r.bin"},
        // The payload is gone: its chunks are fetched again, none trusted from the ".ddr".
        {"payload lost", 500, false, "", "", false, false, "r.bin"},
        // A partial download resumes from its payload.
        {"payload present", 500, true, "", "", false, false, "r.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobFixture f;
        const std::string dir = f.downloads;
        const std::string whole = PatternBytes(kTotal);
        std::string id = *c.other != 0 ? "1:1" : ""; // a payload that is no file here
        if (c.payload) {
            WriteFile(dir + "/r.bin.ddp", whole.substr(0, 500));
            struct stat st {};
            ASSERT_EQ(::stat((dir + "/r.bin.ddp").c_str(), &st), 0);
            id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        }
        if (*c.ours != 0) {
            WriteFile(dir + "/" + c.ours, whole);
            struct stat st {};
            ASSERT_EQ(::stat((dir + "/" + c.ours).c_str(), &st), 0);
            id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        }
        const std::string otherBytes(kTotal, 'o');
        if (*c.other != 0) {
            WriteFile(dir + "/" + c.other, otherBytes);
        }
        WriteFile(dir + "/r.bin.ddr", c.ddrClaimsAll ? kAllClaimed : std::string("\x1f\x00", 2));
        const std::string ddi =
            PatternDescriptor(dir, c.validBytes, R"(, "ddp_id": ")" + id + "\"");
        ASSERT_EQ(f.job.Start(f.Params(FileUrl(ddi))), PYR_WOULD_BLOCK);
        ASSERT_TRUE(f.WaitOpen()) << f.job.Status();
        if (c.completeAtOnce) {
            EXPECT_EQ(f.job.ValidBytes(), kTotal);
        }
        const std::string result = dir + "/" + c.result;
        ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == kTotal; }));
        ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(result); }));
        EXPECT_EQ(f.job.OutFilename(), U16(result));
        f.job.Close(false, false);
        const std::string out = ReadFile(result);
        EXPECT_EQ(out.size(), kTotal);
        EXPECT_TRUE(IsPattern(out));
        // No second copy of the download, and the other file untouched.
        size_t copies = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            copies += e.path().extension() == ".bin" && ReadFile(e.path().string()) == whole;
        }
        EXPECT_EQ(copies, 1u);
        if (*c.other != 0) {
            EXPECT_EQ(ReadFile(dir + "/" + c.other), otherBytes);
        }
        EXPECT_FALSE(std::filesystem::exists(dir + "/r.bin.ddp"));
    }
}

// A payload made afresh (its old one gone) must never sit beside a ".ddr" that still claims the
// old payload's chunks: a crash then would leave those claims on a file that grows zeros. The
// auxiliary file's address answers nothing, so the job stays between creating its payload and
// publishing it for as long as the test looks.
TEST(JobRestore, ANewPayloadNeverSitsBesideOldClaims) {
    auto silent = std::make_unique<SilentPort>();
    ASSERT_NE(silent->Port(), 0);
    JobFixture f;
    const std::string dir = f.downloads;
    WriteFile(dir + "/r.bin.ddr", kAllClaimed);
    const std::string ddi =
        PatternDescriptor(dir, 500,
                          R"(, "dep_src": "http://127.0.0.1:)" + std::to_string(silent->Port()) +
                              R"(/aux.ddi", "dep_dst": "aux.ddi")");
    ASSERT_EQ(f.job.Start(f.Params(FileUrl(ddi))), PYR_WOULD_BLOCK);
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir + "/r.bin.ddp"); }));
    ASSERT_EQ(f.job.Status(), PYR_WOULD_BLOCK); // still fetching the auxiliary file
    const std::string ddr =
        std::filesystem::exists(dir + "/r.bin.ddr") ? ReadFile(dir + "/r.bin.ddr") : "";
    const uint64_t payloadSize = std::filesystem::file_size(dir + "/r.bin.ddp");
    const ChunkLayout layout{kTotal, kChunk};
    for (uint64_t i = 0; i < layout.ChunkCount() && i / 8 < ddr.size(); ++i) {
        EXPECT_FALSE(ChunkLayout::BitSet(reinterpret_cast<const uint8_t*>(ddr.data()), i) &&
                     layout.ChunkEnd(i) > payloadSize)
            << "chunk " << i << " claimed beside a payload of " << payloadSize << " bytes";
    }
    silent.reset(); // the waiting connection is reset, so the job ends at once
    f.job.Close(false, false);
}
