// `korvo` as users run it: a real program, a real service host started through `korvo service`
// with temporary directories, and a real nginx serving the byte pattern.
#include "CatReads.h"
#include "Korvo.h"
#include "Sha256.h"
#include "common/TestSupport.h"
#include "fixtures/BytePattern.h"
#include "fixtures/HttpFixtureServer.h"
#include "fixtures/NginxFixture.h"
#include "fixtures/PacedSource.h"
#include "fixtures/TestCertificates.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <netinet/in.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using korvo::test::FixtureAction;
using korvo::test::FixtureReply;
using korvo::test::FixtureRequest;
using korvo::test::HttpFixtureServer;
using korvo::test::MakeTempDir;
using korvo::test::NginxFixture;
using korvo::test::PacedSource;
using korvo::test::ReadFile;

#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kFileSize = 4ull << 20;
#else
constexpr uint64_t kFileSize = 16ull << 20;
#endif

struct Outcome {
    int status = -1; // exit status, 128 + signal, or -1 when it had to be killed
    std::string out;
    std::string err;
};

// Runs `command` (through bash, so pipes may be used) with standard output and error in files.
Outcome Shell(const std::string& command, int timeoutSeconds = 60) {
    const std::string dir = MakeTempDir("run");
    const std::string outPath = dir + "/out", errPath = dir + "/err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execl("/bin/bash", "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    Outcome run;
    int status = 0;
    bool exited = false;
    for (int waited = 0; waited < timeoutSeconds * 100; ++waited) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        ::usleep(10000);
    }
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    } else {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    return run;
}

std::string Korvo(const std::string& args) {
    return std::string(KORVO_PROGRAM) + " " + args;
}

Outcome RunKorvo(const std::string& args, int timeoutSeconds = 60) {
    return Shell(Korvo(args), timeoutSeconds);
}

std::string Pattern(uint64_t offset, uint64_t length) {
    std::string bytes(length, '\0');
    korvo::test::FillPattern(reinterpret_cast<uint8_t*>(bytes.data()), offset, length);
    return bytes;
}

// nginx serving "f.bin" (the byte pattern) and a service host with temporary work and download
// directories, started and stopped through `korvo service`.
class KorvoTool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nginx_.Start()) << nginx_.Error();
        ASSERT_TRUE(nginx_.WritePatternFile("f.bin", kFileSize));
        url_ = nginx_.Url("/f.bin");
        downloads_ = MakeTempDir("downloads");
        const Outcome start =
            RunKorvo("service start --work " + MakeTempDir("work") + " --downloads " + downloads_);
        ASSERT_EQ(start.status, 0) << start.err;
    }
    void TearDown() override {
        const Outcome stop = RunKorvo("service stop");
        EXPECT_EQ(stop.status, 0) << stop.err;
    }

    NginxFixture nginx_;
    std::string url_;
    std::string downloads_;
};

// True once `korvo ls` shows the service holding no download (removal happens in its sweeps).
bool ServiceHoldsNothing() {
    for (int i = 0; i < 100; ++i) {
        if (RunKorvo("ls").out.find("0 downloads\n") != std::string::npos) {
            return true;
        }
        ::usleep(100000);
    }
    return false;
}

