// The page of `korvo serve` and the JSON API it uses: the page rendered by headless Chromium
// (the downloads with their progress and chunk maps, a download opened through its address box,
// names shown as text, a token carried by the page), and the API's calls and refusals seen by a
// plain client.
#include "Chromium.h"
#include "ServeFixture.h"
#include "ServeHttp.h"
#include "fixtures/PacedSource.h"

#include <cstdlib>
#include <regex>
#include <thread>

namespace korvo::test::serve {
namespace {

using korvo::cli::serve::StreamId;

#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kSize = 2ull << 20;
#else
constexpr uint64_t kSize = 8ull << 20;
#endif

// A path whose name is markup, percent-encoded as a browser would send it.
const char kMarkupPath[] = "/%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E.mp4";

class ServePage : public ServeTest {
protected:
    // A POST of `body` (form-encoded) to `path`, with `headers` besides.
    HttpReply Post(const std::string& path, const std::string& body,
                   const std::string& headers = {}) {
        return Fetch(port_, Request("POST", path, port_,
                                    headers +
                                        "Content-Type: application/x-www-form-urlencoded\r\n"
                                        "Content-Length: " +
                                        std::to_string(body.size()) + "\r\n") +
                                body);
    }
    HttpReply Get(const std::string& path, const std::string& headers = {}) {
        return Fetch(port_, Request("GET", path, port_, headers));
    }
    std::string Page(const std::string& query = {}) {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + query;
    }
    // Chromium's rendering of `url` once its script has run for a while: the DOM printed and
    // the console messages.
    std::string DumpDom(const std::string& program, const std::string& url, std::string& console) {
        const std::string dir = MakeTempDir("dom");
        std::vector<std::string> argv{program};
        for (const std::string& o : ChromiumOptions(dir + "/profile")) {
            argv.push_back(o);
        }
        argv.insert(argv.end(), {"--virtual-time-budget=4000", "--dump-dom", url});
        ChildProcess chromium;
        EXPECT_TRUE(chromium.Start(program, std::vector<std::string>(argv.begin() + 1, argv.end()),
                                   dir + "/out", dir + "/err"));
        EXPECT_EQ(chromium.Wait(90s), 0) << ReadFile(dir + "/err");
        console = ConsoleLines(ReadFile(dir + "/err"));
        return ReadFile(dir + "/out");
    }
};

// The tests that look at the page in Chromium: they fail when it is missing, and are skipped when
// it cannot run here at all (an empty page cannot be rendered).
class ServePageInChromium : public ServePage {
protected:
    void SetUp() override {
        ServePage::SetUp();
        chromium_ = FindChromium();
        if (chromium_.empty()) {
            GTEST_FAIL() << "chromium is missing: tools/setup.sh installs it (Debian's chromium)";
        }
        const std::string dir = MakeTempDir("chromium-check");
        std::vector<std::string> argv{chromium_};
        for (const std::string& o : ChromiumOptions(dir + "/profile")) {
            argv.push_back(o);
        }
        argv.insert(argv.end(), {"--dump-dom", "about:blank"});
        std::string dom;
        if (RunProgram(argv, &dom, 90s) != 0 || dom.find("<body") == std::string::npos) {
            GTEST_SKIP() << "chromium cannot run in this environment";
        }
    }
    std::string chromium_;
};

// The page lists the downloads in progress with their progress and chunk maps, with no console
// error; a name that is markup shows as text; the address box opens a download when a user fills
// it in and clicks; a screenshot is kept.
TEST_F(ServePageInChromium, ListsTheDownloadsAndItsBoxOpensOne) {
    const std::string& chromium = chromium_;
    // Slow enough to be in progress while the page is looked at.
    PacedSource source(kSize, 8 << 10, 40);
    ASSERT_TRUE(source.Start());
    const std::string clip = source.Url("/clip.mp4");
    const std::string markup = source.Url(kMarkupPath);
    const std::string song = source.Url("/song.ogg");
    ASSERT_EQ(Serve({"--open", clip, "--open", markup}, 2).size(), 2u);
    for (const std::string& uri : {clip, markup}) {
        ASSERT_TRUE(WaitUntil([&] { return FieldOf(StreamId(uri), "valid") > 0; }, 60s)) << uri;
    }

    std::string console;
    const std::string dom = DumpDom(chromium, Page(), console);
    EXPECT_EQ(console, "");
    // One card per download, with its name, progress and a chunk map of 200 cells.
    EXPECT_NE(dom.find("data-id=\"" + StreamId(clip) + "\""), std::string::npos) << dom;
    EXPECT_NE(dom.find("<div class=\"name\">clip.mp4</div>"), std::string::npos) << dom;
    EXPECT_TRUE(std::regex_search(dom, std::regex("class=\"progress\"><span class=\"label\">held"
                                                  "</span><span class=\"value\">[0-9.]+ [KMG]?i?B "
                                                  "\\([0-9]+ %\\)")))
        << dom;
    std::smatch map;
    ASSERT_TRUE(std::regex_search(dom, map, std::regex("data-cells=\"([0-3]*)\""))) << dom;
    EXPECT_EQ(map[1].length(), 200);
    EXPECT_NE(map[1].str().find('2'), std::string::npos) << "nothing held yet: " << map[1];
    EXPECT_NE(dom.find("<span class=\"held\" style=\"width: "), std::string::npos);
    // The name that is markup is text in the page, never an element.
    EXPECT_NE(dom.find("<div class=\"name\">&lt;img src=x onerror=alert(1)&gt;.mp4</div>"),
              std::string::npos)
        << dom;
    EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;

    // A screenshot, kept where the test says.
    const char* tmp = std::getenv("TMPDIR");
    std::string kept =
        std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/korvo-page-XXXXXX";
    ASSERT_NE(::mkdtemp(kept.data()), nullptr);
    std::vector<std::string> argv{chromium};
    for (const std::string& o : ChromiumOptions(MakeTempDir("shot") + "/profile")) {
        argv.push_back(o);
    }
    argv.insert(argv.end(), {"--virtual-time-budget=4000", "--window-size=1280,800",
                             "--screenshot=" + kept + "/page.png", Page()});
    EXPECT_EQ(RunProgram(argv, nullptr, 90s), 0);
    EXPECT_GT(ReadFile(kept + "/page.png").size(), 1000u);
    std::printf("the page's screenshot: %s/page.png\n", kept.c_str());

    // The address box, filled in and clicked in the page as a user would.
    DrivenChromium driven;
    const std::string dir = MakeTempDir("driven");
    ASSERT_TRUE(driven.Start(chromium, dir, Page()));
    ASSERT_TRUE(driven.Attach(Page(), 60s)) << driven.Log();
    EXPECT_EQ(
        driven.WaitFor("String(document.querySelectorAll('article.download').length)", "2", 60s),
        "2");
    std::string error;
    EXPECT_EQ(driven.Evaluate("document.getElementById('open-uri').value = '" + song +
                                  "'; document.querySelector('#open button[type=submit]')"
                                  ".click(); 'clicked'",
                              &error),
              "clicked")
        << error;
    EXPECT_TRUE(WaitUntil([&] { return FieldOf(StreamId(song), "streams") >= 0; }, 60s));
    EXPECT_EQ(driven.WaitFor("document.querySelector('article[data-id=\"" + StreamId(song) +
                                 "\"]') ? document.getElementById('open-result').textContent "
                                 ": ''",
                             "opened song.ogg", 60s),
              "opened song.ogg");
    EXPECT_EQ(driven.Evaluate("document.getElementById('open-uri').value"), "");
    EXPECT_EQ(ConsoleLines(driven.Log()), "");
    driven.Stop();
}

// With a token the page is loaded with ?token=...: its files and its calls of the API carry it,
// and so do the stream addresses it plays.
TEST_F(ServePageInChromium, CarriesTheToken) {
    const std::string& chromium = chromium_;
    PacedSource source(kSize, 8 << 10, 40);
    ASSERT_TRUE(source.Start());
    const std::string clip = source.Url("/clip.mp4");
    ASSERT_EQ(Serve({"--token", "s3cret", "--open", clip}, 1).size(), 1u);
    const std::string id = StreamId(clip);
    ASSERT_TRUE(WaitUntil(
        [&] {
            const HttpReply one = Get("/api/downloads/" + id, "Authorization: Bearer s3cret\r\n");
            return one.status == 200;
        },
        60s));

    std::string console;
    const std::string dom = DumpDom(chromium, Page("?token=s3cret"), console);
    EXPECT_EQ(console, "");
    EXPECT_NE(dom.find("data-id=\"" + id + "\""), std::string::npos) << dom;
    // Without it, nothing of the page comes.
    const std::string refused = DumpDom(chromium, Page(), console);
    EXPECT_EQ(refused.find("data-id"), std::string::npos) << refused;

    DrivenChromium driven;
    const std::string dir = MakeTempDir("driven");
    ASSERT_TRUE(driven.Start(chromium, dir, Page("?token=s3cret")));
    ASSERT_TRUE(driven.Attach(Page(), 60s)) << driven.Log();
    ASSERT_EQ(driven.WaitFor("String(document.querySelectorAll('article.download "
                             "button.play').length)",
                             "1", 60s),
              "1");
    std::string error;
    const std::string src =
        driven.Evaluate("document.querySelector('article.download button.play').click(); "
                        "document.querySelector('#player video').getAttribute('src')",
                        &error);
    EXPECT_EQ(src, korvo::cli::serve::StreamPath(clip) + "?token=s3cret") << error;
    // That address, as the <video> asks for it.
    EXPECT_EQ(Get(src, "Range: bytes=0-99\r\n").status, 206);
    driven.Stop();
}

// Every call of the API, by a plain client: open, one download, pause, resume, remove, the
// cache and its clear, each visible in the list.
TEST_F(ServePage, ApiOpensPausesResumesRemovesAndClears) {
    PacedSource source(kSize, 8 << 10, 40);
    ASSERT_TRUE(source.Start());
    Serve({}, 0);
    const std::string a = source.Url("/a.mp4");
    const std::string b = source.Url("/b.webm");
    const std::string idA = StreamId(a);
    HttpReply reply = Post("/api/open", "uri=" + korvo::cli::serve::PercentEncode(a));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.Header("content-type"), "application/json");
    EXPECT_NE(reply.body.find("\"id\":\"" + idA + "\""), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("\"stream\":\"/stream/" + idA + "/a.mp4\""), std::string::npos);
    // Listed, then downloading.
    ASSERT_TRUE(WaitUntil([&] { return Get("/api/downloads/" + idA).status == 200; }, 60s));
    ASSERT_TRUE(WaitUntil(
        [&] {
            reply = Get("/api/downloads/" + idA);
            return reply.body.find("\"state\":\"downloading\"") != std::string::npos &&
                   FieldOf(idA, "valid") > 0;
        },
        60s))
        << reply.body;
    EXPECT_NE(reply.body.find("\"media\":\"video\""), std::string::npos) << reply.body;
    EXPECT_EQ(Get("/api/downloads/0123456789abcdef").status, 404);

