// "nolo://" messages and URLs from an untrusted peer. The decoder must never read past what it is
// given; a message it accepts must encode back to the same bytes (the flags byte aside); a URL it
// accepts must name a usable endpoint.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "http/NoloMessage.h"
#include "http/NoloStream.h"

using namespace KorvoNet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> in(data, data + size);
    NoloMessage m;
    size_t consumed = 0;
    NoloDecodeResult r = NoloDecode(in.data(), in.size(), &m, &consumed);
    if (r == NOLO_COMPLETE) {
        if (consumed != m.totalLength || consumed > size || consumed < kNoloHeaderSize)
            abort();
        uint8_t again[kNoloMaxMessage];
        size_t n = 0;
        switch (m.type) {
        case NOLO_OPEN:
            n = NoloEncodeOpen(again, sizeof again, m.url);
            break;
        case NOLO_OPEN_ANSWER:
            n = NoloEncodeOpenAnswer(again, sizeof again, m.status, m.size);
            break;
        case NOLO_READ:
            n = NoloEncodeRead(again, sizeof again, m.offset, m.length);
            break;
        case NOLO_READ_ANSWER:
            n = NoloEncodeReadAnswer(again, sizeof again, m.status, m.length);
            break;
        case NOLO_CLOSE:
            n = NoloEncodeClose(again, sizeof again, m.errorMark, m.url);
            break;
        default:
            abort(); // an unknown type was accepted
        }
        if (n != consumed)
            abort();
        again[6] = in[6]; // the flags byte is the sender's own
        if (std::memcmp(again, in.data(), n) != 0)
            abort();
    } else if (r == NOLO_NEED_MORE) {
        if (consumed != 0 && (consumed <= size || consumed > kNoloMaxMessage))
            abort();
    }

    std::string_view url(reinterpret_cast<const char*>(data), size);
    Endpoint endpoint;
    if (ParseNoloUrl(url, &endpoint) == UF_OK) {
        if (endpoint.port == 0 || size > 512 || size < 14)
            abort();
    }
    return 0;
}
