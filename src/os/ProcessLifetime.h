// Objects that live until the process ends: allocated once and never freed, because threads still
// running while the process exits (or a child right after fork) may use them after the library's
// unload hook has run. The few bytes stay behind when the library is unloaded with dlclose; the
// leak checker is told they are deliberate.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KORVO_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVO_LEAK_CHECKER 1
#endif
#endif

#if defined(KORVO_LEAK_CHECKER)
#include <sanitizer/lsan_interface.h>
#endif

namespace KorvoOS {

template <class T> T* KeepForProcessLife(T* object) {
#if defined(KORVO_LEAK_CHECKER)
    __lsan_ignore_object(object);
#endif
    return object;
}

} // namespace KorvoOS
