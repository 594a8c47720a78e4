// Descriptor text from an untrusted file or peer: parsing must never crash or overrun, and whatever
// parses must serialize to a text that parses back to the same store.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/descriptors/DescriptorStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    DescriptorStore::NestingWithinLimit(text);
    DescriptorStore store;
    if (store.Parse(text) != PYR_OK) return 0;
    std::string out;
    if (store.Serialize(out) != PYR_OK) return 0;
    DescriptorStore again;
    if (again.Parse(out) != PYR_OK || again.All() != store.All()) abort();
    return 0;
}
