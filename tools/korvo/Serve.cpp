// `korvo serve` and `korvo play`: the service's downloads as HTTP streams any player opens.
#include "Korvo.h"
#include "ServeHttp.h"
#include "ServeServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvo::cli {

namespace {

// Printed to stdout by CommandServe when any argument is a help flag; the text is fixed, so the
// default port it names has to be kept in step with kDefaultPort by hand.
const char kServeHelp[] =
    "usage: korvo serve [--listen ADDR:PORT] [--open URI]... [--token TOKEN]\n"
    "Serves the download service's downloads over HTTP while they download, so that any player\n"
    "can open them: http://ADDR:PORT/stream/ID/NAME, with byte ranges. A range not downloaded\n"
    "yet is fetched first and sent as it arrives.\n"
    "  --listen ADDR:PORT  IPv4 address and port to listen on (default 127.0.0.1:8719; port 0\n"
    "                      takes a free one); the address is printed at start\n"
    "  --open URI          start downloading URI and print its stream address (repeatable)\n"
    "  --token TOKEN       every request must carry TOKEN (?token=TOKEN, or the header\n"
    "                      'Authorization: Bearer TOKEN'); required, and generated when not\n"
    "                      given, when the address is not a loopback one\n"
    "Requests whose Host is not the listening address (or localhost) or whose Origin is another\n"
    "site's are refused. http://ADDR:PORT/ is a page of the downloads (with a token:\n"
    "/?token=TOKEN), which uses the JSON API under /api/ (GET /api/downloads lists them; calls "
    "that\n"
    "change something take POST). Runs until interrupted (SIGINT or SIGTERM); the service is\n"
    "started when none runs.\n";

// Printed by CommandPlay for a help flag; like kServeHelp, it names the default address as literal
// text.
const char kPlayHelp[] =
    "usage: korvo play [--listen ADDR:PORT] [--token TOKEN] URI\n"
    "Starts downloading URI, prints its stream address and opens it in a player: $KORVO_PLAYER\n"
    "when set, else the first of mpv, vlc and ffplay found; with none, it only prints. It uses\n"
    "the `korvo serve` listening on ADDR:PORT (default 127.0.0.1:8719), and starts one in the\n"
    "background when none does; that one ends when the download service does.\n";

// Shared by both commands, so a plain `korvo play` probes, and if needed launches, the same port
// that a plain `korvo serve` listens on.
constexpr uint16_t kDefaultPort = 8719;

bool ParseListen(const std::string& text, serve::Listening& listening) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) {
        return false;
    }
    std::string address = text.substr(0, colon);
    if (address == "localhost") {
        address = "127.0.0.1";
    }
    in_addr parsed{};
    uint64_t port = 0;
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1 ||
        !ParseSize(text.substr(colon + 1), port) || port > 65535 ||
        text.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
        return false;
    }
    listening.address = address;
    listening.port = static_cast<uint16_t>(port);
    return true;
}

// Reads 16 bytes from getrandom, looping over partial reads and EINTR, and renders them as 32
// lowercase hex characters. Any other failure returns an empty string, which CommandServe treats
// as fatal.
std::string RandomToken() {
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (errno != EINTR) {
            return {};
        }
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (uint8_t b : bytes) {
        token.push_back(kHex[b >> 4]);
        token.push_back(kHex[b & 15]);
    }
    return token;
}

std::string StreamAddress(const serve::Listening& listening, const std::string& token,
                          const std::string& uri) {
    std::string address = "http://" + listening.address + ":" + std::to_string(listening.port) +
                          serve::StreamPath(uri);
    if (!token.empty()) {
        address += "?token=" + serve::PercentEncode(token);
    }
    return address;
}

// True when something accepts connections on the address.
bool Listens(const serve::Listening& listening) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listening.port);
    ::inet_pton(AF_INET, listening.address == "0.0.0.0" ? "127.0.0.1" : listening.address.c_str(),
                &address.sin_addr);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The player to start: $KORVO_PLAYER, else the first of mpv, vlc and ffplay on PATH; empty for