TEST_F(KorvoTool, GetDownloadsIntoTheCurrentDirectoryAndHandsTheFileOver) {
    // Like wget: into the current directory by default.
    const std::string cwd = MakeTempDir("cwd");
    const Outcome plain = Shell("cd " + cwd + " && " + Korvo("get " + url_));
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Handed over when it returns: nothing but the file stays beside it (a script's next `ls`).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cwd),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_EQ(plain.out, cwd + "/f.bin\n");
    EXPECT_TRUE(ReadFile(cwd + "/f.bin") == Pattern(0, kFileSize));
    // Not a terminal: plain progress lines, the last one at 100%.
    EXPECT_NE(plain.err.find("100.0%"), std::string::npos) << plain.err;
    EXPECT_EQ(plain.err.find('\r'), std::string::npos);
    // The service forgets the download.
    EXPECT_TRUE(ServiceHoldsNothing()) << RunKorvo("ls").out;

    // A name and a directory of the caller's choosing, for a second source, in a directory whose
    // cache limit the file exceeds: a handed-over file is never evicted.
    ASSERT_TRUE(nginx_.WritePatternFile("g.bin", kFileSize / 2 + 7));
    const std::string dir = MakeTempDir("chosen");
    ASSERT_EQ(RunKorvo("cache " + dir + " --max 1K").status, 0);
    const Outcome named =
        RunKorvo("get " + nginx_.Url("/g.bin") + " -o some/where/named.bin --dir " + dir);
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_FALSE(std::filesystem::exists(dir + "/named.bin.ddr"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/named.bin.ddp"));
    EXPECT_EQ(named.out, dir + "/named.bin\n");
    EXPECT_TRUE(ServiceHoldsNothing()) << RunKorvo("ls").out;
    EXPECT_TRUE(ReadFile(dir + "/named.bin") == Pattern(0, kFileSize / 2 + 7));
}

// `korvo get` of an address the service already holds (a `korvo cat` of it left it in the
// service's directory) writes a copy where it was asked: the service's file stays whole for its
// readers, and a file of the user's under the same name is never touched.
TEST_F(KorvoTool, GetOfAnAddressTheServiceHoldsWritesACopy) {
    ASSERT_EQ(Shell(Korvo("cat " + url_) + " >/dev/null").status, 0);
    const std::string held = downloads_ + "/f.bin";
    ASSERT_TRUE(ReadFile(held) == Pattern(0, kFileSize));
    const std::string cwd = MakeTempDir("cwd");
    const std::string chosen = MakeTempDir("chosen");
    korvo::test::WriteFile(cwd + "/f.bin", "the user's own f.bin");
    struct Case {
        std::string command; // run in cwd
        std::string placed;
        size_t entries; // in the directory of `placed` afterwards
    } const cases[] = {
        {"get " + url_, cwd + "/f(1).bin", 2},
        {"get " + url_, cwd + "/f(2).bin", 3},
        {"get " + url_ + " -o other.bin --dir " + chosen, chosen + "/other.bin", 1},
    };
    for (const Case& c : cases) {
        const Outcome got = Shell("cd " + cwd + " && " + Korvo(c.command));
        ASSERT_EQ(got.status, 0) << c.command << ": " << got.err;
        EXPECT_EQ(got.out, c.placed + "\n") << c.command;
        EXPECT_TRUE(ReadFile(c.placed) == Pattern(0, kFileSize)) << c.command;
        // Only the files: no temporary left behind.
        const std::string directory = c.placed.substr(0, c.placed.rfind('/'));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory),
                                std::filesystem::directory_iterator()),
                  static_cast<long>(c.entries))
            << c.command;
        EXPECT_EQ(ReadFile(cwd + "/f.bin"), "the user's own f.bin") << c.command;
        EXPECT_TRUE(ReadFile(held) == Pattern(0, kFileSize)) << c.command;
    }
    // The service still holds its download, and a reader still gets it from there.
    const Outcome ls = RunKorvo("ls");
    EXPECT_NE(ls.out.find("1 download\n"), std::string::npos) << ls.out;
    const Outcome again = RunKorvo("cat " + url_ + " --offset 1M --length 64K");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(again.out == Pattern(1 << 20, 64 << 10));
    // Asked for where the service has it, with no reader left: that file itself is handed over.
    const Outcome here = RunKorvo("get " + url_ + " --dir " + downloads_);
    ASSERT_EQ(here.status, 0) << here.err;
    EXPECT_EQ(here.out, held + "\n");
    EXPECT_FALSE(std::filesystem::exists(held + ".ddr"));
    EXPECT_TRUE(ServiceHoldsNothing()) << RunKorvo("ls").out;
    EXPECT_TRUE(ReadFile(held) == Pattern(0, kFileSize));
}

