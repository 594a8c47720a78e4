// `korvo` and the service's plug-in folder, as users run them: a service started by `korvo service
// start` in private directories (HOME and the XDG directories point into the test's own root), its
// sources served by a real nginx. A source whose kind no plug-in serves fails with a line that
// names the kind and the folder the service looked in; the plug-in folder beside the built library
// is the one a service started without --plugins uses.
#include "common/TestSupport.h"
#include "fixtures/BytePattern.h"
#include "fixtures/NginxFixture.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using korvo::test::MakeTempDir;
using korvo::test::NginxFixture;
using korvo::test::ReadFile;
using korvo::test::UsePrivateHome;
using korvo::test::WriteFile;
using namespace std::chrono_literals;

using Outcome = korvo::test::ProgramRun;

Outcome Korvo(const std::vector<std::string>& args) {
    return korvo::test::RunToEnd(KORVO_PROGRAM, args, 60s);
}

// Stops the service korvo started, however the test ends.
struct StopService {
    ~StopService() { Korvo({"service", "stop"}); }
};

// A single-file torrent of 100000 bytes in 16 KiB pieces (its hashes are never checked: no
// plug-in gets that far).
std::string SingleFileTorrent() {
    const std::string announce = "http://127.0.0.1:1/announce";
    return "d8:announce" + std::to_string(announce.size()) + ":" + announce +
           "4:infod6:lengthi100000e4:name9:movie.bin12:piece lengthi16384e6:pieces140:" +
           std::string(140, 'h') + "ee";
}

// A descriptor of a download of 100000 bytes fetched by one instance of the sample plug-in's kind.
const char* kPatternDescriptor = R"({"header": {"fileType": "DDI", "version": "1.0"},
    "ddi-1.0": {"out_filename": "gen.bin", "ddp_filename": "gen.bin.ddp",
                "ddr_filename": "gen.bin.ddr", "totalSize": "100000", "chunkSize": "16384"},
    "ddi-plugin-list-1.0": {"gen1": "Pattern"},
    "ddi-plugin-gen1": {"size": "100000"}})";

// A private HOME and XDG directories, and an nginx serving a torrent ("/movie.torrent") and a
// descriptor naming the sample plug-in's kind ("/gen.ddi").
class KorvoPlugins : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NginxFixture::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        UsePrivateHome();
        ASSERT_TRUE(nginx_.Start()) << nginx_.Error();
        WriteFile(nginx_.Root() + "/movie.torrent", SingleFileTorrent());
        WriteFile(nginx_.Root() + "/gen.ddi", kPatternDescriptor);
    }
    NginxFixture nginx_;
};

// A service whose plug-in folder serves no kind: `korvo get` and `korvo cat` of a torrent and of
// a descriptor naming a kind fail with exit status 1 and a line naming the kind of source and the
// folder, and nothing is left in the directory `get` was to write into.
TEST_F(KorvoPlugins, NoPluginForTheKindSaysWhichAndWhere) {
    const std::string plugins = MakeTempDir("plugins"); // empty
    ASSERT_EQ(Korvo({"service", "start", "--plugins", plugins}).status, 0);
    StopService stop;

    const struct {
        std::string uri;
        std::string cause;
    } cases[] = {
        {nginx_.Url("/movie.torrent"),
         "no plug-in for \"torrent\" sources (looked in " + plugins + ")"},
        {nginx_.Url("/gen.ddi"),
         "no plug-in for the kind of source its descriptor names (looked in " + plugins + ")"},
    };
    for (const auto& c : cases) {
        for (const std::string command : {"get", "cat"}) {
            const std::string mine = MakeTempDir("mine");
            const Outcome run =
                Korvo(command == "get" ? std::vector<std::string>{"get", c.uri, "--dir", mine}
                                       : std::vector<std::string>{"cat", c.uri});
            EXPECT_EQ(run.status, 1) << command << " " << c.uri << ": " << run.err;
            EXPECT_NE(run.err.find("korvo: " + c.uri + ": " + c.cause + "\n"), std::string::npos)
                << run.err;
            EXPECT_EQ(run.out, "") << command;
            EXPECT_TRUE(std::filesystem::is_empty(mine)) << c.uri; // not even the torrent's copy
        }
    }
}

// A service started without --plugins looks in the "korvo/plugins" folder beside the library,
// which the build fills as an installed tree has it: the sample plug-in's kind is served from
// there, byte for byte.
TEST_F(KorvoPlugins, ServiceWithoutPluginOptionUsesTheFolderBesideTheLibrary) {
    ASSERT_EQ(Korvo({"service", "start"}).status, 0);
    StopService stop;

    const std::string mine = MakeTempDir("mine");
    const Outcome get = Korvo({"get", nginx_.Url("/gen.ddi"), "--dir", mine});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, mine + "/gen.bin\n");
    const std::string bytes = ReadFile(mine + "/gen.bin");
    ASSERT_EQ(bytes.size(), 100000u);
    EXPECT_EQ(korvo::test::FirstPatternMismatch(reinterpret_cast<const uint8_t*>(bytes.data()), 0,
                                                bytes.size()),
              bytes.size());
}

} // namespace
