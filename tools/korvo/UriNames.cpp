// The names a download goes by in `korvo`'s own views of it (stream addresses, the mounted tree):
// the file name a source address gives, percent-encoding both ways, and the numbered form a name
// takes when another file has it.
#include "UriNames.h"

#include <cctype>
#include <string_view>

namespace korvo::cli {

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string PercentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
            HexDigitValue(text[i + 2]) >= 0) {
            out.push_back(
                static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string PercentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        }
    }
    return out;
}

std::string NameOfUri(const std::string& uri) {
    std::string_view path = uri;
    const size_t scheme = path.find("://");
    if (scheme != std::string_view::npos) {
        path.remove_prefix(scheme + 3);
        const size_t slash = path.find('/');
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    const size_t end = path.find_first_of("?#");
    if (end != std::string_view::npos) {
        path = path.substr(0, end);
    }
    std::string name = PercentDecode(path.substr(path.rfind('/') + 1));
    // A decoded name may hold a slash of its own: only its last part names the file.
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
        return "download";
    }
    return name;
}

std::string NumberedName(const std::string& name, uint32_t n) {
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string extension =
        dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
    return stem + "(" + std::to_string(n) + ")" + extension;
}

} // namespace korvo::cli