    ASSERT_EQ(Post("/api/downloads/" + idA + "/pause", "").status, 200);
    ASSERT_TRUE(WaitUntil(
        [&] {
            reply = Get("/api/downloads/" + idA);
            return reply.body.find("\"paused\":true") != std::string::npos &&
                   reply.body.find("\"state\":\"paused\"") != std::string::npos;
        },
        30s))
        << reply.body;
    ASSERT_EQ(Post("/api/downloads/" + idA + "/resume", "").status, 200);
    ASSERT_TRUE(WaitUntil(
        [&] {
            reply = Get("/api/downloads/" + idA);
            return reply.body.find("\"paused\":false") != std::string::npos;
        },
        30s))
        << reply.body;

    // The cache of the download directory is in use.
    reply = Get("/api/cache");
    ASSERT_EQ(reply.status, 200);
    std::smatch used;
    ASSERT_TRUE(std::regex_search(
        reply.body, used,
        std::regex("\\{\"directories\":\\[\\{\"path\":\"/[^\"]+\",\"used\":([0-9]+),"
                   "\"limit\":[0-9]+\\}")))
        << reply.body;
    EXPECT_GT(std::stoull(used[1]), 0u) << reply.body;

    ASSERT_EQ(Post("/api/downloads/" + idA + "/remove", "").status, 200);
    EXPECT_TRUE(WaitUntil([&] { return Get("/api/downloads/" + idA).status == 404; }, 60s));
    EXPECT_EQ(Post("/api/downloads/" + idA + "/remove", "").status, 404);

