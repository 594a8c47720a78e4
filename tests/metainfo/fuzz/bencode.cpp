// Torrent metainfo from an untrusted file: parsing must never crash, overrun or recurse without
// bound, must not consume more than it was given, and a tree that parsed must re-encode (keys
// sorted, integers as their magnitude) to bytes that parse back to the same tree.
#include "metainfo/MetaInfo.h"

#include <cstdlib>
#include <stddef.h>
#include <stdint.h>
#include <string>

namespace {

void Encode(const metainfo_element& e, std::string* out) {
    switch (e.type) {
    case kMetaString: {
        const std::string& v = static_cast<const metainfo_element_string&>(e).value;
        out->append(std::to_string(v.size())).append(1, ':').append(v);
        break;
    }
    case kMetaInteger:
        out->append(1, 'i')
            .append(std::to_string(static_cast<const metainfo_element_integer&>(e).value))
            .append(1, 'e');
        break;
    case kMetaList:
        *out += "l";
        for (const auto& item : static_cast<const metainfo_element_list&>(e).items) {
            Encode(*item, out);
        }
        *out += "e";
        break;
    case kMetaDictionary:
        *out += "d";
        for (const auto& [key, value] : static_cast<const metainfo_element_dictionary&>(e).items) {
            out->append(std::to_string(key.size())).append(1, ':').append(key);
            Encode(*value, out);
        }
        *out += "e";
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<metainfo_element> root;
    size_t consumed = 0;
    if (ParseBencodeElement(data, size, &root, &consumed) == PYR_OK) {
        if (root == nullptr || consumed == 0 || consumed > size) {
            abort();
        }
        std::string first, second;
        Encode(*root, &first);
        std::unique_ptr<metainfo_element> again;
        size_t againConsumed = 0;
        if (ParseBencodeElement(reinterpret_cast<const uint8_t*>(first.data()), first.size(),
                                &again, &againConsumed) != PYR_OK ||
            againConsumed != first.size()) {
            abort();
        }
        Encode(*again, &second);
        if (first != second) {
            abort();
        }
    }
    MetaInfo info;
    if (info.Parse(data, size) == PYR_OK &&
        (info.Name().empty() || info.PieceLength() == 0 || info.TotalLength() == 0)) {
        abort();
    }
    return 0;
}