// A descriptor from a server names the user's files in the current directory for everything it
// can (the payload to resume, the bitmap, the finished output, the auxiliary file already stored):
// `korvo get` downloads into files of its own, hands its file over, and every file of the user's
// is as it was.
TEST_F(KorvoTool, GetOfAServersDescriptorLeavesTheUsersFilesAlone) {
    const std::string home = MakeTempDir("home");
    struct UserFile {
        std::string name, contents;
        ino_t inode = 0;
    } users[] = {{".bashrc", "export EDITOR=vi\n"},
                 {"thesis.odt", std::string(4096, 't')},
                 {"notes.txt", "buy milk\n"}};
    for (UserFile& u : users) {
        std::ofstream(home + "/" + u.name) << u.contents;
        struct stat st {};
        ASSERT_EQ(::stat((home + "/" + u.name).c_str(), &st), 0);
        u.inode = st.st_ino;
    }
    std::ofstream(nginx_.Root() + "/meta.torrent") << "d4:infod4:name1:xee";
    std::ofstream(nginx_.Root() + "/evil.ddi") << R"({
        "header": {"fileType": "DDI", "version": "1.0"},
        "ddi-1.0": {"out_filename": "thesis.odt", "ddp_filename": ".bashrc",
                    "ddr_filename": "notes.txt", "chunkSize": "16384", "validBytes": "4096",
                    "companions_owned": "1", "dep_src": ")" +
                                                      nginx_.Url("/meta.torrent") + R"(",
                    "dep_dst": "thesis.odt", "dep_complete": "1"},
        "ddi-plugin-list-1.0": {"urifile1": "UriFile"},
        "ddi-plugin-urifile1": {"uri": ")" + url_ + R"("}})";
    const Outcome get = Shell("cd " + home + " && " + Korvo("get " + nginx_.Url("/evil.ddi")));
    ASSERT_EQ(get.status, 0) << get.err;
    ASSERT_FALSE(get.out.empty());
    const std::string output = get.out.substr(0, get.out.size() - 1);
    EXPECT_EQ(output.rfind(home + "/", 0), 0u) << output;
    EXPECT_TRUE(ReadFile(output) == Pattern(0, kFileSize));
    EXPECT_TRUE(ServiceHoldsNothing()) << RunKorvo("ls").out;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(home)) {
        left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected{".bashrc", "notes.txt", "thesis.odt",
                                      std::filesystem::path(output).filename().string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    for (const UserFile& u : users) {
        struct stat st {};
        ASSERT_EQ(::stat((home + "/" + u.name).c_str(), &st), 0) << u.name;
        EXPECT_EQ(st.st_ino, u.inode) << u.name;
        EXPECT_EQ(ReadFile(home + "/" + u.name), u.contents) << u.name;
    }
}

TEST_F(KorvoTool, CatWritesTheBytesAskedFor) {
    const Outcome whole = Shell(Korvo("cat " + url_) + " | sha256sum");
    ASSERT_EQ(whole.status, 0) << whole.err;
    korvo::cli::Sha256 hash;
    const std::string source = Pattern(0, kFileSize);
    hash.Update(source.data(), source.size());
    EXPECT_EQ(whole.out.substr(0, 64), hash.FinishHex());

    struct Case {
        std::string options;
        uint64_t offset;
        uint64_t length;
    } cases[] = {
        {"--offset 1M --length 100K", 1ull << 20, 100ull << 10},
        {"--offset 3k --length 1G", 3ull << 10, kFileSize - (3ull << 10)}, // cut at the end
        {"--length 1", 0, 1},
        {"--offset " + std::to_string(kFileSize - 5), kFileSize - 5, 5},
        {"--offset " + std::to_string(kFileSize) + " --length 10", kFileSize, 0},
        {"--offset 1G", kFileSize, 0},
    };
    for (const Case& c : cases) {
        const Outcome part = RunKorvo("cat " + url_ + " " + c.options);
        EXPECT_EQ(part.status, 0) << c.options << ": " << part.err;
        EXPECT_TRUE(part.out == Pattern(c.offset, c.length))
            << c.options << ": got " << part.out.size() << " bytes";
    }
}

// Several processes read one fresh download at once, each in order from its own offset, while
// the service fetches it: each gets exactly the bytes it asked for.
TEST_F(KorvoTool, CatsInSeveralProcessesShareOneDownload) {
    const std::string dir = MakeTempDir("cats");
    const uint64_t offset = kFileSize / 3;
    const uint64_t length = kFileSize / 4;
    // Three whole reads and one of a part, each into a file of its own.
    const std::string part =
        " --offset " + std::to_string(offset) + " --length " + std::to_string(length);
    const std::string readers[] = {"", "", "", part};
    std::string command;
    for (size_t i = 0; i < std::size(readers); ++i) {
        command.append("(").append(Korvo("cat " + url_)).append(readers[i]);
        command.append(" | sha256sum >").append(dir).append("/").append(std::to_string(i));
        command.append(") & ");
    }
    command.append("wait");
    const Outcome run = Shell(command);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    auto digest = [](const std::string& bytes) {
        korvo::cli::Sha256 hash;
        hash.Update(bytes.data(), bytes.size());
        return hash.FinishHex();
    };
    const std::string whole = digest(Pattern(0, kFileSize));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ReadFile(dir + "/" + std::to_string(i)).substr(0, 64), whole) << i;
    }
    EXPECT_EQ(ReadFile(dir + "/3").substr(0, 64), digest(Pattern(offset, length)));
}

