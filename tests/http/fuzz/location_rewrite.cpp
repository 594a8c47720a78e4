// A "Location:" value from an untrusted server becomes the next request's URL. The rewriting must
// never write past its buffer (the first byte sets its size), and what it accepts must hold no
// byte that could end the request line: no control byte and no space.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "http/LocationRewrite.h"

using namespace kvhttp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    size_t capacity = 1 + (static_cast<size_t>(data[0]) * 37) % (kMaxUrlBytes + 64);
    std::vector<char> in(data + 1, data + size);
    std::vector<char> out(capacity); // exactly sized: a write past it is caught
    UFResult r = RewriteLocation(in.data(), in.size(), out.data(), out.size());
    if (r != UF_OK)
        return 0;
    size_t length = strnlen(out.data(), out.size());
    if (length == out.size())
        abort(); // no terminator
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c == 0x7f || c == ' ')
            abort();
    }
    if (length < in.size())
        abort(); // the rewriting only ever grows the text
    return 0;
}
