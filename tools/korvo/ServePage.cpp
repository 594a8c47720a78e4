// The page's files answered: from the program itself, never from a path of the machine.
#include "ServePage.h"

#include "ServeHttp.h"

#include <cstring>
#include <microhttpd.h>
#include <string_view>

namespace korvo::cli::serve {

// Answers the page's built-in files: FindPageFile matches a request path against the kPageFiles
// table, and AnswerPage queues the found entry as a 200 response. In HTML, each "%QUERY%" is
// replaced with the token query first. Every answer carries no-cache, a content policy, nosniff
// and no-referrer headers.
const PageFile* FindPageFile(const std::string& path) {
    const std::string_view wanted = path == "/" ? std::string_view("/index.html") : path;
    for (size_t i = 0; i < kPageFileCount; ++i) {
        if (wanted == kPageFiles[i].path) {
            return &kPageFiles[i];
        }
    }
    return nullptr;
}

int AnswerPage(MHD_Connection* connection, const PageFile& file, const std::string& token) {
    std::string text(reinterpret_cast<const char*>(file.data), file.size);
    // Comparing only the first 9 characters also matches types with parameters, such as
    // "text/html; charset=utf-8".
    if (std::strncmp(file.type, "text/html", 9) == 0) {
        const std::string query = token.empty() ? std::string() : "?token=" + PercentEncode(token);
        // The search resumes just past the inserted text, so it is never rescanned. With an empty
        // query, `at` stays put, and the marker there is already gone.
        for (size_t at = 0; (at = text.find("%QUERY%", at)) != std::string::npos;
             at += query.size()) {
            text.replace(at, 7, query);
        }
    }
    // The copy is needed because `text` is destroyed when this function returns.
    MHD_Response* response =
        MHD_create_response_from_buffer(text.size(), text.data(), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return 0;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, file.type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    // Nothing but the page's own files runs in it, and media only from this server.
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'self'; media-src 'self'; object-src 'none'; "
                            "base-uri 'none'; frame-ancestors 'none'; form-action 'self'");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued == MHD_YES;
}

} // namespace korvo::cli::serve