TEST_F(KorvoTool, CatIntoAReaderThatStopsEndsQuietly) {
    const Outcome run =
        Shell("set -o pipefail; " + Korvo("cat " + url_) + " | head -c 1000 | wc -c");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "1000\n");
    EXPECT_EQ(run.err, "");
}

TEST_F(KorvoTool, ListCacheAndClear) {
    // `korvo cat` leaves its download with the service (`korvo get` hands its file over).
    ASSERT_EQ(Shell(Korvo("cat " + url_) + " >/dev/null").status, 0);
    const Outcome ls = RunKorvo("ls");
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_NE(ls.out.find("100%"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find(url_), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("1 download\n"), std::string::npos) << ls.out;

    const Outcome set = RunKorvo("cache --max 3G");
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out.rfind(downloads_ + ": ", 0), 0u) << set.out;
    EXPECT_NE(set.out.find("of at most 3.00 GiB"), std::string::npos) << set.out;
    const Outcome get = RunKorvo("cache " + downloads_);
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_NE(get.out.find("of at most 3.00 GiB"), std::string::npos) << get.out;

    ASSERT_EQ(RunKorvo("clear").status, 0);
    // Removal happens in the service's next sweep.
    bool gone = false;
    for (int i = 0; i < 50 && !gone; ++i) {
        gone = RunKorvo("ls").out.find("0 downloads\n") != std::string::npos;
        if (!gone) {
            ::usleep(100000);
        }
    }
    EXPECT_TRUE(gone);
}

TEST_F(KorvoTool, ServiceStatusFollowsStartAndStop) {
    EXPECT_EQ(RunKorvo("service status").status, 0);
    EXPECT_EQ(RunKorvo("service start").status, 0); // already running: nothing to do
    const Outcome stop = RunKorvo("service stop");
    ASSERT_EQ(stop.status, 0) << stop.err;
    const Outcome status = RunKorvo("service status");
    EXPECT_EQ(status.status, 3);
    EXPECT_EQ(status.out, "the service is not running\n");
    // The fixture stops it again: that must be harmless.
}

TEST_F(KorvoTool, ErrorsNameTheCodeAndExitNonZero) {
    struct Case {
        std::string args;
        int status;
        std::string inError;
    } cases[] = {
        {"get " + nginx_.Url("/missing.bin"), 1, "PYR_"},
        {"cat " + nginx_.Url("/missing.bin"), 1, "has no such file (404 Not Found)"},
        // The service tries to connect until its limit, then the cause is named, not just the code.
        {"cat http://127.0.0.1:" + std::to_string(korvo::test::PortNobodyListensOn()) + "/f.bin", 1,
         "refused the connection"},
        {"get", 2, "missing URI"},
        {"get " + url_ + " " + url_, 2, "one URI only"},
        {"cat " + url_ + " --offset 12Q", 2, "not a size: 12Q"},
        {"cat " + url_ + " --length", 2, "incomplete option --length"},
        {"cache --max 99999999999999999999", 2, "not a size"},
        {"service", 2, "missing start, stop or status"},
        {"service restart", 2, "unknown action restart"},
        {"service start --bogus x", 2, "--bogus"},
        {"ls extra", 2, "unexpected argument extra"},
        {"frobnicate", 2, "unknown command 'frobnicate'"},
        {"", 2, "usage: korvo"},
        {"demo --size 0", 2, "not a size"},
    };
    for (const Case& c : cases) {
        const Outcome run = RunKorvo(c.args);
        EXPECT_EQ(run.status, c.status) << c.args << ": " << run.err;
        EXPECT_NE(run.err.find(c.inError), std::string::npos) << c.args << ": " << run.err;
        EXPECT_TRUE(c.status != 1 || run.out.empty()) << c.args;
    }
}

// A source that takes the connection and never answers: `korvo cat` waits for the open until
// the user interrupts it, then ends at once with the interrupt's status and leaves no download.
TEST_F(KorvoTool, InterruptEndsAnOpenThatWaitsForASilentSource) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 16), 0); // connections complete in the backlog, unanswered
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/silent.bin";
    const auto start = std::chrono::steady_clock::now();
    const Outcome run =
        Shell(Korvo("cat " + url) + " & pid=$!; sleep 1; kill -INT $pid; wait $pid", 30);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(listener);
    EXPECT_EQ(run.status, korvo::cli::kExitInterrupted) << run.err;
    EXPECT_TRUE(run.out.empty());
    EXPECT_LT(seconds, 10.0) << "the interrupt did not end the wait for the open";
    EXPECT_TRUE(ServiceHoldsNothing());
}

