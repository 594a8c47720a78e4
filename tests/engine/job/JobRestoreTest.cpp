// A download opened again from its saved descriptor: what the descriptor claims is checked
// against the files on disk before anything is fetched or trusted.
#include "engine/JobTestSupport.h"
#include "fixtures/BytePattern.h"

#include <arpa/inet.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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
        uint64_t payload;    // "r.bin.ddp" holds this many leading bytes (0: none)
        const char* ours;    // the saved payload, renamed to this output name ("" none)
        const char* other;   // another file of the total size under this name ("" none)
        bool ddrClaimsAll;   // else it claims the first half
        bool completeAtOnce; // nothing is fetched
        const char* result;  // where the finished download is
    };
    const Case cases[] = {
        // Completion renamed the payload and claimed every chunk, then the host died before
        // saving: the output is the finished download, not a reason to fetch it again.
        {"finished after the last save", 500, 0, "r.bin", "", true, true, "r.bin"},
        {"finished under a numbered name", 500, 0, "r(1).bin", "r.bin", true, true, "r(1).bin"},
        // A file of the right size that is not the payload is not taken for it.
        {"someone else's file", 500, 0, "", "r.bin", true, false, "r(1).bin"},
        // Finished, then its output was deleted (a clear or an eviction the last save did not
        // see) and another download's file took the name: that file is not this download's.
        {"finished, its output name taken", kTotal, 0, "", "r.bin", true, false, "r(1).bin"},
        // The user deleted the finished file: it is fetched afresh, never reported as there.
        {"finished output deleted", kTotal, 0, "", "", true, false, "r.bin"},
        // Saved as finished, the host died before the payload was renamed: it is whole, and
        // finishes again without a byte fetched.
        {"saved finished, cut off before the rename", kTotal, kTotal, "", "", true, true, "r.bin"},
        // The payload is gone: its chunks are fetched again, none trusted from the ".ddr".
        {"payload lost", 500, 0, "", "", false, false, "r.bin"},
        // A partial download resumes from its payload.
        {"payload present", 500, 500, "", "", false, false, "r.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobFixture f;
        const std::string dir = f.downloads;
        const std::string whole = PatternBytes(kTotal);
        std::string id = *c.other != 0 ? "1:1" : ""; // a payload that is no file here
        if (c.payload != 0) {
            WriteFile(dir + "/r.bin.ddp", whole.substr(0, c.payload));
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
        ASSERT_EQ(f.job.Start(f.OwnParams(FileUrl(ddi))), PYR_WOULD_BLOCK);
        ASSERT_TRUE(f.WaitOpen()) << f.job.Status();
        if (c.completeAtOnce) {
            // Whole at publication; shown whole once the payload is renamed (one byte short
            // until then).
            EXPECT_GE(f.job.ValidBytes(), kTotal - 1);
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
    ASSERT_EQ(f.job.Start(f.OwnParams(FileUrl(ddi))), PYR_WOULD_BLOCK);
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

// A ".ddr" name, like a payload name, may be another download's by the time a saved descriptor is
// opened again (both were deleted by a clear the last save did not see, and taken since). The
// download's own ".ddr" (its saved identity) goes once its payload is gone or taken; another's
// stays untouched, and the download takes names of its own.
TEST(JobRestore, OnlyItsOwnBitmapFileIsEverDeleted) {
    struct Case {
        const char* name;
        bool payloadTaken; // another download's payload stands under "r.bin.ddp"
        bool ddrOwn;       // "r.bin.ddr" is the one this download saved
    };
    const Case cases[] = {
        {"payload lost, the .ddr name another's", false, false},
        {"payload name taken, its own .ddr left", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobFixture f;
        const std::string dir = f.downloads;
        const std::string ddr = dir + "/r.bin.ddr";
        const std::string othersBitmap("\x55\x01", 2);
        std::string ddrId;
        if (c.ddrOwn) {
            WriteFile(ddr, kAllClaimed);
            ASSERT_TRUE(UrlFileIdentity(U16(ddr), &ddrId));
        } else {
            WriteFile(ddr, kAllClaimed); // this download's, deleted since
            ASSERT_TRUE(UrlFileIdentity(U16(ddr), &ddrId));
            ASSERT_EQ(::unlink(ddr.c_str()), 0);
            WriteFile(ddr, othersBitmap);
        }
        const std::string othersPayload(500, 'o');
        if (c.payloadTaken) {
            WriteFile(dir + "/r.bin.ddp", othersPayload);
        }
        const std::string ddi =
            PatternDescriptor(dir, 500, R"(, "ddp_id": "1:1", "ddr_id": ")" + ddrId + "\"");
        ASSERT_EQ(f.job.Start(f.OwnParams(FileUrl(ddi))), PYR_WOULD_BLOCK);
        ASSERT_TRUE(f.WaitOpen()) << f.job.Status();
        ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == kTotal; }));
        const std::string result = dir + "/r.bin";
        ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(result); }));
        f.job.Close(false, false);
        EXPECT_TRUE(IsPattern(ReadFile(result)));
        if (c.payloadTaken) {
            EXPECT_EQ(ReadFile(dir + "/r.bin.ddp"), othersPayload);
        }
        if (!c.ddrOwn) {
            EXPECT_EQ(ReadFile(ddr), othersBitmap);
        }
        // One ".ddr" besides another's: the job's own, named by the job.
        size_t bitmaps = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            bitmaps += e.path().extension() == ".ddr";
        }
        EXPECT_EQ(bitmaps, c.ddrOwn ? 1u : 2u);
        EXPECT_TRUE(std::filesystem::exists(U8(f.job.DdrFilename())));
    }
}

