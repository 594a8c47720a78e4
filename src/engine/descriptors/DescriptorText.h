// Text conversions the descriptor code shares: UTF-16 names and addresses to and from the UTF-8
// the descriptor stores.
#pragma once

#include "os/TextConvert.h"

#include <string>
#include <string_view>

namespace ddi_text {

// `text` as UTF-8; *ok becomes false (and stays so) when it is not valid UTF-16.
inline std::string Utf8(std::u16string_view text, bool* ok) {
    std::string out;
    if (!kvpm::Utf16ToUtf8(text, out)) {
        *ok = false;
    }
    return out;
}

inline bool Wide(std::string_view text, std::u16string* out) {
    return kvpm::Utf8ToUtf16(text, *out);
}

} // namespace ddi_text
