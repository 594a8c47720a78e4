// An "http://" URL from an untrusted source (a descriptor, a redirect). What parses must split
// into parts that lie inside the text, in order, with a host that holds no "/" or ":" and a user
// part that holds no "/" (so an "@" in a path never moves the connection elsewhere).
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "http/HttpUrl.h"

using namespace KorvoNet;

namespace {

void Inside(std::string_view part, std::string_view text) {
    if (part.data() && (part.data() < text.data() || part.data() + part.size() > text.data() + text.size()))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    HttpUrl url;
    if (ParseHttpUrl(std::string_view(text), &url) != UF_OK)
        return 0;
    std::string_view all(text);
    Inside(url.user, all);
    Inside(url.host, all);
    Inside(url.target, all);
    if (url.host.empty() || url.port == 0)
        abort();
    if (url.host.find_first_of("/:") != std::string_view::npos)
        abort();
    if (url.user.find('/') != std::string_view::npos)
        abort();
    if (!url.target.empty() && url.target.data() < url.host.data() + url.host.size())
        abort();
    // The NUL-terminated form agrees whenever the text holds no NUL.
    if (text.find('\0') == std::string::npos) {
        HttpUrl again;
        if (ParseHttpUrl(text.c_str(), &again) != UF_OK || again.host != url.host ||
            again.port != url.port || again.target != url.target || again.user != url.user)
            abort();
    }
    return 0;
}
