// Internal to the PYRCacheStore sources: file names and paths as the store tests and converts them.
#pragma once

#include "os/PathUtils.h"

#include <string>
#include <string_view>

namespace PYRCacheStoreNames {

inline std::string Native(std::u16string_view path) {
    std::string out;
    kvpm::ToNativePath(path, out);
    return out;
}

// `extension` in lower case, with its dot; the name's may be in any case.
inline bool HasExtension(std::string_view name, std::string_view extension) {
    if (name.size() <= extension.size()) {
        return false;
    }
    std::string ext(name.substr(name.size() - extension.size()));
    for (char& c : ext) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    return ext == extension;
}

inline bool HasDdiExtension(std::string_view name) {
    return HasExtension(name, ".ddi");
}

} // namespace PYRCacheStoreNames