// none.
std::string FindPlayer() {
    // A non-empty KORVO_PLAYER is returned as it stands, without checking that it exists or can be
    // run.
    if (const char* chosen = std::getenv("KORVO_PLAYER"); chosen != nullptr && *chosen != 0) {
        return chosen;
    }
    const char* path = std::getenv("PATH");
    // With PATH unset, only /usr/bin and /bin are searched.
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    // Each player is looked for through the whole of PATH before the next is tried, so an mpv in a
    // late directory wins over a vlc in an early one.
    for (const char* player : {"mpv", "vlc", "ffplay"}) {
        size_t start = 0;
        // The `<=` bound lets a trailing colon yield one last empty entry. Empty entries stand for
        // the current directory, so "/a::/b" is searched as "/a", "." and "/b".
        while (start <= dirs.size()) {
            const size_t end = std::min(dirs.find(':', start), dirs.size());
            const std::string candidate =
                (end == start ? std::string(".") : dirs.substr(start, end - start)) + "/" + player;
            struct stat st {};
            // The candidate must be a regular file and executable, so a directory named mpv is
            // skipped.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
            start = end + 1;
        }
    }
    return {};
}

} // namespace

// Parses the options, makes a token when needed, starts the service and then the server, and opens
// each --open URI in order. After that it polls every 100 ms until an interrupt, or until the
// service ends when --with-service is given, and then stops the server. A failed --open makes the
// exit status kExitLibrary, but serving continues.
int CommandServe(const std::vector<std::string>& args) {
    serve::Listening listening{"127.0.0.1", kDefaultPort};
    std::vector<std::string> uris;
    std::string token;
    bool withService = false; // end once the download service has ended (`korvo play`'s own)
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (IsHelp(a)) {
            std::fputs(kServeHelp, stdout);
            return kExitOk;
        }
        // An option that needs a value but comes last falls through to the "unknown or incomplete"
        // error.
        if (a == "--listen" && i + 1 < args.size()) {
            if (!ParseListen(args[++i], listening)) {
                return BadUsage("serve", "not an IPv4 address and port: " + args[i]);
            }
        } else if (a == "--open" && i + 1 < args.size()) {
            uris.push_back(args[++i]);
        } else if (a == "--token" && i + 1 < args.size()) {
            token = args[++i];
            if (token.empty()) {
                return BadUsage("serve", "an empty token");
            }
        } else if (a == "--with-service") {
            withService = true;
        } else {
            return BadUsage("serve", "unknown or incomplete option " + a);
        }
    }
    // A token is generated only for a non-loopback address given without --token. A loopback
    // server started without a token runs with an empty one, which TokenMatches treats as matching
    // every request.
    const bool generated = token.empty() && !serve::IsLoopback(listening.address);
    if (generated) {
        // Anyone on the network could read the downloads otherwise.
        token = RandomToken();
        if (token.empty()) {
            return Fail("cannot make a token", PYR_FAIL);
        }
    }
    // Ignoring SIGPIPE makes a write to a player's closed connection fail with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    CatchInterrupts();
    PYRResult r = EnsureService();
    if (r != PYR_OK) {
        return Fail("cannot start the download service", r);
    }
    serve::StreamServer server(listening, token);
    std::string error;
    if (!server.Start(error)) {
        std::fprintf(stderr, "korvo serve: %s\n", error.c_str());
        return kExitLibrary;
    }
    // The port is read back after Start because --listen with port 0 takes a free one, and the
    // printed addresses must carry the real port.
    listening.port = server.Port();
    std::printf("listening on http://%s:%u/\n", listening.address.c_str(),
                static_cast<unsigned>(listening.port));
    if (generated) {
        std::printf("token %s\n", token.c_str());
    }
    std::fflush(stdout);
    // The downloads opened here stay open while the server runs (the service keeps them going),
    // unless they are paused or removed through its page.
    int status = kExitOk;
    for (const std::string& uri : uris) {
        // The address is printed at once: a player may start while the download opens, its
        // requests wait for it.
        server.Hold(uri);
        std::printf("%s\n", StreamAddress(listening, token, uri).c_str());
        std::fflush(stdout);
        PYRFileHandle file = nullptr;
        r = OpenAndWait(uri, {}, {}, &file);
        if (r != PYR_OK) {
            // Undoes the Hold for a URI whose download could not be opened.
            server.Forget(uri);
        }
        // An aborted open stops the opening of any remaining URIs; the failures before it have
        // already been reported.
        if (r == PYR_ABORTED) {
            break;
        }
        if (r != PYR_OK) {
            Fail("cannot open " + uri, r);
            status = kExitLibrary;
            continue;
        }
        // The open handle passes to the server through Keep and is not closed here.
        server.Keep(uri, file);
    }
    while (!Interrupted()) {
        // Any answer other than 1, an error included, ends a --with-service server.
        if (withService && PYRServiceIsRunning() != 1) {
            break;
        }
        SleepMs(100);
    }
    server.Stop();
    return status;
}

