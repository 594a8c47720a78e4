// A chunked body from an untrusted server. Decoding it in one piece and cut in two (the first byte
// chooses where) must give the same bytes and the same verdict, never take input past the body's
// end, and never produce more data than the input held.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "http/ChunkedDecoder.h"

using namespace kvhttp;

namespace {

struct Result {
    ChunkedDecoder::Status status = ChunkedDecoder::Status::NeedMore;
    std::string out;
    size_t consumed = 0;
};

void Run(ChunkedDecoder& d, const std::vector<char>& in, size_t outBytes, Result* r) {
    size_t at = 0;
    for (;;) {
        std::vector<char> out(outBytes);
        size_t used = 0, made = 0;
        r->status = d.Decode(in.data() + at, in.size() - at, out.data(), out.size(), &used, &made);
        if (used > in.size() - at || made > out.size())
            abort();
        r->out.append(out.data(), made);
        at += used;
        r->consumed += used;
        if (r->status != ChunkedDecoder::Status::Data)
            return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    size_t outBytes = 1 + data[0] % 64;
    const char* bytes = reinterpret_cast<const char*>(data + 2);
    size_t n = size - 2;
    size_t split = n ? data[1] % (n + 1) : 0;

    Result one;
    {
        ChunkedDecoder d;
        Run(d, std::vector<char>(bytes, bytes + n), 1 << 16, &one);
    }
    Result two;
    {
        ChunkedDecoder d;
        Run(d, std::vector<char>(bytes, bytes + split), outBytes, &two);
        if (two.status != ChunkedDecoder::Status::Done &&
            two.status != ChunkedDecoder::Status::Error)
            Run(d, std::vector<char>(bytes + split, bytes + n), outBytes, &two);
    }
    if (one.status != two.status || one.out != two.out || one.consumed != two.consumed)
        abort();
    if (one.out.size() > one.consumed || one.consumed > n)
        abort();
    return 0;
}