// A user retries a download that failed once the server has the file: the failed attempt, which
// the service may not have retired yet, never stands in the way, wherever the retry writes to.
TEST_F(KorvoTool, GetAgainAfterAFailedAttemptDownloadsTheFile) {
    const std::string url = nginx_.Url("/later.bin");
    const std::string here = MakeTempDir("here");
    const struct {
        std::string failedIn, retriedIn;
    } cases[] = {{here, here}, {MakeTempDir("first"), MakeTempDir("then")}};
    for (const auto& c : cases) {
        std::filesystem::remove(nginx_.Root() + "/later.bin");
        const Outcome missing = Shell("cd " + c.failedIn + " && " + Korvo("get " + url));
        ASSERT_EQ(missing.status, 1) << missing.err;
        ASSERT_TRUE(nginx_.WritePatternFile("later.bin", kFileSize / 3 + 5));
        const Outcome retry = Shell("cd " + c.retriedIn + " && " + Korvo("get " + url));
        ASSERT_EQ(retry.status, 0) << c.retriedIn << ": " << retry.err;
        EXPECT_EQ(retry.out, c.retriedIn + "/later.bin\n");
        EXPECT_TRUE(ReadFile(c.retriedIn + "/later.bin") == Pattern(0, kFileSize / 3 + 5));
        std::filesystem::remove(c.retriedIn + "/later.bin");
    }
}

// The source is replaced by another version of the same size while `korvo get` downloads it: the
// download starts over for the new version, which the command follows and hands over whole.
TEST_F(KorvoTool, GetFollowsASourceReplacedMidDownload) {
    const uint64_t size = 2 * kFileSize;
    const std::string a = korvo::test::PatternBytes(size, 3);
    const std::string b = korvo::test::PatternBytes(size, 4);
    korvo::test::VersionedServer server({a, "\"a\"", "", 20}); // slow: the change comes early
    ASSERT_TRUE(server.Start());
    const std::string dir = MakeTempDir("replaced");
    Outcome get;
    std::thread run([&] { get = RunKorvo("get " + server.Url("/r.bin") + " --dir " + dir, 110); });
    const bool begun = korvo::test::WaitUntil(
        [&] { return server.Server().BytesSent() >= (1u << 20); }, std::chrono::seconds(60));
    server.Set({b, "\"b\"", ""});
    run.join();
    ASSERT_TRUE(begun);
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, dir + "/r.bin\n");
    EXPECT_TRUE(ReadFile(dir + "/r.bin") == b) << "not the new version whole";
    EXPECT_NE(get.err.find("changed during the download"), std::string::npos) << get.err;
}

// Starts `korvo <args>` in `dir` in the background, its standard output and error in files of
// `logs` ("out", "err").
bool StartKorvoIn(korvo::test::ChildProcess& child, const std::string& dir, const std::string& args,
                  const std::string& logs) {
    return child.Start("/usr/bin/bash", {"-c", "cd " + dir + " && exec " + Korvo(args) + " >" +
                                                   logs + "/out 2>" + logs + "/err"});
}

