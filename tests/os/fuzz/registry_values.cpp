// A ".values" file of the registry stand-in, as another process or a damaged disk may leave it.
// Parsing must never read past the bytes or crash; what parses must serialize to bytes that parse
// back to the same values.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "os/Registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<KorvoOS::RegistryValue> values;
    if (!KorvoOS::ParseRegistryValues(bytes, values))
        return 0;
    std::string again = KorvoOS::SerializeRegistryValues(values);
    std::vector<KorvoOS::RegistryValue> reread;
    if (!KorvoOS::ParseRegistryValues(again, reread) || reread.size() != values.size())
        abort();
    for (size_t i = 0; i < values.size(); ++i)
        if (reread[i].name != values[i].name || reread[i].type != values[i].type ||
            reread[i].data != values[i].data)
            abort();
    return 0;
}
