// A proxy's answer to CONNECT, from an untrusted proxy, fed as the transport receives it: the
// first byte chooses where the bytes are cut in two. The parser must never read outside what it
// is given, a prefix must never be complete where the whole is not, and a complete answer must
// name a head inside the bytes with a three-digit status.
#include "http/ProxyConfig.h"

#include <cstdlib>
#include <stddef.h>
#include <stdint.h>
#include <vector>

using namespace kvhttp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t split = data[0] % size;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;
    // Exactly sized copies, so any read past the end is caught.
    std::vector<char> whole(bytes, bytes + n);
    std::vector<char> prefix(bytes, bytes + (split < n ? split : n));
    int status = 0, partialStatus = 0;
    size_t head = 0, partialHead = 0;
    const UFResult r = ParseConnectAnswer(whole.data(), whole.size(), &status, &head);
    const UFResult p =
        ParseConnectAnswer(prefix.data(), prefix.size(), &partialStatus, &partialHead);
    if (r == UF_OK) {
        if (head == 0 || head > whole.size() || head > kMaxConnectAnswerBytes || status < 100 ||
            status > 999)
            abort();
        // A prefix that holds the whole head gives the same answer; a shorter one is not done.
        if (prefix.size() >= head && (p != UF_OK || partialHead != head || partialStatus != status))
            abort();
        if (prefix.size() < head && p == UF_OK)
            abort();
    } else if (r == UF_PENDING) {
        if (p == UF_OK || whole.size() >= kMaxConnectAnswerBytes)
            abort();
    } else if (r != UF_FAIL) {
        abort();
    }
    if (p == UF_FAIL && r != UF_FAIL)
        abort(); // a failure seen early never turns into success later
    return 0;
}