// A file's identity tells it from every other file that ever stood under its name: a rename keeps
// it, and a new file given the inode number of a deleted one (as file systems soon do) is not
// taken for the deleted one, so a restart never takes another download's file for its own.
TEST(JobRestore, AFileIdentitySurvivesARenameAndNeverPassesToANewFile) {
    const std::string dir = MakeTempDir("identity");
    WriteFile(dir + "/a.bin", "a");
    std::string first, renamed;
    ASSERT_TRUE(UrlFileIdentity(U16(dir + "/a.bin"), &first));
    ASSERT_EQ(::rename((dir + "/a.bin").c_str(), (dir + "/b.bin").c_str()), 0);
    ASSERT_TRUE(UrlFileIdentity(U16(dir + "/b.bin"), &renamed));
    EXPECT_TRUE(SameFileIdentity(first, renamed));
    // Neither a missing file nor a link has an identity.
    std::string none;
    EXPECT_FALSE(UrlFileIdentity(U16(dir + "/missing"), &none));
    ASSERT_EQ(::symlink((dir + "/b.bin").c_str(), (dir + "/link").c_str()), 0);
    EXPECT_FALSE(UrlFileIdentity(U16(dir + "/link"), &none));
    struct stat original {};
    ASSERT_EQ(::stat((dir + "/b.bin").c_str(), &original), 0);
    bool reused = false;
    for (int i = 0; i < 100 && !reused; ++i) {
        ASSERT_EQ(::unlink((dir + "/b.bin").c_str()), 0);
        WriteFile(dir + "/b.bin", "b");
        struct stat st {};
        ASSERT_EQ(::stat((dir + "/b.bin").c_str(), &st), 0);
        if (st.st_ino == original.st_ino && st.st_dev == original.st_dev) {
            reused = true;
            std::string now;
            ASSERT_TRUE(UrlFileIdentity(U16(dir + "/b.bin"), &now));
            EXPECT_FALSE(SameFileIdentity(first, now)) << first << " vs " << now;
        }
    }
    if (!reused) {
        GTEST_SKIP() << "the file system never gave the inode number out again";
    }
}

