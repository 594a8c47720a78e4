// Memory of the lists and records the library hands to callers (file lists, option lists). They
// are plain C records, so they are allocated with malloc and freed only by the library's own free
// functions; every allocation may fail and the callers turn that into PYR_OUT_OF_MEMORY.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace korvo::api {

// A zero-filled record of type T, or null when memory runs out.
template <typename T> T* AllocateRecord() {
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// A NUL-terminated copy of `text`, or null when memory runs out.
inline char16_t* CopyString(std::u16string_view text) {
    auto* copy = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
    if (copy != nullptr) {
        if (!text.empty()) {
            std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
        }
        copy[text.size()] = u'\0';
    }
    return copy;
}

} // namespace korvo::api
