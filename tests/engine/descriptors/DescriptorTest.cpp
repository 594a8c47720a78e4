// Descriptors: building descriptors from ".ddi" files, torrents and "http://" addresses,
// validating and resolving them, the payload and auxiliary files, preload data, saving, and
// hostile input. The naming rules and chunk arithmetic are in NamingTest.cpp.
#include "common/TestSupport.h"
#include "engine/EngineTestSupport.h"
#include "engine/descriptors/ChunkLayout.h"
#include "engine/descriptors/DownloadDescriptor.h"
#include "engine/descriptors/FileNaming.h"
#include "fixtures/HttpFixtureServer.h"
#include "fixtures/NginxFixture.h"
#include "metainfo/MetaInfo.h"
#include "os/FileUrl.h"
#include "os/TextConvert.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace korvo::test;

namespace {

std::string FileUrl(const std::string& path) {
    return U8(kvpm::PathToFileUrl(U16(path)));
}

// Every file below `root`, as paths relative to it.
std::set<std::string> FilesBelow(const std::string& root) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        out.insert(std::filesystem::relative(e.path(), root).string());
    }
    return out;
}

const char* kMinimal = R"({"header": {"fileType": "DDI", "version": "1.0"},
    "ddi-1.0": {"out_filename": "x.bin", "ddp_filename": "x.bin.ddp",
                "ddr_filename": "x.bin.ddr", "totalSize": "100"}})";

// A test area: the download directory "dl" below a private root, so anything written beside it
// (outside the download directory) shows.
struct Area {
    std::string root = MakeTempDir("area");
    std::string downloads = root + "/dl";
    std::string sources = root + "/src";
    Area() {
        std::filesystem::create_directories(downloads);
        std::filesystem::create_directories(sources);
    }
    DescriptorOpenRequest Request(const std::string& source) const {
        DescriptorOpenRequest r;
        r.source = U16(source);
        r.downloadDirectory = U16(downloads);
        return r;
    }
    // Writes a source file and returns its file URL.
    std::string Source(const std::string& name, const std::string& content) const {
        WriteFile(sources + "/" + name, content);
        return FileUrl(sources + "/" + name);
    }
    // The open of a record the service saved of the download `name` in the download directory
    // (full paths), with `keys` in its main section.
    DescriptorOpenRequest OwnRecord(const std::string& name,
                                    const std::map<std::string, std::string>& keys) const {
        DescriptorStore store;
        store.Set("header", "fileType", "DDI");
        store.Set("header", "version", "1.0");
        store.Set("ddi-1.0", "out_filename", downloads + "/" + name);
        store.Set("ddi-1.0", "ddp_filename", downloads + "/" + name + ".ddp");
        store.Set("ddi-1.0", "ddr_filename", downloads + "/" + name + ".ddr");
        for (const auto& [key, value] : keys) {
            store.Set("ddi-1.0", key, value);
        }
        std::string text;
        store.Serialize(text);
        DescriptorOpenRequest r = Request(Source(name + ".ddi", text));
        r.absolutePaths = true;
        return r;
    }
};

std::string Torrent(const std::string& name, uint64_t length, uint64_t piece) {
    return "d8:announce3:x:y4:infod6:lengthi" + std::to_string(length) + "e4:name" +
           std::to_string(name.size()) + ":" + name + "12:piece lengthi" + std::to_string(piece) +
           "eee";
}

} // namespace

TEST(Descriptor, HeaderAndSizeValidation) {
    struct {
        const char* header;
        const char* main;
        PYRResult expected;
        bool ownRecord = false;
    } cases[] = {
        {R"({"fileType": "dDi", "version": "1.0"})", "", PYR_OK},
        {R"({"fileType": "DDI", "version": "2.5"})", "", PYR_OK},
        {R"({"fileType": "DDI", "version": "0.9"})", "", PYR_INVALID_DDI},
        {R"({"fileType": "DDI"})", "", PYR_INVALID_DDI},
        {R"({"fileType": "DDX", "version": "1.0"})", "", PYR_INVALID_DDI},
        {R"({"version": "1.0"})", "", PYR_INVALID_DDI},
        {nullptr, "", PYR_INVALID_DDI}, // no header at all
        {R"({"fileType": "ddi", "version": "1"})", R"(, "chunkSize": "0")", PYR_INVALID_DDI},
        // Counted only in the service's own record (absolute paths); any other source's
        // progress is dropped, so there it is no error.
        {R"({"fileType": "ddi", "version": "1"})", R"(, "validBytes": "101")", PYR_INVALID_DDI,
         true},
        {R"({"fileType": "ddi", "version": "1"})", R"(, "validBytes": "101")", PYR_OK},
        // Chunks up to 64 MiB (every torrent piece length in use); larger ones are refused.
        {R"({"fileType": "ddi", "version": "1"})", R"(, "chunkSize": "67108864")", PYR_OK},
        {R"({"fileType": "ddi", "version": "1"})", R"(, "chunkSize": "67108865")", PYR_INVALID_DDI},
        {R"({"fileType": "ddi", "version": "1"})", R"(, "chunkSize": "1073741824")",
         PYR_INVALID_DDI},
        {R"({"fileType": "ddi", "version": "1"})", R"(, "totalSize": "1", "chunkSize": "1")",
         PYR_INVALID_DDI}, // keys of the text replace the defaults: totalSize 1 ok, see below
    };
    cases[std::size(cases) - 1].expected = PYR_OK;
    for (const auto& c : cases) {
        std::string text = "{";
        if (c.header) {
            text += std::string(R"("header": )") + c.header + ",";
        }
        text += R"("ddi-1.0": {"out_filename": "/downloads/o", "ddp_filename": "/downloads/o.ddp",
                   "ddr_filename": "/downloads/o.ddr", "totalSize": "100")" +
                std::string(c.main) + "}}";
        DescriptorStore store;
        ASSERT_EQ(store.Parse(text), PYR_OK) << text;
        DescriptorOpenRequest request;
        request.downloadDirectory = u"/downloads";
        request.absolutePaths = c.ownRecord;
        ResolvedDescriptor resolved;
        EXPECT_EQ(ResolveDescriptor(&store, request, &resolved), c.expected) << text;
    }
}