// The source goes away while `korvo get` watches the download: the download fails, and `korvo
// get` ends with the error (exit 1) instead of waiting for ever. The part it fetched stays with
// the service, and once the source is back the next `korvo get` fetches only the rest.
TEST_F(KorvoTool, GetAfterAnOutageFetchesOnlyTheRest) {
    const uint64_t size = 16ull << 20;
    PacedSource source(Pattern(0, size), 32 * 1024, 20);
    ASSERT_TRUE(source.Start());
    const std::string url = source.Url("/o.bin");
    const std::string cwd = MakeTempDir("cwd");
    const std::string logs = MakeTempDir("logs");
    korvo::test::ChildProcess get;
    ASSERT_TRUE(StartKorvoIn(get, cwd, "get " + url, logs));
    ASSERT_TRUE(korvo::test::WaitUntil([&] { return source.BytesSent() >= size * 2 / 5; },
                                       std::chrono::seconds(60)));
    source.SetOutage(true);
    // The service gives the source up after its retries (about half a minute); then `korvo get`
    // ends at once.
    EXPECT_EQ(get.Wait(std::chrono::seconds(100)), 1) << ReadFile(logs + "/err");
    const std::string err = ReadFile(logs + "/err");
    EXPECT_NE(err.find("korvo: download of " + url + " failed: PYR_"), std::string::npos) << err;
    EXPECT_EQ(ReadFile(logs + "/out"), "");
    const uint64_t first = source.BytesSent();
    EXPECT_TRUE(std::filesystem::exists(cwd + "/o.bin.ddp"));
    EXPECT_TRUE(std::filesystem::exists(cwd + "/o.bin.ddr"));

    source.SetOutage(false);
    const Outcome again = Shell("cd " + cwd + " && " + Korvo("get " + url));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, cwd + "/o.bin\n");
    EXPECT_TRUE(ReadFile(cwd + "/o.bin") == Pattern(0, size));
    const uint64_t rest = source.BytesSent() - first;
    std::printf("before the outage %llu bytes, after it %llu, of %llu\n",
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(rest),
                static_cast<unsigned long long>(size));
    EXPECT_LT(rest, size - first / 2) << "what was fetched before the outage was fetched again";
    EXPECT_TRUE(ServiceHoldsNothing()) << RunKorvo("ls").out;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cwd),
                            std::filesystem::directory_iterator()),
              1);
}

// `korvo get` interrupted where a file of the user's already has the download's name (the
// finished file would have gone to "name(1)"), then `korvo clear`: the download's files go, the
// user's file stays as it was.
TEST_F(KorvoTool, ClearLeavesTheUsersFileBesideAnUnfinishedDownload) {
    PacedSource source(Pattern(0, kFileSize), 16 * 1024, 50);
    ASSERT_TRUE(source.Start());
    const std::string cwd = MakeTempDir("cwd");
    const std::string logs = MakeTempDir("logs");
    korvo::test::WriteFile(cwd + "/m.bin", "the user's own");
    korvo::test::ChildProcess get;
    ASSERT_TRUE(StartKorvoIn(get, cwd, "get " + source.Url("/m.bin"), logs));
    ASSERT_TRUE(korvo::test::WaitUntil(
        [&] {
            return source.BytesSent() >= (256u << 10) &&
                   std::filesystem::exists(cwd + "/m.bin.ddp");
        },
        std::chrono::seconds(30)));
    get.Kill(SIGINT);
    EXPECT_EQ(get.Wait(std::chrono::seconds(30)), korvo::cli::kExitInterrupted)
        << ReadFile(logs + "/err");
    ASSERT_EQ(RunKorvo("clear").status, 0);
    EXPECT_TRUE(ServiceHoldsNothing()) << RunKorvo("ls").out;
    EXPECT_TRUE(korvo::test::WaitUntil(
        [&] {
            return !std::filesystem::exists(cwd + "/m.bin.ddp") &&
                   !std::filesystem::exists(cwd + "/m.bin.ddr");
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(ReadFile(cwd + "/m.bin"), "the user's own");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cwd),
                            std::filesystem::directory_iterator()),
              1);
}

// HTTPS from a server whose certificate comes from a private CA: verified against the service's
// trust store, which SSL_CERT_FILE in the service's environment points at. Without the CA both
// commands fail with a message that names the server and says its certificate did not verify.
TEST_F(KorvoTool, HttpsIsVerifiedAgainstTheServicesTrustStore) {
    korvo::test::TestCertificates certs;
    ASSERT_TRUE(certs.Make()) << certs.Error();
    korvo::test::NginxOptions options;
    options.tls.push_back({certs.Certificate("good"), certs.Key("good")});
    NginxFixture tls(options);
    ASSERT_TRUE(tls.Start()) << tls.Error();
    ASSERT_TRUE(tls.WritePatternFile("f.bin", kFileSize / 4 + 3));
    const std::string url = tls.TlsUrl(0, "/f.bin");
    const std::string host = "localhost:" + std::to_string(tls.TlsPort(0));
    const std::string serviceArgs =
        "service start --work " + MakeTempDir("work") + " --downloads " + downloads_;
    // The service reads its trust store from the environment it was started with.
    auto restartService = [&](const std::string& environment) {
        ASSERT_EQ(RunKorvo("service stop").status, 0);
        const Outcome start =
            Shell("env -u SSL_CERT_DIR -u SSL_CERT_FILE " + environment + " " + Korvo(serviceArgs));
        ASSERT_EQ(start.status, 0) << start.err;
    };

    restartService("");
    for (const std::string command : {"get", "cat"}) {
        const std::string cwd = MakeTempDir("cwd");
        const Outcome refused = Shell("cd " + cwd + " && " + Korvo(command + " " + url));
        EXPECT_EQ(refused.status, 1) << command << ": " << refused.err;
        EXPECT_TRUE(refused.out.empty()) << command;
        EXPECT_NE(refused.err.find("certificate of " + host + " did not verify"), std::string::npos)
            << command << ": " << refused.err;
        EXPECT_TRUE(std::filesystem::is_empty(cwd)) << command;
    }

    restartService("SSL_CERT_FILE=" + certs.CaFile());
    const std::string cwd = MakeTempDir("cwd");
    const Outcome got = Shell("cd " + cwd + " && " + Korvo("get " + url));
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, cwd + "/f.bin\n");
    EXPECT_TRUE(ReadFile(cwd + "/f.bin") == Pattern(0, kFileSize / 4 + 3));
}

