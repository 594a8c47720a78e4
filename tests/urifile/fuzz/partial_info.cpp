// Fuzz target: the ".dnfo" info file reader. Any bytes are parsed without reading past them; a
// file that parses is rebuilt, and the rebuilt image parses to the same records.
#include "urifile/PartialFileFormat.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<kvstore::InfoRecord> records;
    if (kvstore::ParseInfo(data, size, &records) != kvstore::InfoParse::Ok)
        return 0;
    if (records.size() > kvstore::kInfoMaxRecords)
        std::abort();
    const std::vector<uint8_t> image = kvstore::BuildInfo(records);
    std::vector<kvstore::InfoRecord> again;
    if (kvstore::ParseInfo(image.data(), image.size(), &again) != kvstore::InfoParse::Ok ||
        again.size() != records.size())
        std::abort();
    for (size_t i = 0; i < records.size(); ++i)
        if (again[i].key != records[i].key || again[i].value != records[i].value)
            std::abort();
    return 0;
}