TEST(Descriptor, ResolvesNamesIntoTheDownloadDirectory) {
    struct {
        const char* out;
        const char* ddp;
        const char* ddr;
        const char* outputName; // the caller's override
        bool absolute;
        PYRResult expected;
        const char* outPath; // expected resolved paths (ddp and ddr follow when overridden)
        const char* ddpPath;
    } cases[] = {
        {"a.avi", "a.avi.ddp", "a.avi.ddr", "", false, PYR_OK, "/dl/a.avi", "/dl/a.avi.ddp"},
        {"/elsewhere/a.avi", "../../up/a.ddp", "c:\\win\\a.ddr", "", false, PYR_OK, "/dl/a.avi",
         "/dl/a.ddp"},
        {"a.avi", "a.avi.ddp", "a.avi.ddr", "mine.mkv", false, PYR_OK, "/dl/mine.mkv",
         "/dl/mine.mkv.ddp"},
        {"a.avi", "a.avi.ddp", "a.avi.ddr", "../../etc/passwd", false, PYR_OK, "/dl/passwd",
         "/dl/passwd.ddp"},
        {"/abs/a.avi", "/abs/a.ddp", "/abs/a.ddr", "", true, PYR_OK, "/abs/a.avi", "/abs/a.ddp"},
        {"", "a.ddp", "a.ddr", "", false, PYR_INVALID_DDI, "", ""},
        {"a", "", "a.ddr", "", false, PYR_INVALID_DDI, "", ""},
        {"a", "a.ddp", "", "", false, PYR_INVALID_DDI, "", ""},
        {"..", "a.ddp", "a.ddr", "", false, PYR_INVALID_DDI, "", ""},
        {"x/..", "a.ddp", "a.ddr", "", false, PYR_INVALID_DDI, "", ""},
        {"a", "sub/", "a.ddr", "", false, PYR_INVALID_DDI, "", ""},
        {"a", "a.ddp", "/abs/..", "", true, PYR_INVALID_DDI, "", ""},
        // A restored download's own names: absolute, plain, and all in the output's directory.
        {"/home/me/notes.txt", "/abs/a.ddp", "/abs/a.ddr", "", true, PYR_INVALID_DDI, "", ""},
        {"/abs/a.avi", "/abs/x/../a.ddp", "/abs/a.ddr", "", true, PYR_INVALID_DDI, "", ""},
        {"/abs/./a.avi", "/abs/a.ddp", "/abs/a.ddr", "", true, PYR_INVALID_DDI, "", ""},
        {"/abs/a.avi", "/abs//a.ddp", "/abs/a.ddr", "", true, PYR_INVALID_DDI, "", ""},
        {"/abs/a.avi", "/abs/a.ddp", "/abs/sub/a.ddr", "", true, PYR_INVALID_DDI, "", ""},
        {"a.avi", "a.ddp", "a.ddr", "", true, PYR_INVALID_DDI, "", ""},
    };
    for (const auto& c : cases) {
        DescriptorStore store;
        store.Set("header", "fileType", "DDI");
        store.Set("header", "version", "1.0");
        store.Set("ddi-1.0", "out_filename", c.out);
        store.Set("ddi-1.0", "ddp_filename", c.ddp);
        store.Set("ddi-1.0", "ddr_filename", c.ddr);
        store.Set("ddi-1.0", "src_uri", "http://h/from-descriptor");
        DescriptorOpenRequest request;
        request.source = u"http://h/opened";
        request.downloadDirectory = u"/dl/";
        request.outputName = U16(c.outputName);
        request.absolutePaths = c.absolute;
        ResolvedDescriptor r;
        ASSERT_EQ(ResolveDescriptor(&store, request, &r), c.expected) << c.out << " " << c.ddp;
        if (c.expected != PYR_OK) {
            continue;
        }
        EXPECT_EQ(U8(r.outFilename), c.outPath);
        EXPECT_EQ(U8(r.ddpFilename), c.ddpPath);
        EXPECT_EQ(store.GetText("ddi-1.0", "out_filename"), c.outPath); // written back
        EXPECT_EQ(store.GetText("ddi-1.0", "ddp_filename"), c.ddpPath);
        EXPECT_EQ(U8(r.source), "http://h/from-descriptor");
        EXPECT_EQ(r.layout.chunkSize, 32768u); // the default
    }
}

