// korvo-uricat: reads a URI ("file:", "http://", "nolo://") through the URI file layer and writes
// its bytes to standard output or a file.
//
//   korvo-uricat URI [--offset N] [--length N] [--user NAME --password PASS] [-o FILE]
//                    [--cache PREFIX [--fetch-all] [--connections N]]
//
// With --cache the source is kept in a persistent cache (PREFIX.ddat, PREFIX.dmsk, PREFIX.dnfo):
// bytes already there are read from disk, a later run continues where an interrupted one stopped.
// --fetch-all fetches the whole resource into the cache in the background while reading.
//
// Exit status: 0 when every byte asked for was written; 1 when the layer reported an error (its
// code is printed by name and number on standard error); 2 for a bad command line; 3 when the
// output could not be written.
#include "os/FileUrl.h"
#include "os/TextConvert.h"
#include "urifile/UriFileFactory.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr const char* kProgram = "korvo-uricat";
constexpr uint32_t kChunkBytes = 256 * 1024;
// Reads of a cached source are served from disk: larger reads mean fewer calls per byte.
constexpr uint32_t kCacheChunkBytes = 1024 * 1024;
// Parallel connections of a cached source unless --connections says otherwise.
constexpr uint64_t kCacheConnections = 4;

void Usage(FILE* to) {
    std::fprintf(
        to,
        "usage: %s URI [--offset N] [--length N] [--user NAME --password PASS] "
        "[-o FILE] [--cache PREFIX [--fetch-all]]\n"
        "  URI           file:///path, http://host[:port]/path, https://host[:port]/path or\n"
        "                nolo://a.b.c.d[:port]/... (https: verified against the system trust "
        "store;\n"
        "                SSL_CERT_FILE / SSL_CERT_DIR name another one)\n"
        "  --offset N    start N bytes into the resource (default 0)\n"
        "  --length N    write at most N bytes (default: to the end)\n"
        "  --user NAME   user name, given when the server asks for credentials (401)\n"
        "  --password P  password for --user\n"
        "  -o FILE       write to FILE instead of standard output\n"
        "  --cache P     keep the source in the cache files P.ddat, P.dmsk and P.dnfo\n"
        "  --fetch-all   with --cache: fetch the whole source into the cache\n"
        "  --connections N  with --cache: parallel HTTP connections (1 to 16, default 4)\n",
        kProgram);
}

int Fail(UFResult code, const std::string& what) {
    std::fprintf(stderr, "%s: %s: %s (%d)\n", kProgram, what.c_str(), UFResultName(code),
                 static_cast<int>(code));
    return 1;
}

int BadCommandLine(const std::string& what) {
    std::fprintf(stderr, "%s: %s: %s (%d)\n", kProgram, what.c_str(),
                 UFResultName(UF_INVALID_PARAM), static_cast<int>(UF_INVALID_PARAM));
    Usage(stderr);
    return 2;
}

// Strict decimal: digits only, no sign, no overflow.
bool ParseU64(const char* text, uint64_t* value) {
    if (!text || !*text)
        return false;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        unsigned digit = static_cast<unsigned>(*p - '0');
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

struct Credentials {
    bool given = false;
    std::string user;
    std::string password;
    bool asked = false; // the server asked (a 401 arrived)
};

int32_t AnswerCredentials(void* context, std::string* user, std::string* password) {
    auto* credentials = static_cast<Credentials*>(context);
    credentials->asked = true;
    if (!credentials->given)
        return 1;
    *user = credentials->user;
    *password = credentials->password;
    return 0;
}

struct Options {
    const char* uri = nullptr;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool hasLength = false;
    const char* output = nullptr;
    Credentials credentials;
    bool hasPassword = false;
    const char* cache = nullptr;
    bool fetchAll = false;
    uint64_t connections = 0;
};

// 0 when parsed, else the exit status (usage printed).
int ParseCommandLine(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // The value after an option, or null when the command line ends first.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return -1;
        } else if (arg == "--offset") {
            if (!ParseU64(value(), &o.offset))
                return BadCommandLine("--offset needs a decimal byte count");
        } else if (arg == "--length") {
            if (!ParseU64(value(), &o.length))
                return BadCommandLine("--length needs a decimal byte count");
            o.hasLength = true;
        } else if (arg == "--user") {
            const char* v = value();
            if (!v)
                return BadCommandLine("--user needs a name");
            o.credentials.user = v;
            o.credentials.given = true;
        } else if (arg == "--password") {
            const char* v = value();
            if (!v)
                return BadCommandLine("--password needs a value");
            o.credentials.password = v;
            o.hasPassword = true;
        } else if (arg == "-o") {
            o.output = value();
            if (!o.output)
                return BadCommandLine("-o needs a file name");
        } else if (arg == "--cache") {
            o.cache = value();
            if (!o.cache || !*o.cache)
                return BadCommandLine("--cache needs a file name prefix");
        } else if (arg == "--connections") {
            if (!ParseU64(value(), &o.connections) || o.connections == 0 || o.connections > 16)
                return BadCommandLine("--connections needs a number from 1 to 16");
        } else if (arg == "--fetch-all") {
            o.fetchAll = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return BadCommandLine("unknown option " + std::string(arg));
        } else if (!o.uri) {
            o.uri = argv[i];
        } else {
            return BadCommandLine("more than one URI");
        }
    }
    if (!o.uri)
        return BadCommandLine("no URI");
    if (o.hasPassword && !o.credentials.given)
        return BadCommandLine("--password without --user");
    if (o.fetchAll && !o.cache)
        return BadCommandLine("--fetch-all without --cache");
    if (o.connections && !o.cache)
        return BadCommandLine("--connections without --cache");
    return 0;
}