    // Two opened, both gone with the clear.
    for (const std::string& uri : {a, b}) {
        ASSERT_EQ(Post("/api/open", "uri=" + korvo::cli::serve::PercentEncode(uri)).status, 200);
        ASSERT_TRUE(WaitUntil([&] { return FieldOf(StreamId(uri), "streams") >= 0; }, 60s));
    }
    ASSERT_EQ(Post("/api/cache/clear", "").status, 200);
    EXPECT_TRUE(WaitUntil([&] { return Get("/api/downloads").body == "{\"downloads\":[]}"; }, 60s))
        << Get("/api/downloads").body;
    EXPECT_EQ(Post("/api/open", "uri=").status, 400);
}

// The chunk map marks held cells, and the cells a stream of this server waits for.
TEST_F(ServePage, ChunkMapShowsWhatStreamsWaitFor) {
    PacedSource source(kSize, 16 << 10, 0);
    source.HoldAfter(256 << 10); // every answer stalls after its first bytes
    ASSERT_TRUE(source.Start());
    const std::string uri = source.Url("/held.mp4");
    const std::vector<std::string> lines = Serve({"--open", uri}, 1);
    ASSERT_EQ(lines.size(), 1u);
    const std::string id = StreamId(uri);
    std::string body; // the last answer, shown when a check fails
    const auto map = [&] {
        body = Get("/api/downloads/" + id).body;
        const size_t at = body.find("\"map\":\"");
        return at == std::string::npos ? std::string()
                                       : body.substr(at + 7, body.find('"', at + 7) - at - 7);
    };
    std::string seen;
    ASSERT_TRUE(WaitUntil(
        [&] {
            seen = map();
            return seen.size() == 200 && seen[0] == '2';
        },
        60s))
        << seen;
    // From now on no new answer sends a byte; the answers under way stop at their hold. Once the
    // map stays the same for a while, a cell missing far from every answer stays missing.
    source.HoldAll(true);
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string before = map();
            std::this_thread::sleep_for(500ms);
            seen = map();
            return seen.size() == 200 && seen == before;
        },
        60s))
        << seen;
    EXPECT_EQ(seen.find('3'), std::string::npos) << seen;
    // The last two missing cells: the connections claim runs from the start, so the end is the
    // farthest from what they had asked for.
    const size_t pair = seen.rfind("00");
    const size_t cell = pair == std::string::npos ? pair : pair + 1;
    ASSERT_NE(cell, std::string::npos) << seen;
    // A stream of bytes of that cell, which never come.
    const uint64_t at = kSize * cell / 200 + 10;
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    const std::string request =
        Request("GET", PathOf(lines[0]), port_,
                "Range: bytes=" + std::to_string(at) + "-" + std::to_string(at + 999) + "\r\n");
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string first; // the first answer after the request, shown when the check fails
    EXPECT_TRUE(WaitUntil(
        [&] {
            seen = map();
            first = first.empty() ? body : first;
            return seen.size() == 200 && seen[cell] == '3';
        },
        60s))
        << "first: " << first << "\nlast: " << body;
    EXPECT_EQ(seen.find('3'), cell) << seen;
    EXPECT_EQ(seen[0], '2') << seen;
    EXPECT_EQ(FieldOf(id, "waiting"), 1);
    ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return FieldOf(id, "waiting") == 0; }, 60s));
    EXPECT_EQ(map().find('3'), std::string::npos) << map();
    source.HoldAll(false);
}