TEST(Descriptor, HttpAddresses) {
    struct {
        const char* address;
        const char* name;
    } cases[] = {
        {"http://h/dir/My%20File.avi?x=1", "My File.avi"},
        {"http://h/dir/", "undefined"},
        {"http://h/a%3Fb.avi", "a"},       // decoded first, so an escaped "?" cuts too
        {"http://h/a%2F..%2F..%2Fb", "b"}, // escaped slashes split; no way out of the directory
        {"http://h/..", "undefined"},
        {"http://h/x%FF.bin", "x%FF.bin"}, // not UTF-8 once decoded: the escape stays
        {"http://h/q?a/b.avi", "q"},
    };
    for (const auto& c : cases) {
        DescriptorStore store;
        ASSERT_EQ(DescriptorFromSource(U16(c.address), PYR_INVALID_DDI, "", &store), PYR_OK);
        EXPECT_EQ(store.GetText("ddi-1.0", "out_filename"), c.name) << c.address;
        EXPECT_EQ(store.GetText("ddi-1.0", "ddp_filename"), std::string(c.name) + ".ddp");
        EXPECT_EQ(store.GetText("ddi-1.0", "ddr_filename"), std::string(c.name) + ".ddr");
        EXPECT_EQ(store.GetText("ddi-1.0", "chunkSize"), "16384");
        EXPECT_FALSE(store.HasKey("ddi-1.0", "totalSize"));
        EXPECT_EQ(store.GetText("ddi-1.0", "src_uri"), c.address);
        EXPECT_EQ(store.GetText("ddi-plugin-list-1.0", "urifile1"), "UriFile");
        EXPECT_EQ(store.GetText("ddi-plugin-urifile1", "uri"), c.address);
    }
    // Only "http://" exactly gets a descriptor of its own; other failures pass through.
    DescriptorStore store;
    EXPECT_EQ(DescriptorFromSource(u"HTTP://h/a.avi", PYR_INVALID_DDI, "", &store),
              PYR_INVALID_DDI);
    EXPECT_EQ(DescriptorFromSource(u"ftp://h/a.avi", PYR_INVALID_DDI, "", &store), PYR_INVALID_DDI);
    EXPECT_EQ(DescriptorFromSource(u"http://h/a.ddi", PYR_FAIL, "", &store), PYR_FAIL);
    EXPECT_TRUE(store.Empty());
}

TEST(Descriptor, OpenHttpAddressCreatesThePayload) {
    Area area;
    DownloadDescriptor d;
    ASSERT_EQ(d.Open(area.Request("http://h/dir/My%20File.avi?x=1")), PYR_OK);
    const ResolvedDescriptor& r = d.Resolved();
    EXPECT_EQ(U8(r.outFilename), area.downloads + "/My File.avi");
    EXPECT_EQ(U8(r.ddpFilename), area.downloads + "/My File.avi.ddp");
    EXPECT_EQ(U8(r.ddrFilename), area.downloads + "/My File.avi.ddr");
    EXPECT_EQ(r.layout.chunkSize, 16384u);
    EXPECT_EQ(r.layout.totalSize, 0u);
    EXPECT_FALSE(r.complete);
    EXPECT_TRUE(d.Payload().IsOpen());
    EXPECT_EQ(FilesBelow(area.downloads), std::set<std::string>{"My File.avi.ddp"});
}

TEST(Descriptor, TakenPayloadNamesMoveOn) {
    Area area;
    WriteFile(area.downloads + "/movie.avi.ddp", "someone else's");
    std::vector<std::string> payloads;
    std::vector<DownloadDescriptor> opened(2);
    for (DownloadDescriptor& d : opened) {
        ASSERT_EQ(d.Open(area.Request("http://h/movie.avi")), PYR_OK);
        payloads.push_back(U8(d.Resolved().ddpFilename));
        EXPECT_EQ(d.Store().GetText("ddi-1.0", "ddp_filename"), payloads.back());
    }
    EXPECT_EQ(payloads, (std::vector<std::string>{area.downloads + "/movie.avi(1).ddp",
                                                  area.downloads + "/movie.avi(2).ddp"}));
    EXPECT_EQ(ReadFile(area.downloads + "/movie.avi.ddp"), "someone else's");
}

TEST(Descriptor, ResumedPayloadIsOpenedAsItIs) {
    Area area;
    WriteFile(area.downloads + "/r.bin.ddp", "0123456789");
    DownloadDescriptor d;
    ASSERT_EQ(d.Open(area.OwnRecord(
                  "r.bin", {{"totalSize", "100"}, {"validBytes", "10"}, {"chunkSize", "10"}})),
              PYR_OK);
    EXPECT_EQ(U8(d.Resolved().ddpFilename), area.downloads + "/r.bin.ddp");
    EXPECT_EQ(d.Resolved().validBytes, 10u);
    EXPECT_EQ(ReadFile(area.downloads + "/r.bin.ddp"), "0123456789");
    EXPECT_EQ(FilesBelow(area.downloads), std::set<std::string>{"r.bin.ddp"});
}

TEST(Descriptor, CompleteDescriptorOpensNothing) {
    Area area;
    WriteFile(area.downloads + "/done.bin", std::string(1000, 'd')); // the finished output
    DownloadDescriptor d;
    ASSERT_EQ(d.Open(area.OwnRecord("done.bin", {{"totalSize", "1000"}, {"validBytes", "1000"}})),
              PYR_OK);
    EXPECT_TRUE(d.Resolved().complete);
    EXPECT_FALSE(d.Payload().IsOpen());
    EXPECT_EQ(FilesBelow(area.downloads), std::set<std::string>{"done.bin"});
}

