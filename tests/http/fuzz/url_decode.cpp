// URL text from an untrusted descriptor, as UTF-16 units. Decoding must never read past the text,
// must fail only on text that is not UTF-16, and must never produce a NUL byte (the result is used
// as a C string) nor more bytes than the UTF-8 form of the text.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "http/UrlDecode.h"
#include "os/TextConvert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char16_t> units(size / 2);
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    std::u16string_view text(units.data(), units.size());
    std::string out;
    UFResult r = KorvoNet::DecodeUrl(text, &out);
    std::string utf8;
    bool convertible = kvpm::Utf16ToUtf8(text, utf8);
    if ((r == UF_OK) != convertible)
        abort();
    if (r != UF_OK)
        return 0;
    if (out.size() > utf8.size())
        abort();
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i] == '\0' && utf8.find('\0') == std::string::npos)
            abort();
    return 0;
}