// Opens one URI through a `korvo serve` on the given address. If nothing accepts connections
// there, it launches a detached one tied to the service's lifetime and waits up to 10 seconds for
// it to listen. It then holds its own handle on the download while the player runs, and closes it
// afterwards.
int CommandPlay(const std::vector<std::string>& args) {
    serve::Listening listening{"127.0.0.1", kDefaultPort};
    std::string uri, token;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (IsHelp(a)) {
            std::fputs(kPlayHelp, stdout);
            return kExitOk;
        }
        if (a == "--listen" && i + 1 < args.size()) {
            // Port 0 is refused because play has to connect to a known port.
            if (!ParseListen(args[++i], listening) || listening.port == 0) {
                return BadUsage("play", "not an IPv4 address and port: " + args[i]);
            }
        } else if (a == "--token" && i + 1 < args.size()) {
            // Unlike serve, play accepts an empty token and passes none on.
            token = args[++i];
        } else if (!a.empty() && a[0] == '-') {
            return BadUsage("play", "unknown or incomplete option " + a);
        } else if (uri.empty()) {
            uri = a;
        } else {
            return BadUsage("play", "one URI only");
        }
    }
    if (uri.empty()) {
        return BadUsage("play", "missing URI");
    }
    // A serve on a non-loopback address always has a token, given or generated, so play cannot
    // reach it without one.
    if (!serve::IsLoopback(listening.address) && token.empty()) {
        return BadUsage("play", "a server on " + listening.address + " needs its --token");
    }
    CatchInterrupts();
    PYRResult r = EnsureService();
    if (r != PYR_OK) {
        return Fail("cannot start the download service", r);
    }
    // This only checks that something accepts connections on the address, not that it is a korvo
    // serve or that it uses the same token.
    if (!Listens(listening)) {
        const std::string address =
            listening.address + ":" + std::to_string(static_cast<unsigned>(listening.port));
        // The server is launched from the directory of the running executable. --with-service
        // makes it exit once the download service is no longer running.
        std::vector<std::string> argv{SelfDirectory() + "/korvo", "serve", "--listen", address,
                                      "--with-service"};
        if (!token.empty()) {
            argv.insert(argv.end(), {"--token", token});
        }
        if (!LaunchDetached(argv)) {
            return Fail("cannot start korvo serve", PYR_FAIL);
        }
        const int64_t deadline = NowMs() + 10000;
        while (!Listens(listening)) {
            if (NowMs() >= deadline || Interrupted()) {
                // On timeout the detached server is left as it is; nothing here stops it.
                return Fail("korvo serve did not start listening on " + address, PYR_FAIL);
            }
            SleepMs(20);
        }
        std::fprintf(stderr, "korvo play: started korvo serve on %s in the background\n",
                     address.c_str());
    }
    // This handle is separate from any the server holds, and it keeps the download open until the
    // player exits.
    PYRFileHandle file = nullptr;
    r = OpenAndWait(uri, {}, {}, &file);
    if (r == PYR_ABORTED) {
        return kExitInterrupted;
    }
    if (r != PYR_OK) {
        return Fail("cannot open " + uri, r);
    }
    const std::string address = StreamAddress(listening, token, uri);
    std::printf("%s\n", address.c_str());
    std::fflush(stdout);
    const std::string player = FindPlayer();
    int status = kExitOk;
    if (player.empty()) {
        std::fprintf(stderr, "korvo play: no player found (set KORVO_PLAYER, or install mpv, vlc "
                             "or ffplay)\n");
    } else {
        // The download stays open here while the player runs.
        const int played = RunAndWait({player, address});
        if (played != 0) {
            std::fprintf(stderr, "korvo play: %s ended with status %d\n", player.c_str(), played);
            // A negative result from RunAndWait maps to kExitLibrary. A player that exits with a
            // positive status is only reported, and the exit status stays kExitOk.
            status = played < 0 ? kExitLibrary : kExitOk;
        }
    }
    PYRFileClose(file);
    return status;
}

} // namespace korvo::cli
