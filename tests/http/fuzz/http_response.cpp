// An HTTP response head from an untrusted server, fed as a connection receives it: the first byte
// chooses where the bytes are cut in two. The parser must never read outside what it is given,
// every prefix that ends before the head's end must be incomplete, and the whole must give one
// consistent answer whose values lie inside the head.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "http/HttpResponseParser.h"

using namespace kvhttp;

namespace {

void Inside(const HeaderValue& v, const char* begin, size_t headerLength) {
    if (!v.data)
        return;
    if (v.data < begin || v.data + v.length > begin + headerLength)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    size_t split = data[0] % size;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    size_t n = size - 1;
    // Exactly sized copies, so any read past the end is caught.
    std::vector<char> whole(bytes, bytes + n);
    std::vector<char> prefix(bytes, bytes + (split < n ? split : n));
    HttpResponse r;
    UFResult result = ParseHttpResponse(whole.data(), whole.size(), &r);
    HttpResponse p;
    UFResult partial = ParseHttpResponse(prefix.data(), prefix.size(), &p);
    if (r.headerLength == 0) {
        if (result != UF_PENDING || partial != UF_PENDING)
            abort(); // no end of the head: nothing can be known yet
        return 0;
    }
    if (r.headerLength > n)
        abort();
    if (prefix.size() < r.headerLength && partial != UF_PENDING)
        abort();
    if (prefix.size() >= r.headerLength && partial != result)
        abort();
    Inside(r.location, whole.data(), r.headerLength);
    Inside(r.lastModified, whole.data(), r.headerLength);
    Inside(r.server, whole.data(), r.headerLength);
    Inside(r.etag, whole.data(), r.headerLength);
    if (result == UF_OK && r.hasContentRange) {
        if (r.rangeLength == 0 || r.rangeStart > r.totalSize ||
            r.rangeLength > r.totalSize - r.rangeStart)
            abort();
    }
    return 0;
}