TEST(Descriptor, TorrentSources) {
    Area area;
    const std::string torrent = Torrent("a:b?", 100000, 32768);
    area.Source("my movie.ddi", torrent);
    const std::string url = FileUrl(area.sources) + "/my%20movie.ddi";
    DownloadDescriptor d;
    ASSERT_EQ(d.Open(area.Request(url)), PYR_OK);
    DescriptorStore& s = d.Store();
    EXPECT_EQ(s.GetText("ddi-1.0", "out_filename"), area.downloads + "/a_b_");
    EXPECT_EQ(s.GetText("ddi-1.0", "ddp_filename"), area.downloads + "/a_b_.ddp");
    EXPECT_EQ(s.GetText("ddi-1.0", "totalSize"), "100000");
    EXPECT_EQ(s.GetText("ddi-1.0", "chunkSize"), "32768");
    EXPECT_EQ(s.GetText("ddi-1.0", "dep_src"), url);
    // The stored torrent is named after the download: never a ".ddi" name, which the settings
    // save takes for a stale descriptor of the download directory.
    EXPECT_EQ(s.GetText("ddi-1.0", "dep_dst"), "a_b_.torrent");
    EXPECT_EQ(s.GetText("ddi-1.0", "dep_complete"), "1");
    EXPECT_EQ(s.GetText("ddi-plugin-list-1.0", "libtorrent"), "libtorrent-rb");
    // The plug-in learns only its work directory: it is handed the stored file's full path.
    EXPECT_EQ(s.GetText("ddi-plugin-libtorrent", "tor_filename"), area.downloads + "/a_b_.torrent");
    // The torrent itself is stored beside the payload for the plug-in.
    EXPECT_EQ(U8(d.Resolved().depDst), area.downloads + "/a_b_.torrent");
    EXPECT_EQ(ReadFile(area.downloads + "/a_b_.torrent"), torrent);
    EXPECT_EQ(FilesBelow(area.downloads), (std::set<std::string>{"a_b_.ddp", "a_b_.torrent"}));

    // A second download of the same torrent keeps the first one's files.
    DownloadDescriptor again;
    ASSERT_EQ(again.Open(area.Request(url)), PYR_OK);
    EXPECT_EQ(again.Store().GetText("ddi-1.0", "dep_dst"), "a_b_(1).torrent");
    EXPECT_EQ(again.Store().GetText("ddi-plugin-libtorrent", "tor_filename"),
              area.downloads + "/a_b_(1).torrent");
    EXPECT_EQ(
        FilesBelow(area.downloads),
        (std::set<std::string>{"a_b_.ddp", "a_b_(1).ddp", "a_b_.torrent", "a_b_(1).torrent"}));

    // Reopened from its saved descriptor (full paths in it), the plug-in option still follows the
    // stored file, and nothing is fetched again.
    std::string savedText;
    ASSERT_EQ(again.Store().Serialize(savedText), PYR_OK);
    DownloadDescriptor resumed;
    DescriptorOpenRequest own = area.Request(area.Source("saved.ddi", savedText));
    own.absolutePaths = true;
    ASSERT_EQ(resumed.Open(own), PYR_OK);
    EXPECT_EQ(resumed.Store().GetText("ddi-plugin-libtorrent", "tor_filename"),
              area.downloads + "/a_b_(1).torrent");

    // Every one of the seven characters is replaced in a torrent's name.
    DownloadDescriptor seven;
    ASSERT_EQ(seven.Open(area.Request(area.Source("seven.ddi", Torrent("a?*:|\"<>b", 9, 4)))),
              PYR_OK);
    EXPECT_EQ(U8(seven.Resolved().outFilename), area.downloads + "/a_______b");
    EXPECT_TRUE(std::filesystem::exists(area.downloads + "/a_______b.ddp"));

    // Malformed torrents are not descriptors of any kind.
    const std::string bad[] = {torrent.substr(0, torrent.size() - 3),
                               "d4:infod6:lengthi5e12:piece lengthi1eee", std::string(100000, 'l'),
                               Torrent(std::string("bad\xff", 4), 10, 1),
                               Torrent(std::string("nul\0x", 5), 10, 1)};
    for (const std::string& b : bad) {
        DownloadDescriptor x;
        EXPECT_EQ(x.Open(area.Request(area.Source("bad.ddi", b))), PYR_INVALID_DDI) << b;
    }
}

// A well-formed torrent this library cannot make a download of fails with its reason, read from
// a file or from an "http://" address alike: it is never fetched as a file of its own (which
// would hand the torrent's bytes over as the download), and no file is made for it.
TEST(Descriptor, TorrentsThatCannotBeServedFailWithTheirCause) {
    const std::string pieces = "6:pieces20:" + std::string(20, 'h');
    const struct {
        const char* what;
        std::string text;
        int32_t cause;
    } cases[] = {
        {"several files",
         "d4:infod5:filesld6:lengthi1e4:pathl1:xeed6:lengthi2e4:pathl1:yeee4:name1:d12:piece "
         "lengthi16384e" +
             pieces + "ee",
         PYR_CAUSE_TORRENT_MULTI_FILE},
        {"v2 hashes only",
         "d4:infod9:file treed1:xd0:d6:lengthi5e11:pieces root32:" + std::string(32, 'r') +
             "eee12:meta versioni2e4:name1:x12:piece lengthi16384eee",
         PYR_CAUSE_TORRENT_V2_ONLY},
        {"no piece length", "d4:infod6:lengthi5e4:name1:x" + pieces + "ee",
         PYR_CAUSE_TORRENT_PIECE_LENGTH},
        {"pieces larger than a chunk may be", Torrent("x", 1000, ChunkLayout::kMaxChunkSize * 2),
         PYR_CAUSE_TORRENT_PIECE_LENGTH},
        {"a bitmap past its bound", Torrent("x", uint64_t{1} << 62, 16384),
         PYR_CAUSE_TORRENT_PIECE_LENGTH},
    };
    for (const auto& c : cases) {
        Area area;
        DownloadDescriptor d;
        EXPECT_EQ(d.Open(area.Request(area.Source("t.torrent", c.text))), PYR_PLUGIN_ERROR)
            << c.what;
        EXPECT_EQ(d.Cause(), c.cause) << c.what;
        EXPECT_TRUE(FilesBelow(area.downloads).empty()) << c.what;
        for (const char16_t* address : {u"http://h/t.torrent", u"http://h/t.ddi"}) {
            DescriptorStore store;
            int32_t cause = 0;
            EXPECT_EQ(DescriptorFromSource(address, PYR_OK, c.text, &store, &cause),
                      PYR_PLUGIN_ERROR)
                << c.what;
            EXPECT_EQ(cause, c.cause) << c.what;
            EXPECT_TRUE(store.Empty()) << c.what;
        }
    }
    // A hybrid torrent (v1 and v2 hashes) of one file is served through its v1 hashes.
    const std::string hybrid =
        "d4:infod9:file treed1:xd0:d6:lengthi5e11:pieces root32:" + std::string(32, 'r') +
        "eee6:lengthi5e12:meta versioni2e4:name1:x12:piece lengthi16384e" + pieces + "ee";
    DescriptorStore store;
    int32_t cause = -100;
    ASSERT_EQ(DescriptorFromSource(u"http://h/t.torrent", PYR_OK, hybrid, &store, &cause), PYR_OK);
    EXPECT_EQ(cause, 0);
    EXPECT_EQ(store.GetText("ddi-plugin-list-1.0", "libtorrent"), "libtorrent-rb");
}