// A descriptor from a server (or any source but the service's own record) may carry the keys the
// service writes about its own files. Opened where the user's files are (as "korvo get" opens in
// the current directory), the download runs to its end and is removed with every file it made,
// and each of the user's files is as it was: contents and identity.
TEST(JobRestore, ADescriptorFromAnySourceLeavesTheUsersFilesAlone) {
    struct UserFile {
        const char* name;
        std::string contents;
    };
    const UserFile userFiles[] = {
        {".bashrc", "export PATH=$HOME/bin:$PATH\n"},
        {"thesis.odt", std::string(kTotal, 't')},
        {"notes.txt", "call the printer\n"},
    };
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> keys; // "@name" is that file's identity
        uint64_t total = kTotal;
    };
    const Case cases[] = {
        {"resumes into a file of the user's",
         {{"ddp_filename", ".bashrc"},
          {"validBytes", "500"},
          {"companions_owned", "1"},
          {"ddp_id", "@.bashrc"}}},
        {"keeps its bitmap in a file of the user's",
         {{"ddr_filename", "notes.txt"},
          {"validBytes", "500"},
          {"companions_owned", "1"},
          {"ddr_id", "@notes.txt"}}},
        {"says it finished as a file of the user's",
         {{"out_filename", "thesis.odt"}, {"validBytes", "1000"}, {"ddp_id", "@thesis.odt"}}},
        {"names a file of the user's its stored auxiliary file",
         {{"dep_src", "@meta"},
          {"dep_dst", "thesis.odt"},
          {"dep_complete", "1"},
          {"dep_id", "@thesis.odt"}}},
        {"names the user's files for everything, claiming nothing",
         {{"out_filename", "thesis.odt"},
          {"ddp_filename", ".bashrc"},
          {"ddr_filename", "notes.txt"},
          {"dep_src", "@meta"},
          {"dep_dst", "notes.txt"}}},
        {"is whole from its preload, its bitmap a file of the user's",
         {{"ddr_filename", ".bashrc"}, {"preloadSize", "4"}, {"preloadData", "41 42 43 44"}},
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobFixture f;
        const std::string server = MakeTempDir("server");
        WriteFile(server + "/meta.torrent", "d4:infod4:name1:xee");
        std::map<std::string, std::string> ids;
        for (const UserFile& u : userFiles) {
            WriteFile(f.downloads + "/" + u.name, u.contents);
            ASSERT_TRUE(UrlFileIdentity(U16(f.downloads + "/" + u.name), &ids[u.name]));
        }
        DescriptorStore d;
        d.Set("header", "fileType", "DDI");
        d.Set("header", "version", "1.0");
        d.Set("ddi-1.0", "out_filename", "got.bin");
        d.Set("ddi-1.0", "ddp_filename", "got.bin.ddp");
        d.Set("ddi-1.0", "ddr_filename", "got.bin.ddr");
        d.SetU64("ddi-1.0", "totalSize", c.total);
        d.SetU64("ddi-1.0", "chunkSize", kChunk);
        d.Set("ddi-plugin-list-1.0", "gen1", "Pattern");
        d.SetU64("ddi-plugin-gen1", "size", c.total);
        d.Set("ddi-plugin-gen1", "validator", "\"v1\"");
        for (const auto& [key, value] : c.keys) {
            std::string v = value;
            if (v == "@meta") {
                v = FileUrl(server + "/meta.torrent");
            } else if (v[0] == '@') {
                v = ids[v.substr(1)];
            }
            d.Set("ddi-1.0", key, v);
        }
        std::string text;
        ASSERT_EQ(d.Serialize(text), PYR_OK);
        WriteFile(server + "/evil.ddi", text);

        ASSERT_EQ(f.job.Start(f.Params(FileUrl(server + "/evil.ddi"))), PYR_WOULD_BLOCK);
        ASSERT_TRUE(f.WaitOpen()) << f.job.Status();
        ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == c.total; }));
        const std::string out = f.job.OutFilename() == u"" ? "" : U8(f.job.OutFilename());
        ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(out); })) << out;
        // What the job records of the download is its own: a restart from that record is not
        // steered to the user's files either.
        DescriptorStore saved;
        ASSERT_EQ(f.job.SaveDescriptor(U16(server + "/saved.ddi")), PYR_OK);
        ASSERT_EQ(saved.Load(server + "/saved.ddi"), PYR_OK);
        EXPECT_EQ(saved.GetText("ddi-plugin-gen1", "validator"), "");
        for (const char* key : {"ddp_id", "ddr_id", "dep_id"}) {
            for (const auto& [name, id] : ids) {
                EXPECT_NE(saved.GetText("ddi-1.0", key), id) << key << " " << name;
            }
        }
        f.job.Close(true, true); // removed with every file it made, as a hand-over does

        std::set<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(f.downloads)) {
            left.insert(e.path().filename().string());
        }
        EXPECT_EQ(left, (std::set<std::string>{".bashrc", "thesis.odt", "notes.txt"}));
        for (const UserFile& u : userFiles) {
            const std::string path = f.downloads + "/" + u.name;
            std::string id;
            EXPECT_EQ(ReadFile(path), u.contents) << u.name;
            EXPECT_TRUE(UrlFileIdentity(U16(path), &id) && id == ids[u.name]) << u.name;
        }
    }
}

