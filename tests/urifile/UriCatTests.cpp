// korvo-uricat as a user runs it: a real process, its standard output, standard error and exit
// status, against local files, the scriptable fixture server and a real nginx.
#include "HttpFixtureServer.h"
#include "UriFileTestSupport.h"
#include "common/TestSupport.h"
#include "fixtures/BytePattern.h"
#include "fixtures/NginxFixture.h"
#include "fixtures/NoloFixtureServer.h"
#include "fixtures/TestCertificates.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace korvo::test;

namespace {

// Runs korvo-uricat as a separate process and checks its standard output, standard error and exit
// status against local files, a scriptable HTTP fixture, nginx (plain and TLS) and a nolo fixture.
// Each run goes through a shell that redirects standard error to a file and optionally prefixes
// env(1), so tests can vary the environment without touching their own. Expected bytes are checked
// either against the source string or, for generated pattern files, with FirstPatternMismatch at
// the absolute offset. Exit codes follow one split throughout: 1 for failures at run time, 2 for
// command-line errors and 3 for an output file that cannot be created.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Puts `s` in single quotes for /bin/sh, where nothing inside is special. Each embedded quote
// closes the string, adds an escaped quote and reopens it, so a'b becomes 'a'\''b'.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Runs korvo-uricat with `args`; standard output and standard error go to files of their own.
// `environment`: arguments of env(1) put before the program ("-u", "NAME", "NAME=value", ...).
ToolRun Uricat(const std::vector<std::string>& args, bool keepOut = true,
               const std::vector<std::string>& environment = {}) {
    // The counter gives each run its own temporary directory, so the out and err files of one run
    // are never read by the next.
    static int counter = 0;
    std::string dir = MakeTempDir("uricat" + std::to_string(++counter));
    std::string outPath = dir + "/out", errPath = dir + "/err";
    // "sh" becomes $0, so "$@" is exactly the optional env prefix, the program and its arguments.
    // exec replaces the shell, so the status Wait returns is the program's own and not the
    // shell's.
    std::vector<std::string> argv = {"-c", "exec \"$@\" 2>" + Quote(errPath), "sh"};
    // env's arguments come before the program, so "-u NAME" and "NAME=value" apply to korvo-uricat
    // alone.
    if (!environment.empty()) {
        argv.push_back("/usr/bin/env");
        argv.insert(argv.end(), environment.begin(), environment.end());
    }
    argv.push_back(URICAT_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child;
    ToolRun run;
    if (!child.Start("/bin/sh", argv, outPath)) {
        ADD_FAILURE() << "cannot start korvo-uricat";
        return run;
    }
    run.status = child.Wait(std::chrono::seconds(240));
    // keepOut=false skips reading the output file when a caller has no use for it.
    if (keepOut)
        run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    return run;
}

// On failure this returns a message instead of a digest, and a message can never equal a hex
// digest, so comparing two results then fails.
std::string Sha256Of(const std::string& path) {
    std::string dir = MakeTempDir("sha");
    ChildProcess child;
    if (!child.Start("/usr/bin/sha256sum", {path}, dir + "/sum"))
        return "cannot run sha256sum";
    if (child.Wait(std::chrono::seconds(120)) != 0)
        return "sha256sum failed";
    std::string line = ReadFile(dir + "/sum");
    // sha256sum prints "<hex>  <path>", so everything up to the first space is the digest.
    return line.substr(0, line.find(' '));
}

TEST(Uricat, LocalFileWholeAndInRanges) {
    const std::string content = TestBytes(1048576 + 7, 11);
    std::string path = MakeTempDir("src") + "/in.bin";
    WriteFile(path, content);
    const std::string url = Narrow(FileUrlOf(path));
    const uint64_t size = content.size();
    // offset and length give the slice of `content` to expect. For offset size-10 with --length
    // 100, only 10 bytes remain, so the tool must stop at the end of the file.
    struct Case {
        std::vector<std::string> args;
        uint64_t offset;
        uint64_t length;
    } cases[] = {
        {{}, 0, size},
        {{"--offset", "1000"}, 1000, size - 1000},
        {{"--length", "4097"}, 0, 4097},
        {{"--offset", std::to_string(size - 10), "--length", "100"}, size - 10, 10},
        {{"--offset", std::to_string(size)}, size, 0},
        {{"--offset", "5", "--length", "0"}, 5, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {url};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run = Uricat(args);
        SCOPED_TRACE(run.err);
        EXPECT_EQ(0, run.status);
        // The bodies are compared with == inside EXPECT_TRUE, so a failure prints only the offset
        // and length and not a megabyte of bytes.
        EXPECT_TRUE(run.out == content.substr(c.offset, c.length)) << c.offset << "+" << c.length;
    }
    // -o writes the file instead of standard output.
    std::string copy = MakeTempDir("copy") + "/copy.bin";
    ToolRun run = Uricat({url, "-o", copy, "--offset", "3"});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.out);
    EXPECT_TRUE(ReadFile(copy) == content.substr(3));
}

TEST(Uricat, ErrorsNameTheCodeAndFail) {
    std::string dir = MakeTempDir("errors");
    WriteFile(dir + "/small", "0123456789");
    const std::string small = Narrow(FileUrlOf(dir + "/small"));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{Narrow(FileUrlOf(dir + "/absent"))}, 1, "UF_FAIL (6)"},
        {{small, "--offset", "11"}, 1, "UF_INVALID_PARAM (8)"},
        {{"file"}, 1, "UF_INVALID_PARAM (8)"}, // too short to be a URI
        {{"FILE:" + small.substr(5)}, 1, "UF_FAIL (6)"},
        {{}, 2, "UF_INVALID_PARAM (8)"},
        {{small, "--offset", "-1"}, 2, "UF_INVALID_PARAM (8)"},
        {{small, "--length", "99999999999999999999999"}, 2, "UF_INVALID_PARAM (8)"},
        {{small, "--password", "x"}, 2, "UF_INVALID_PARAM (8)"},
        {{small, "--bogus"}, 2, "UF_INVALID_PARAM (8)"},
        {{small, small}, 2, "UF_INVALID_PARAM (8)"},
        {{small, "-o"}, 2, "UF_INVALID_PARAM (8)"},
        {{"http://127.0.0.1:1/\xff\xfe"}, 2, "UF_INVALID_PARAM (8)"}, // not UTF-8
        {{small, "-o", dir + "/no/such/dir/out"}, 3, "cannot create"},
    };
    // Every case, whatever its status, must leave standard output empty and name the expected code
    // or text on standard error.
    for (const Case& c : cases) {
        ToolRun run = Uricat(c.args);
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.back());
        EXPECT_EQ(c.status, run.status);
        EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
        EXPECT_EQ("", run.out);
    }
}