TEST(Descriptor, AuxiliaryFileStaysInTheDownloadDirectory) {
    Area area;
    const std::string torrentUrl = area.Source("t.ddi", Torrent("x", 10, 1));
    const char* destinations[] = {"../../escape.ddi", "/etc/escape.ddi", "..\\..\\escape.ddi",
                                  "sub/dir/escape.ddi"};
    for (const char* dst : destinations) {
        const std::string url = area.Source("aux.ddi", std::string(R"({
            "header": {"fileType": "DDI", "version": "1"},
            "ddi-1.0": {"out_filename": "o", "ddp_filename": "o.ddp", "ddr_filename": "o.ddr",
                        "dep_src": ")") + torrentUrl + R"(", "dep_dst": ")" +
                                                                   std::string(dst) ==
                                                               ""
                                                           ? ""
                                                           : "");
        (void)url;
        DescriptorStore store;
        store.Set("header", "fileType", "DDI");
        store.Set("header", "version", "1");
        store.Set("ddi-1.0", "out_filename", "o");
        store.Set("ddi-1.0", "ddp_filename", "o.ddp");
        store.Set("ddi-1.0", "ddr_filename", "o.ddr");
        store.Set("ddi-1.0", "dep_src", torrentUrl);
        store.Set("ddi-1.0", "dep_dst", dst);
        std::string text;
        ASSERT_EQ(store.Serialize(text), PYR_OK);
        DownloadDescriptor d;
        ASSERT_EQ(d.Open(area.Request(area.Source("aux.ddi", text))), PYR_OK) << dst;
        EXPECT_EQ(U8(d.Resolved().depDst).rfind(area.downloads + "/escape", 0), 0u) << dst;
        std::filesystem::remove_all(area.downloads);
        std::filesystem::create_directories(area.downloads);
    }
    EXPECT_EQ(FilesBelow(area.root),
              (std::set<std::string>{"dl", "src", "src/aux.ddi", "src/t.ddi"}));

    // An auxiliary file that cannot be named, or fetched, fails the open.
    struct {
        const char* src;
        const char* dst;
        PYRResult expected;
    } failing[] = {
        {"file:///nonexistent/t.ddi", "t.ddi", PYR_FAIL},
        {"http://h/t.txt", "t.ddi", PYR_INVALID_DDI}, // neither a ".ddi" nor a ".torrent" address
        {"", "t.ddi", PYR_OK},                        // nothing to fetch
    };
    for (const auto& f : failing) {
        DescriptorStore store;
        ASSERT_EQ(store.Parse(kMinimal), PYR_OK);
        store.Set("ddi-1.0", "dep_src", f.src);
        store.Set("ddi-1.0", "dep_dst", f.dst);
        std::string text;
        ASSERT_EQ(store.Serialize(text), PYR_OK);
        DownloadDescriptor d;
        EXPECT_EQ(d.Open(area.Request(area.Source("f.ddi", text))), f.expected) << f.src;
    }
    DescriptorStore store;
    ASSERT_EQ(store.Parse(kMinimal), PYR_OK);
    store.Set("ddi-1.0", "dep_src", torrentUrl);
    store.Set("ddi-1.0", "dep_dst", "..");
    std::string text;
    ASSERT_EQ(store.Serialize(text), PYR_OK);
    DownloadDescriptor d;
    EXPECT_EQ(d.Open(area.Request(area.Source("f.ddi", text))), PYR_INVALID_DDI);
}

// The auxiliary file a download stored is known by its identity ("dep_id"): the service's own
// record reuses it while the name still holds it, and fetches it again into a file of its own
// when the file is gone or the name holds another file (which stays as it is). Any other source's
// "dep_complete" counts for nothing: the file is fetched anew, never taken from the name.
TEST(Descriptor, AStoredAuxiliaryFileIsReusedOnlyWhileItIsTheOneStored) {
    enum class Then { kUnchanged, kReplaced, kGone, kNoIdentitySaved, kForeignSource };
    struct {
        const char* name;
        Then then;
        const char* expectedName; // the auxiliary file the reopened download uses
        bool fetched;             // a new file was made for it
    } cases[] = {
        {"unchanged", Then::kUnchanged, "aux.torrent", false},
        {"another file under its name", Then::kReplaced, "aux(1).torrent", true},
        {"gone", Then::kGone, "aux.torrent", true},
        {"an older record without the identity", Then::kNoIdentitySaved, "aux.torrent", false},
        {"the record offered by another source", Then::kForeignSource, "aux(1).torrent", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Area area;
        const std::string torrentUrl = area.Source("t.torrent", Torrent("x", 10, 1));
        DescriptorStore store;
        ASSERT_EQ(store.Parse(kMinimal), PYR_OK);
        store.Set("ddi-1.0", "dep_src", torrentUrl);
        store.Set("ddi-1.0", "dep_dst", "aux.torrent");
        std::string text;
        ASSERT_EQ(store.Serialize(text), PYR_OK);
        DownloadDescriptor first;
        ASSERT_EQ(first.Open(area.Request(area.Source("first.ddi", text))), PYR_OK);
        const std::string aux = area.downloads + "/aux.torrent";
        ASSERT_EQ(U8(first.Resolved().depDst), aux);
        std::string storedId;
        ASSERT_TRUE(UrlFileIdentity(U16(aux), &storedId));
        EXPECT_EQ(first.Store().GetText("ddi-1.0", "dep_id"), storedId);
        EXPECT_EQ(first.Resolved().depId, storedId);

        DescriptorStore record = first.Store();
        const std::string user = "the user's own file";
        if (c.then == Then::kReplaced) {
            std::filesystem::remove(aux);
            WriteFile(aux, user);
        } else if (c.then == Then::kGone) {
            std::filesystem::remove(aux);
        } else if (c.then == Then::kNoIdentitySaved) {
            record.Set("ddi-1.0", "dep_id", "");
        }
        std::string before;
        UrlFileIdentity(U16(aux), &before);
        ASSERT_EQ(record.Serialize(text), PYR_OK);
        DescriptorOpenRequest request = area.Request(area.Source("record.ddi", text));
        request.absolutePaths = c.then != Then::kForeignSource;
        DownloadDescriptor reopened;
        ASSERT_EQ(reopened.Open(request), PYR_OK);
        EXPECT_EQ(U8(reopened.Resolved().depDst), area.downloads + "/" + c.expectedName);
        std::string now;
        ASSERT_TRUE(UrlFileIdentity(reopened.Resolved().depDst, &now));
        if (c.fetched) {
            EXPECT_EQ(reopened.Resolved().depId, now);
            EXPECT_EQ(ReadFile(U8(reopened.Resolved().depDst)), Torrent("x", 10, 1));
        } else {
            // Reused; one from an older record is not known well enough to be deleted with it.
            EXPECT_EQ(now, storedId);
            EXPECT_EQ(reopened.Resolved().depId, c.then == Then::kNoIdentitySaved ? "" : storedId);
        }
        if (c.then == Then::kReplaced) {
            std::string id;
            EXPECT_EQ(ReadFile(aux), user);
            EXPECT_TRUE(UrlFileIdentity(U16(aux), &id) && id == before);
        }
    }
}

TEST(Descriptor, PreloadData) {
    EXPECT_EQ(ChunkLayout{}.BitmapBytes(), 0u);
    struct {
        const char* text;
        uint32_t count;
        PYRResult expected;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"41 42 43", 3, PYR_OK, {0x41, 0x42, 0x43}},
        {" 41\n\t42  43 44", 2, PYR_OK, {0x41, 0x42}},
        {"0x41 FF 1ff 0", 4, PYR_OK, {0x41, 0xFF, 0xFF, 0x00}}, // low 8 bits of each
        {"41 42", 3, PYR_INVALID_DDI, {}},                      // too few
        {"41 zz 43", 3, PYR_INVALID_DDI, {}},
        {"41,42", 2, PYR_INVALID_DDI, {}},
        {"0x", 1, PYR_INVALID_DDI, {}},
        {"", 0, PYR_OK, {}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        EXPECT_EQ(ParsePreloadData(c.text, c.count, &out), c.expected) << c.text;
        if (c.expected == PYR_OK) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }

    // A preload larger than the total size is cut to it, written at the start of the payload and
    // counted as valid.
    Area area;
    const std::string url = area.Source("p.ddi", R"({"header": {"fileType": "DDI", "version": "1"},
        "ddi-1.0": {"out_filename": "p", "ddp_filename": "p.ddp", "ddr_filename": "p.ddr",
                    "totalSize": "4", "preloadSize": "10",
                    "preloadData": "41 42 43 44 45 46 47 48 49 4a"}})");
    DownloadDescriptor d;
    ASSERT_EQ(d.Open(area.Request(url)), PYR_OK);
    EXPECT_EQ(d.Resolved().preloadSize, 4u);
    EXPECT_EQ(d.Resolved().validBytes, 4u);
    EXPECT_TRUE(d.Resolved().complete);
    EXPECT_EQ(ReadFile(area.downloads + "/p.ddp"), "ABCD");
    uint64_t position = 1;
    ASSERT_EQ(kvpm::FileUrlTell(d.Payload().Handle(), &position), 0);
    EXPECT_EQ(position, 0u);

    // Malformed preload data fails the open.
    const std::string bad = area.Source("q.ddi", R"({"header": {"fileType": "DDI", "version": "1"},
        "ddi-1.0": {"out_filename": "q", "ddp_filename": "q.ddp", "ddr_filename": "q.ddr",
                    "totalSize": "40", "preloadSize": "3", "preloadData": "41 4x 43"}})");
    DownloadDescriptor q;
    EXPECT_EQ(q.Open(area.Request(bad)), PYR_INVALID_DDI);
}

