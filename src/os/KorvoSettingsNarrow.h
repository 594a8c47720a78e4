// Internal to the KorvoSettings sources: narrow (UTF-8) names and paths are widened to the UTF-16
// form the wide operations take; one that is not valid UTF-8 fails the operation.
#pragma once

#include "os/TextConvert.h"

#include <string>

namespace kvds::settings_detail {

inline bool Widen(const std::string& in, std::u16string& out) {
    return kvpm::Utf8ToUtf16(in, out);
}

} // namespace kvds::settings_detail

// Forwards a narrow-name operation to its wide-name form (in a member taking `name`).
#define KORVO_NARROW_NAME(call)                                                                    \
    std::u16string wide;                                                                           \
    return settings_detail::Widen(name, wide) && (call);