TEST(Uricat, HttpStatusesAndCredentials) {
    const std::string body = TestBytes(300000, 12);
    HttpFixtureServer server([&body](const FixtureRequest& r) {
        if (r.target == "/missing")
            return HttpFixtureServer::Status("HTTP/1.1 404 Not Found", {}, "gone");
        // Only the Authorization header the tool builds from the right credentials gets past; no
        // header and wrong credentials both get a 401 with a Basic challenge.
        if (r.target == "/private" && r.Header("Authorization") != "Basic YWxpY2U6czNjcmV0")
            return HttpFixtureServer::Status("HTTP/1.1 401 Unauthorized",
                                             "WWW-Authenticate: Basic realm=\"k\"\r\n");
        return HttpFixtureServer::ServeResource(r, body);
    });
    ASSERT_TRUE(server.Start());
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message; // on standard error; null: the body is expected
    } cases[] = {
        {{server.Url("/missing")}, 1, "UF_HTTP_NOT_FOUND (16)"},
        {{server.Url("/private")}, 1, "UF_HTTP_UNAUTHORIZED (14)"},
        {{server.Url("/private"), "--user", "alice", "--password", "wrong"},
         1,
         "UF_HTTP_UNAUTHORIZED (14)"},
        {{server.Url("/private"), "--user", "alice", "--password", "s3cret"}, 0, nullptr},
        {{server.Url("/public")}, 0, nullptr},
    };
    for (const Case& c : cases) {
        ToolRun run = Uricat(c.args);
        SCOPED_TRACE(c.args[0] + " " + run.err);
        EXPECT_EQ(c.status, run.status);
        // A non-null message means a failure with no body written; null means the exact body.
        if (c.message) {
            EXPECT_NE(std::string::npos, run.err.find(c.message));
            EXPECT_EQ("", run.out);
        } else {
            EXPECT_TRUE(run.out == body);
        }
    }
}