TEST(KorvoToolHelp, EverySubcommandHasHelp) {
    for (const char* command :
         {"get", "cat", "ls", "cache", "clear", "service", "version", "demo"}) {
        const Outcome run = RunKorvo(std::string(command) + " --help");
        EXPECT_EQ(run.status, 0) << command;
        EXPECT_EQ(run.out.rfind(std::string("usage: korvo ") + command, 0), 0u)
            << command << ": " << run.out;
        EXPECT_EQ(run.err, "") << command;
    }
    const Outcome top = RunKorvo("--help");
    EXPECT_EQ(top.status, 0);
    for (const char* command :
         {"get", "cat", "ls", "cache", "clear", "service", "version", "demo"}) {
        EXPECT_NE(top.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
    }
    const Outcome version = RunKorvo("version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("KorvoDownloadManager 1.2.0.", 0), 0u) << version.out;
}

bool EmptyDirectory(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return false;
    }
    int entries = 0;
    while (const dirent* e = ::readdir(dir)) {
        entries += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    }
    ::closedir(dir);
    return entries == 0;
}

// The demo runs beside a service the user already runs, leaves it alone, and removes everything
// it made.
TEST_F(KorvoTool, DemoPassesAndLeavesNothingBehind) {
    const std::string tmp = MakeTempDir("demo-tmp");
    const Outcome run =
        Shell("TMPDIR=" + tmp + " " + Korvo("demo --size " + std::to_string(kFileSize)), 90);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("sha256 "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" matches the source\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("waited "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("bytes match the source"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("korvo demo: passed\n"), std::string::npos) << run.out;
    EXPECT_TRUE(EmptyDirectory(tmp)) << "the demo left files in " << tmp;
    EXPECT_EQ(RunKorvo("service status").status, 0) << "the running service was stopped";
    EXPECT_TRUE(EmptyDirectory(downloads_));
}

// Killing the demo's first process (a closed terminal, say) still stops nginx and the service and
// removes everything.
TEST_F(KorvoTool, DemoKilledHalfwayLeavesNothingBehind) {
    const std::string tmp = MakeTempDir("demo-tmp");
    const std::string outPath = MakeTempDir("demo-out") + "/out";
    const std::string size = std::to_string(kFileSize * 4);
    korvo::test::ChildProcess demo;
    ASSERT_TRUE(demo.Start(
        "/usr/bin/bash", {"-c", "export TMPDIR=" + tmp + "; exec " + Korvo("demo --size " + size)},
        outPath));
    ASSERT_TRUE(korvo::test::WaitUntil(
        [&] {
            std::ifstream in(outPath);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            return text.find("service runs") != std::string::npos;
        },
        std::chrono::seconds(60)));
    demo.Kill(SIGKILL);
    demo.Wait();
    EXPECT_TRUE(
        korvo::test::WaitUntil([&] { return EmptyDirectory(tmp); }, std::chrono::seconds(20)))
        << "the demo left files in " << tmp;
    EXPECT_EQ(RunKorvo("service status").status, 0) << "the running service was stopped";
}

TEST(KorvoSourceErrors, NameTheServerAndNeverItsCredentials) {
    struct Case {
        const char* uri;
        int32_t pluginError;
        const char* text; // empty: none
    } cases[] = {
        {"https://user:secret@Example.org/a?b", 264,
         "the certificate of Example.org:443 did not verify"},
        {"HTTPS://h:8443", 265, "the TLS handshake with h:8443 failed"},
        {"http://[::1]/x", 262, "[::1]:80 has no such file"},
        {"http://[::1]:81/x", 267, "the proxy for [::1]:81 asks for credentials (407)"},
        {"http://h:8080/x", 269, "h:8080 refused the connection"},
        {"http://h/x", 272, "h:80 reset the connection"},
        {"http://h/x", 1500, "h:80 answered HTTP 500"},
        {"http://h/x", 1600, ""},
        {"http://h/x", 1, ""},               // a number the table does not explain
        {"magnet:?xt=urn:btih:00", 264, ""}, // another plug-in's numbers are its own
        {"file:///tmp/x", 262, ""},
        // A ".torrent" file's address: the torrent plug-in's numbers, else the HTTP plug-in's
        // (such an address that held no torrent was fetched as a file).
        {"http://h/films/a.torrent", 301, "no peer of the torrent could be reached"},
        {"file:///tmp/A.TORRENT?x#y", 303, "the torrent plug-in cannot serve this torrent"},
        {"http://h/a.torrent", 262, "h:80 has no such file"},
        {"http://h/a.torrent/x", 301, ""},
        {"http://h/x", 301, ""},
        {"http://h/a.torrent", 305, ""},
    };
    for (const Case& c : cases) {
        const std::string text = korvo::cli::SourceErrorText(c.uri, c.pluginError);
        if (*c.text == '\0') {
            EXPECT_EQ(text, "") << c.uri;
        } else {
            EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.uri << ": " << text;
        }
        EXPECT_EQ(text.find("secret"), std::string::npos) << c.uri;
    }
}

TEST(KorvoSha256, KnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        korvo::cli::Sha256 whole;
        whole.Update(c.input.data(), c.input.size());
        EXPECT_EQ(whole.FinishHex(), c.digest) << c.input.size() << " bytes";
        // Fed in uneven pieces, the digest is the same.
        korvo::cli::Sha256 pieces;
        for (size_t at = 0, step = 1; at < c.input.size(); at += step, step = step * 3 % 97 + 1) {
            pieces.Update(c.input.data() + at, std::min(step, c.input.size() - at));
        }
        EXPECT_EQ(pieces.FinishHex(), c.digest) << c.input.size() << " bytes in pieces";
    }
}

// The read sizes of `korvo cat` from what the bitmap shows: never bytes beyond the file, the
// rest or the buffer, never 0 while bytes remain.
TEST(KorvoCatReads, SizeFollowsTheChunksThere) {
    // 10 chunks of 100 bytes and a last one of 50; chunks 0-3 and 5-6 and 10 are there.
    const uint8_t bits[2] = {0x6f, 0x04};
    PYRFileInfo info{1050, 100, 750, 0, 1, bits};
    struct Case {
        uint64_t position, remaining;
        uint32_t least, most, expected;
    } cases[] = {
        {0, 1050, 10, 1000, 400},                        // chunks 0-3 in a row
        {150, 1050, 10, 1000, 250},                      // from inside chunk 1
        {0, 1050, 10, 300, 300},                         // cut to the buffer
        {0, 120, 10, 1000, 120},                         // cut to the rest
        {400, 1050, 10, 1000, 10},                       // chunk 4 missing: the least
        {400, 5, 10, 1000, 5},                           // the least, cut to the rest
        {420, 1050, 0, 1000, 1},                         // never 0 while bytes remain
        {500, 1050, 10, 1000, 200},                      // chunks 5-6
        {1000, 50, 10, 1000, 50},                        // the short last chunk
        {1020, 30, 10, 1000, 30},   {0, 0, 10, 1000, 0}, // nothing left
    };
    for (const Case& c : cases) {
        EXPECT_EQ(korvo::cli::CatReadSize(info, c.position, c.remaining, c.least, c.most),
                  c.expected)
            << c.position << " " << c.remaining;
    }
    // Complete, or no bitmap: as much as the buffer and the rest allow.
    info.validBytes = info.totalSize;
    EXPECT_EQ(korvo::cli::CatReadSize(info, 400, 650, 10, 1000), 650u);
    info.validBytes = 0;
    info.chunkBitmap = nullptr;
    EXPECT_EQ(korvo::cli::CatReadSize(info, 400, 650, 10, 300), 300u);
}

} // namespace