TEST(ServeApiPaths, RoutesAndFormFields) {
    using korvo::cli::serve::ApiRoute;
    using korvo::cli::serve::FormValue;
    using korvo::cli::serve::RouteOfApiPath;
    const std::string hex = "0123456789abcdef";
    const struct {
        std::string path;
        ApiRoute route;
        std::string id;
    } routes[] = {
        {"/api/downloads", ApiRoute::List, ""},
        {"/api/downloads/" + hex, ApiRoute::One, hex},
        {"/api/downloads/" + hex + "/pause", ApiRoute::Pause, hex},
        {"/api/downloads/" + hex + "/resume", ApiRoute::Resume, hex},
        {"/api/downloads/" + hex + "/remove", ApiRoute::Remove, hex},
        {"/api/open", ApiRoute::Open, ""},
        {"/api/cache", ApiRoute::Cache, ""},
        {"/api/cache/clear", ApiRoute::Clear, ""},
        {"/api/downloads/", ApiRoute::None, ""},
        {"/api/downloads/" + hex + "0", ApiRoute::None, ""},
        {"/api/downloads/0123456789abcdeg", ApiRoute::None, ""},
        {"/api/downloads/" + hex + "/", ApiRoute::None, ""},
        {"/api/downloads/" + hex + "/pause/x", ApiRoute::None, ""},
        {"/api/downloads/../cache/clear", ApiRoute::None, ""},
        {"/api/open/", ApiRoute::None, ""},
        {"/api", ApiRoute::None, ""},
    };
    for (const auto& r : routes) {
        std::string id = "left over";
        EXPECT_EQ(RouteOfApiPath(r.path, id), r.route) << r.path;
        EXPECT_EQ(id, r.id) << r.path;
    }
    EXPECT_EQ(FormValue("uri=http%3A%2F%2Fa%2Fb+c.mp4", "uri"), "http://a/b c.mp4");
    EXPECT_EQ(FormValue("x=1&uri=a%26b%3Dc&uri=second", "uri"), "a&b=c");
    EXPECT_EQ(FormValue("urix=1&xuri=2", "uri"), "");
    EXPECT_EQ(FormValue("uri", "uri"), "");
    EXPECT_EQ(FormValue("u%72i=yes", "uri"), "yes");
    EXPECT_EQ(FormValue("", "uri"), "");
}

