// Small helpers shared by the engine's tests.
#pragma once

#include "os/TextConvert.h"

#include <string>
#include <string_view>

namespace korvo::test {

inline std::u16string U16(std::string_view s) {
    std::u16string out;
    kvpm::Utf8ToUtf16(s, out);
    return out;
}

inline std::string U8(std::u16string_view s) {
    std::string out;
    kvpm::Utf16ToUtf8(s, out);
    return out;
}

} // namespace korvo::test