TEST(Uricat, NginxFileEqualsItsSource) {
    constexpr uint64_t kSize = 64 * 1048576;
    NginxFixture nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    ASSERT_TRUE(nginx.WritePatternFile("big.bin", kSize));
    const std::string url = nginx.Url("/big.bin");

    std::string copy = MakeTempDir("copy") + "/big.bin";
    ToolRun run = Uricat({url, "-o", copy});
    ASSERT_EQ(0, run.status) << run.err;
    struct stat st;
    ASSERT_EQ(0, ::stat(copy.c_str(), &st));
    EXPECT_EQ(kSize, uint64_t(st.st_size));
    // The whole 64 MiB copy is compared by digest against the file nginx serves, not by loading
    // both into memory.
    EXPECT_EQ(Sha256Of(nginx.Root() + "/big.bin"), Sha256Of(copy));

    // Ranges near the end, some running over it.
    struct Case {
        uint64_t offset;
        uint64_t length;
        uint64_t expected;
    } cases[] = {
        {kSize - 1000, 5000, 1000},
        {kSize - 65536 - 3, 65536, 65536},
        {kSize - 1, 1, 1},
        {kSize, 10, 0},
        {kSize - 3 * 1048576 - 5, 3 * 1048576, 3 * 1048576},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        ToolRun part = Uricat(
            {url, "--offset", std::to_string(c.offset), "--length", std::to_string(c.length)});
        EXPECT_EQ(0, part.status) << part.err;
        ASSERT_EQ(c.expected, part.out.size());
        // FirstPatternMismatch returns the count when every byte matches the pattern at its
        // absolute position, so equality means the slice is right byte for byte.
        EXPECT_EQ(c.expected,
                  FirstPatternMismatch(reinterpret_cast<const uint8_t*>(part.out.data()), c.offset,
                                       part.out.size()));
    }

    // A missing path on nginx must fail with no output and report the HTTP not-found code.
    ToolRun missing = Uricat({nginx.Url("/absent.bin")});
    EXPECT_NE(0, missing.status);
    EXPECT_NE(std::string::npos, missing.err.find("UF_HTTP_NOT_FOUND (16)")) << missing.err;
    EXPECT_EQ("", missing.out);
}