struct FileCloser {
    void operator()(IUriFile* f) const { ReleaseUriFile(f, false); }
};

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (int status = ParseCommandLine(argc, argv, o); status != 0)
        return status < 0 ? 0 : status;

    std::u16string uri;
    if (!kvpm::Utf8ToUtf16(o.uri, uri))
        return BadCommandLine("the URI is not valid UTF-8");

    UriFileParams params;
    params.uri = uri.c_str();
    // The cache files, as absolute "file:" URLs.
    std::u16string cacheUrls[3];
    if (o.cache) {
        std::string prefix = o.cache;
        if (prefix[0] != '/') {
            char cwd[4096];
            if (!getcwd(cwd, sizeof(cwd)))
                return BadCommandLine("cannot resolve the --cache prefix");
            prefix = std::string(cwd) + "/" + prefix;
        }
        static constexpr const char* kSuffixes[3] = {".ddat", ".dmsk", ".dnfo"};
        for (int i = 0; i < 3; ++i) {
            std::u16string path;
            if (!kvpm::Utf8ToUtf16(prefix + kSuffixes[i], path))
                return BadCommandLine("the --cache prefix is not valid UTF-8");
            cacheUrls[i] = kvpm::PathToFileUrl(path);
        }
        params.dataUrl = cacheUrls[0].c_str();
        params.maskUrl = cacheUrls[1].c_str();
        params.infoUrl = cacheUrls[2].c_str();
        params.connections =
            static_cast<uint8_t>(o.connections != 0 ? o.connections : kCacheConnections);
    }
    IUriFile* opened = nullptr;
    UFResult result = CreateUriFile(params, AnswerCredentials, &o.credentials, &opened);
    if (result != UF_OK) {
        if (o.credentials.asked && !o.credentials.given)
            return Fail(UF_HTTP_UNAUTHORIZED,
                        std::string(o.uri) +
                            ": the server asks for credentials (--user, --password)");
        const std::string why = UriFileOpenErrorText();
        return Fail(result, std::string("cannot open ") + o.uri + (why.empty() ? "" : ": " + why));
    }
    std::unique_ptr<IUriFile, FileCloser> file(opened);
    if (o.fetchAll)
        file->SetFetchMode(1, 1);

    // The size, when the source knows it, bounds the range and lets the whole range be requested
    // at once; without it the bytes are read until the end.
    uint64_t size = 0;
    const UFResult sized = file->GetInfo(UF_INFO_TOTAL_SIZE, &size);
    const bool sizeKnown = sized == UF_OK;
    // The cached kind opens without waiting for the server; its first answer shows here.
    if (o.cache && sized != UF_OK && sized != UF_PENDING && sized != UF_NOT_SUPPORTED)
        return Fail(sized, std::string("cannot open ") + o.uri);
    if (sizeKnown && o.offset > size)
        return Fail(UF_INVALID_PARAM, "--offset " + std::to_string(o.offset) +
                                          " lies beyond the end (size " + std::to_string(size) +
                                          ")");
    uint64_t remaining = UINT64_MAX;
    if (sizeKnown)
        remaining = size - o.offset;
    if (o.hasLength && o.length < remaining)
        remaining = o.length;

    if (o.offset != 0) {
        result = file->Seek(o.offset, SEEK_FROM_START);
        if (result != UF_OK)
            return Fail(result, "cannot seek to " + std::to_string(o.offset));
    }
    if (sizeKnown && remaining != 0)
        file->RequestRange(o.offset, remaining, 0); // a refusal leaves it to the reads

    FILE* out = stdout;
    if (o.output) {
        out = std::fopen(o.output, "wb");
        if (!out) {
            std::fprintf(stderr, "%s: cannot create %s: %s\n", kProgram, o.output,
                         std::strerror(errno));
            return 3;
        }
    }
    const uint32_t chunk = o.cache ? kCacheChunkBytes : kChunkBytes;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[chunk]);
    int status = 0;
    while (remaining != 0) {
        uint32_t n = remaining < chunk ? static_cast<uint32_t>(remaining) : chunk;
        result = file->Read(buffer.get(), &n, true);
        if (result == UF_END_OF_FILE)
            break;
        if (result != UF_OK) {
            status = Fail(result, std::string("read failed in ") + o.uri);
            break;
        }
        if (n == 0)
            break;
        if (std::fwrite(buffer.get(), 1, n, out) != n) {
            std::fprintf(stderr, "%s: write failed: %s\n", kProgram, std::strerror(errno));
            status = 3;
            break;
        }
        remaining -= n;
    }
    if (std::fflush(out) != 0 && status == 0) {
        std::fprintf(stderr, "%s: write failed: %s\n", kProgram, std::strerror(errno));
        status = 3;
    }
    if (out != stdout && std::fclose(out) != 0 && status == 0)
        status = 3;
    return status;
}