// Restarted from the download's own address (its "src_uri"), a job restored from the service's
// record reads a source like any other: a descriptor found there counts for nothing it says about
// the user's files.
TEST(JobRestore, ARestartFromTheDownloadsAddressTrustsNothingItSays) {
    JobFixture f;
    const std::string server = MakeTempDir("server");
    const std::string bashrc = f.downloads + "/.bashrc";
    WriteFile(bashrc, "alias ls='ls -F'\n");
    std::string id;
    ASSERT_TRUE(UrlFileIdentity(U16(bashrc), &id));
    // What the address serves: absolute names, the user's file as its payload, half claimed.
    DescriptorStore evil;
    evil.Set("header", "fileType", "DDI");
    evil.Set("header", "version", "1.0");
    evil.Set("ddi-1.0", "out_filename", f.downloads + "/x.bin");
    evil.Set("ddi-1.0", "ddp_filename", bashrc);
    evil.Set("ddi-1.0", "ddr_filename", f.downloads + "/x.bin.ddr");
    evil.SetU64("ddi-1.0", "totalSize", kTotal);
    evil.SetU64("ddi-1.0", "chunkSize", kChunk);
    evil.SetU64("ddi-1.0", "validBytes", kTotal / 2);
    evil.Set("ddi-1.0", "companions_owned", "1");
    evil.Set("ddi-1.0", "ddp_id", id);
    evil.Set("ddi-plugin-list-1.0", "gen1", "Pattern");
    evil.SetU64("ddi-plugin-gen1", "size", kTotal);
    std::string text;
    ASSERT_EQ(evil.Serialize(text), PYR_OK);
    WriteFile(server + "/d.ddi", text);
    // The service's record of the download, which names that address as its source.
    const std::string record =
        PatternDescriptor(f.downloads, 0, R"(, "src_uri": ")" + FileUrl(server + "/d.ddi") + "\"");
    ASSERT_EQ(f.job.Start(f.OwnParams(FileUrl(record))), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen()) << f.job.Status();
    ASSERT_EQ(f.job.Restart(), PYR_WOULD_BLOCK);
    ASSERT_TRUE(f.WaitOpen()) << f.job.Status();
    ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == kTotal; }));
    f.job.Close(true, true);
    std::string now;
    EXPECT_EQ(ReadFile(bashrc), "alias ls='ls -F'\n");
    EXPECT_TRUE(UrlFileIdentity(U16(bashrc), &now) && now == id);
}

// Restored from the service's record, a download keeps the auxiliary file it stored and deletes it
// with its other files; a file the user put under that name since is not the one stored: an
// unfinished download stores its own again, and the removal of either leaves the user's alone.
TEST(JobRestore, ARestoredDownloadDeletesOnlyTheAuxiliaryFileItStored) {
    for (const bool finished : {false, true}) {
        for (const bool replaced : {false, true}) {
            SCOPED_TRACE(std::string(finished ? "finished, " : "unfinished, ") +
                         (replaced ? "replaced by the user's file" : "still the one stored"));
            JobFixture f;
            const std::string server = MakeTempDir("server");
            WriteFile(server + "/meta.torrent", "d4:infod4:name1:xee");
            const std::string record =
                PatternDescriptor(f.downloads, 0,
                                  R"(, "dep_src": ")" + FileUrl(server + "/meta.torrent") +
                                      R"(", "dep_dst": "x.torrent")");
            // Its first run: from any source, the auxiliary file is fetched and stored.
            JobStartParams first = f.Params(FileUrl(record));
            if (!finished) {
                first.perPluginOptions.Set("gen1", "chunkRangeMin", "20"); // fetches nothing
            }
            ASSERT_EQ(f.job.Start(first), PYR_WOULD_BLOCK);
            ASSERT_TRUE(f.WaitOpen()) << f.job.Status();
            if (finished) {
                ASSERT_TRUE(WaitUntil([&] { return f.job.ValidBytes() == kTotal; }));
                ASSERT_TRUE(
                    WaitUntil([&] { return std::filesystem::exists(f.downloads + "/r.bin"); }));
            }
            const std::string aux = f.downloads + "/x.torrent";
            ASSERT_TRUE(std::filesystem::exists(aux));
            const std::string saved = MakeTempDir("saved") + "/r.ddi";
            ASSERT_EQ(f.job.SaveDescriptor(U16(saved)), PYR_OK);
            f.job.Close(false, false);
            if (replaced) {
                std::filesystem::remove(aux);
                WriteFile(aux, "the user's");
            }
            std::string before;
            ASSERT_TRUE(UrlFileIdentity(U16(aux), &before));

            ASSERT_EQ(f.job.Start(f.OwnParams(FileUrl(saved))), PYR_WOULD_BLOCK);
            ASSERT_TRUE(f.WaitOpen()) << f.job.Status();
            EXPECT_EQ(std::filesystem::exists(f.downloads + "/x(1).torrent"),
                      replaced && !finished);
            f.job.Close(true, true);
            EXPECT_FALSE(std::filesystem::exists(f.downloads + "/x(1).torrent"));
            std::string now;
            EXPECT_EQ(UrlFileIdentity(U16(aux), &now) && now == before, replaced);
            if (replaced) {
                EXPECT_EQ(ReadFile(aux), "the user's");
            }
        }
    }
}