TEST(Descriptor, LocalDescriptorFilesAndTheirLimit) {
    Area area;
    // Exactly the limit is read; one byte more is refused before parsing.
    std::string text = kMinimal;
    text.append(DescriptorStore::kMaxTextSize - text.size(), ' ');
    std::string bytes;
    EXPECT_EQ(FetchDescriptorSource(U16(area.Source("max.ddi", text)), nullptr, &bytes), PYR_OK);
    EXPECT_EQ(bytes, text);
    DownloadDescriptor d;
    EXPECT_EQ(d.Open(area.Request(area.Source("max.ddi", text))), PYR_OK);
    text += ' ';
    EXPECT_EQ(FetchDescriptorSource(U16(area.Source("over.ddi", text)), nullptr, &bytes),
              PYR_INVALID_DDI);
    EXPECT_EQ(d.Open(area.Request(area.Source("over.ddi", text))), PYR_INVALID_DDI);

    struct {
        std::string source;
        PYRResult expected;
    } cases[] = {
        {area.Source("empty.ddi", ""), PYR_INVALID_DDI},
        {area.Source("garbage.ddi", "\x01\x02garbage"), PYR_INVALID_DDI},
        {area.Source("trunc.ddi", std::string(kMinimal).substr(0, 60)), PYR_INVALID_DDI},
        {area.Source("deep.ddi", R"({"a": {"b": {"c": "d"}}})"), PYR_INVALID_DDI},
        {area.Source("number.ddi", R"({"header": {"fileType": "DDI", "version": 1}})"),
         PYR_INVALID_DDI},
        {area.Source("plain.txt", kMinimal), PYR_INVALID_DDI}, // not a ".ddi" name
        {FileUrl(area.sources + "/missing.ddi"), PYR_FAIL},
        {area.Source("ok.dDi", kMinimal), PYR_OK},
    };
    for (const auto& c : cases) {
        DownloadDescriptor x;
        EXPECT_EQ(x.Open(area.Request(c.source)), c.expected) << c.source;
    }
}