// What the API refuses: state changes by GET, reads by POST, a foreign page, a missing token, a
// body past its limit; the page's answers carry the headers that keep foreign code out of it.
TEST_F(ServePage, ApiRefusals) {
    PacedSource source(kSize, 8 << 10, 40);
    ASSERT_TRUE(source.Start());
    Serve({"--token", "s3cret"}, 0);
    const std::string bearer = "Authorization: Bearer s3cret\r\n";
    const std::string open = "uri=" + korvo::cli::serve::PercentEncode(source.Url("/a.mp4"));
    const std::string id = StreamId(source.Url("/a.mp4"));
    const std::string big(9000, 'x');
    // A chunked body of 9000 bytes: no length announced.
    const std::string chunked =
        Request("POST", "/api/open", port_, bearer + "Transfer-Encoding: chunked\r\n") +
        "2328\r\n" + big + "\r\n0\r\n\r\n";
    struct Case {
        std::string what;
        HttpReply reply;
        int status;
        std::string allow;
    } const cases[] = {
        {"open by GET", Get("/api/open", bearer), 405, "POST"},
        {"clear by GET", Get("/api/cache/clear", bearer), 405, "POST"},
        {"pause by GET", Get("/api/downloads/" + id + "/pause", bearer), 405, "POST"},
        {"remove by GET", Get("/api/downloads/" + id + "/remove", bearer), 405, "POST"},
        {"list by POST", Post("/api/downloads", "", bearer), 405, "GET, HEAD"},
        {"page by POST", Post("/", "", bearer), 405, "GET, HEAD"},
        {"foreign origin", Post("/api/open", open, bearer + "Origin: http://attacker.example\r\n"),
         403, ""},
        {"no token", Post("/api/open", open), 401, ""},
        {"wrong token", Post("/api/open", open, "Authorization: Bearer s3cre\r\n"), 401, ""},
        {"body too large", Post("/api/open", big, bearer), 413, ""},
        {"chunked body too large", Fetch(port_, chunked), 413, ""},
        {"page without token", Get("/page.js"), 401, ""},
        {"unknown call", Get("/api/nothing", bearer), 404, ""},
        {"a path of the machine", Get("/../../etc/passwd", bearer), 404, ""},
        {"a file beside the page", Get("/embed.cmake", bearer), 404, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.reply.status, c.status) << c.what << ": " << c.reply.body;
        EXPECT_EQ(c.reply.Header("allow"), c.allow) << c.what;
    }
    // None of them opened anything.
    const HttpReply list = Get("/api/downloads", bearer);
    EXPECT_EQ(list.body, "{\"downloads\":[]}");

    const struct {
        std::string path;
        std::string type;
    } files[] = {
        {"/?token=s3cret", "text/html; charset=utf-8"},
        {"/index.html?token=s3cret", "text/html; charset=utf-8"},
        {"/page.js?token=s3cret", "text/javascript; charset=utf-8"},
        {"/page.css?token=s3cret", "text/css; charset=utf-8"},
    };
    for (const auto& f : files) {
        const HttpReply page = Get(f.path);
        EXPECT_EQ(page.status, 200) << f.path;
        EXPECT_EQ(page.Header("content-type"), f.type) << f.path;
        EXPECT_EQ(page.Header("cache-control"), "no-cache") << f.path;
        EXPECT_EQ(page.Header("x-content-type-options"), "nosniff") << f.path;
        EXPECT_NE(page.Header("content-security-policy")
                      .find("default-src 'self'; "
                            "media-src 'self'"),
                  std::string::npos)
            << f.path;
    }
    // The page's own files are loaded with the token.
    const HttpReply page = Get("/?token=s3cret");
    EXPECT_NE(page.body.find("src=\"page.js?token=s3cret\""), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("%QUERY%"), std::string::npos);
}

} // namespace
} // namespace korvo::test::serve
