// File URLs from untrusted descriptors and cache settings, as UTF-16 units. The conversion must
// never read past the text; a path it gives is absolute and holds no NUL; and the file URL the
// library builds for that path converts back to it (runs of "/" aside) whenever the path holds no escape-like "%".
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "os/FileUrl.h"
#include "os/TextConvert.h"

namespace {

// Runs of "/" name the same directories as one "/" (an escaped "%2F" can make such runs).
std::u16string Collapsed(const std::u16string& path) {
    std::u16string out;
    for (char16_t c : path)
        if (c != u'/' || out.empty() || out.back() != u'/')
            out.push_back(c);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char16_t> units(size / 2);
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    std::u16string_view url(units.data(), units.size());
    std::u16string path;
    if (!kvpm::FileUrlToPath(url, path))
        return 0;
    if (path.empty() || path[0] != u'/' || path.find(u'\0') != std::u16string::npos)
        abort();
    std::string native;
    if (!kvpm::FileUrlToNativePath(url, native) || native.find('\0') != std::string::npos)
        abort();
    auto hex = [](char16_t c) { return c < 0x80 && kvpm::HexDigitValue(static_cast<char>(c)) >= 0; };
    bool escapeLike = false;
    for (size_t i = 0; i + 2 < path.size(); ++i)
        if (path[i] == u'%' && hex(path[i + 1]) && hex(path[i + 2]))
            escapeLike = true;
    if (!escapeLike) {
        std::u16string back;
        if (!kvpm::FileUrlToPath(kvpm::PathToFileUrl(path), back) || Collapsed(back) != Collapsed(path))
            abort();
    }
    return 0;
}