// Users hold torrent files: an address ending in ".torrent" is a source like a ".ddi" one, with a
// larger limit, since the hashes of a large file with small pieces outgrow a descriptor's.
TEST(Descriptor, TorrentFileSourcesAndTheirLimit) {
    Area area;
    // A torrent whose hashes (20 bytes a piece) fill `size` bytes in all.
    auto withHashes = [](size_t size) {
        const std::string head =
            "d4:infod6:lengthi1000000e4:name3:big12:piece lengthi16384e6:pieces";
        std::string out = head;
        const size_t fixed = head.size() + 1 + 2; // the length's ':' and the closing "ee"
        size_t n = size - fixed;
        n -= std::to_string(n).size();
        out += std::to_string(n) + ":" + std::string(n, 'h') + "ee";
        return out;
    };
    const std::string large = withHashes(320 * 1024 + 200);
    ASSERT_EQ(large.size(), 320u * 1024 + 200);
    const std::string huge = withHashes(static_cast<size_t>(ddi::kMaxTorrentSourceSize) + 1);
    struct {
        std::string name;
        const std::string* content;
        PYRResult expected;
    } cases[] = {
        {"large.torrent", &large, PYR_OK},        {"LARGE.Torrent", &large, PYR_OK},
        {"large.ddi", &large, PYR_INVALID_DDI}, // a ".ddi" source keeps the descriptor limit
        {"huge.torrent", &huge, PYR_INVALID_DDI}, {"large.torrents", &large, PYR_INVALID_DDI},
    };
    for (const auto& c : cases) {
        DownloadDescriptor d;
        EXPECT_EQ(d.Open(area.Request(area.Source(c.name, *c.content))), c.expected) << c.name;
        if (c.expected == PYR_OK) {
            EXPECT_EQ(d.Store().GetText("ddi-1.0", "totalSize"), "1000000");
            EXPECT_EQ(ReadFile(U8(d.Resolved().depDst)), large) << c.name;
        }
    }
}

// A source that stops sending, or keeps closing before the end, is waited for only until the
// job's stop flag is set; what arrived never passes as a descriptor.
TEST(Descriptor, StalledAndCutSourcesEndWithTheStopFlag) {
    ResourceOptions stall;
    stall.stopAfterBodyBytes = 10;
    stall.afterStop = FixtureAction::Hold;
    ResourceOptions cut;
    cut.stopAfterBodyBytes = 10;
    HttpFixtureServer server([&](const FixtureRequest& r) {
        return HttpFixtureServer::ServeResource(r, kMinimal,
                                                r.target == "/stall.ddi" ? stall : cut);
    });
    ASSERT_TRUE(server.Start());
    for (const char* path : {"/stall.ddi", "/cut.ddi"}) {
        KorvoOS::StopFlag stop{0};
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop = 1;
        });
        std::string bytes;
        EXPECT_EQ(FetchDescriptorSource(U16(server.Url(path)), &stop, &bytes), PYR_FAIL) << path;
        stopper.join();
    }
}