TEST(Uricat, NoloSource) {
    constexpr uint64_t kSize = 3 * 1048576 + 5;
    NoloFixtureServer server;
    ASSERT_TRUE(server.StartPattern(kSize));
    struct Case {
        std::vector<std::string> args;
        uint64_t offset;
        uint64_t length;
    } cases[] = {
        {{}, 0, kSize},
        {{"--offset", "1048570", "--length", "20000"}, 1048570, 20000},
        {{"--offset", std::to_string(kSize - 7)}, kSize - 7, 7},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {server.Url()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run = Uricat(args);
        SCOPED_TRACE(testing::Message() << c.offset << " " << run.err);
        EXPECT_EQ(0, run.status);
        ASSERT_EQ(c.length, run.out.size());
        EXPECT_EQ(c.length, FirstPatternMismatch(reinterpret_cast<const uint8_t*>(run.out.data()),
                                                 c.offset, run.out.size()));
    }
}

// A certificate directory as OpenSSL looks it up: the CA under "<subject hash>.0".
std::string HashedDirectory(const std::string& caFile) {
    // OpenSSL finds a CA in a directory by the name "<8 hex digits of its subject hash>.0", so the
    // CA is copied there under that name.
    const std::string dir = MakeTempDir("certdir");
    FILE* in = std::fopen(caFile.c_str(), "r");
    if (in == nullptr) {
        return {};
    }
    X509* ca = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    if (ca == nullptr) {
        return {};
    }
    char name[32];
    // Eight hex digits, ".0", the slash and the terminator fit in 32 bytes even when the hash uses
    // all 16 hex digits of a 64-bit value.
    std::snprintf(name, sizeof name, "/%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    std::error_code error;
    std::filesystem::copy_file(caFile, dir + name, error);
    // An empty string means any step failed, and the caller asserts that it is not empty.
    return error ? std::string() : dir;
}

} // namespace

TEST(Uricat, HttpsVerifiesAgainstTheTrustStoreItIsGiven) {
    TestCertificates certs;
    ASSERT_TRUE(certs.Make()) << certs.Error();
    NginxOptions options;
    options.tls.push_back({certs.Certificate("good"), certs.Key("good")});
    NginxFixture nginx(options);
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    const uint64_t size = 3 * 1024 * 1024 + 5;
    ASSERT_TRUE(nginx.WritePatternFile("s.bin", size));
    const std::string url = nginx.TlsUrl(0, "/s.bin");

    // With the private CA as the trust store: the exact bytes.
    ToolRun ok = Uricat({url}, true, {"-u", "SSL_CERT_DIR", "SSL_CERT_FILE=" + certs.CaFile()});
    ASSERT_EQ(ok.status, 0) << ok.err;
    ASSERT_EQ(ok.out.size(), size);
    EXPECT_EQ(FirstPatternMismatch(reinterpret_cast<const uint8_t*>(ok.out.data()), 0, size), size);

    // The CA in a certificate directory: found there by its hash, with the system's bundle as
    // the file or with no file at all.
    const std::string dir = HashedDirectory(certs.CaFile());
    ASSERT_FALSE(dir.empty());
    for (const std::vector<std::string>& file :
         {std::vector<std::string>{"-u", "SSL_CERT_FILE"},
          std::vector<std::string>{"SSL_CERT_FILE=" + dir + "/none.pem"}}) {
        // none.pem is never created, so in both variants only the hashed directory can supply the
        // CA.
        std::vector<std::string> environment = file;
        environment.push_back("SSL_CERT_DIR=" + dir);
        ToolRun viaDirectory = Uricat({url, "--length", "1000"}, true, environment);
        EXPECT_EQ(viaDirectory.status, 0) << file.back() << ": " << viaDirectory.err;
        EXPECT_EQ(viaDirectory.out.size(), 1000u) << file.back();
    }

    // With the system's store, which does not know that CA: no bytes, and a message that names
    // the host and the reason.
    ToolRun refused = Uricat({url}, true, {"-u", "SSL_CERT_FILE", "-u", "SSL_CERT_DIR"});
    // With both variables unset, the tool falls back to the system's default store, which cannot
    // verify the test CA.
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.out.empty());
    EXPECT_NE(refused.err.find("UF_TLS_VERIFY_FAILED"), std::string::npos) << refused.err;
    // The message must name the host and the TLS port that nginx actually bound, not just the
    // result code.
    EXPECT_NE(refused.err.find("certificate verification failed for localhost:" +
                               std::to_string(nginx.TlsPort(0))),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("local issuer"), std::string::npos) << refused.err;
}