TEST(Descriptor, DescriptorServedOverHttp) {
    NginxFixture nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    WriteFile(nginx.Root() + "/job.ddi", R"({"header": {"fileType": "DDI", "version": "1.0"},
        "ddi-1.0": {"out_filename": "served.bin", "ddp_filename": "served.bin.ddp",
                    "ddr_filename": "served.bin.ddr", "totalSize": "5000", "chunkSize": "1000"},
        "ddi-plugin-list-1.0": {"p": "Pattern"}, "ddi-plugin-p": {"size": "5000"}})");
    std::string big(DescriptorStore::kMaxTextSize + 1, ' ');
    big.replace(0, std::string(kMinimal).size(), kMinimal);
    WriteFile(nginx.Root() + "/big.ddi", big);
    WriteFile(nginx.Root() + "/t.ddi", Torrent("from http", 70000, 16384));

    Area area;
    KorvoOS::StopFlag stop{0};
    DescriptorOpenRequest request = area.Request(nginx.Url("/job.ddi"));
    request.stop = &stop;
    DownloadDescriptor d;
    ASSERT_EQ(d.Open(request), PYR_OK);
    EXPECT_EQ(U8(d.Resolved().outFilename), area.downloads + "/served.bin");
    EXPECT_EQ(d.Resolved().layout.totalSize, 5000u);
    EXPECT_EQ(d.Store().GetText("ddi-plugin-p", "size"), "5000");
    EXPECT_EQ(U8(d.Resolved().source), nginx.Url("/job.ddi")); // no src_uri: the address stays

    std::string bytes;
    EXPECT_EQ(FetchDescriptorSource(U16(nginx.Url("/big.ddi")), &stop, &bytes), PYR_INVALID_DDI);
    // Too big for a descriptor, so an "http://" address is downloaded as a file of its own.
    DownloadDescriptor b;
    ASSERT_EQ(b.Open(area.Request(nginx.Url("/big.ddi"))), PYR_OK);
    EXPECT_EQ(U8(b.Resolved().outFilename), area.downloads + "/big.ddi");
    EXPECT_EQ(b.Store().GetText("ddi-plugin-list-1.0", "urifile1"), "UriFile");

    // A torrent served over HTTP: the torrent is fetched again into the download directory.
    DownloadDescriptor t;
    ASSERT_EQ(t.Open(area.Request(nginx.Url("/t.ddi"))), PYR_OK);
    EXPECT_EQ(U8(t.Resolved().outFilename), area.downloads + "/from http");
    EXPECT_EQ(ReadFile(area.downloads + "/from http.torrent"), Torrent("from http", 70000, 16384));

    EXPECT_EQ(FetchDescriptorSource(U16(nginx.Url("/missing.ddi")), &stop, &bytes), PYR_FAIL);
}

// A server that ignores ranges still delivers a descriptor: the whole file comes anyway.
TEST(Descriptor, DescriptorFromServerWithoutRanges) {
    NginxOptions options;
    options.ranges = false;
    NginxFixture nginx(options);
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    WriteFile(nginx.Root() + "/plain.ddi", kMinimal);
    KorvoOS::StopFlag stop{0};
    std::string bytes;
    ASSERT_EQ(FetchDescriptorSource(U16(nginx.Url("/plain.ddi")), &stop, &bytes), PYR_OK);
    EXPECT_EQ(bytes, kMinimal);
}

TEST(Descriptor, SaveWritesBitmapThenDescriptor) {
    Area area;
    DownloadDescriptor d;
    ASSERT_EQ(d.Open(area.Request("http://h/file.bin")), PYR_OK);
    UrlFile ddr;
    ASSERT_TRUE(ddr.Open(d.Resolved().ddrFilename,
                         kvpm::kFileUrlRead | kvpm::kFileUrlWrite | kvpm::kFileUrlCreate));
    DescriptorSaveState state;
    state.open = true;
    state.layout = {262144, 32768};
    state.validBytes = 65536;
    state.source = u"http://h/file.bin";
    state.outFilename = d.Resolved().outFilename;
    state.ddpFilename = d.Resolved().ddpFilename;
    state.ddrFilename = d.Resolved().ddrFilename;
    const uint8_t bitmap[2] = {0x03, 0x00};
    state.bitmap = bitmap;
    state.ddrFile = &ddr;
    const std::u16string path = U16(area.downloads + "/file.bin.ddi");
    ASSERT_EQ(SaveJobDescriptor(&d.Store(), state, path), PYR_OK);
    EXPECT_EQ(ReadFile(area.downloads + "/file.bin.ddr"), std::string("\x03\x00", 2));
    DescriptorStore saved;
    ASSERT_EQ(saved.Load(area.downloads + "/file.bin.ddi"), PYR_OK);
    EXPECT_EQ(saved.GetText("ddi-1.0", "totalSize"), "262144");
    EXPECT_EQ(saved.GetText("ddi-1.0", "validBytes"), "65536");
    EXPECT_EQ(saved.GetText("ddi-1.0", "bCanSeek"), "0");
    EXPECT_NE(saved.GetU64("ddi-1.0", "timestamp"), 0u);
    EXPECT_EQ(saved.GetText("ddi-plugin-list-1.0", "urifile1"), "UriFile");

    // Reopening the saved descriptor resumes into the same payload.
    DownloadDescriptor resumed;
    DescriptorOpenRequest own = area.Request(FileUrl(area.downloads + "/file.bin.ddi"));
    own.absolutePaths = true; // the service's restart from its own record
    ASSERT_EQ(resumed.Open(own), PYR_OK);
    EXPECT_EQ(resumed.Resolved().ddpFilename, d.Resolved().ddpFilename);
    EXPECT_EQ(resumed.Resolved().validBytes, 65536u);

    // Without its ".ddr" file an open job saves nothing; a job that is not open saves as is.
    state.ddrFile = nullptr;
    EXPECT_EQ(SaveJobDescriptor(&d.Store(), state, path), PYR_FAIL);
    state.open = false;
    DescriptorStore plain;
    plain.Set("a", "b", "c");
    ASSERT_EQ(SaveJobDescriptor(&plain, state, U16(area.root + "/plain/p.ddi")), PYR_OK);
    EXPECT_NE(ReadFile(area.root + "/plain/p.ddi").find("\"b\""), std::string::npos);
}
