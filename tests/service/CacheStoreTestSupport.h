// Helpers of the cache store tests: names, descriptors and a private store on real directories.
#pragma once

#include "common/TestSupport.h"
#include "engine/descriptors/DescriptorStore.h"
#include "os/TextConvert.h"
#include "service/PYRCacheStore.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace cache_test {

using korvo::test::MakeTempDir;
using korvo::test::ReadFile;
using korvo::test::WriteFile;

// 2^30 bytes.
constexpr uint64_t GiB = 1ull << 30;

// Converts UTF-8 test paths to the UTF-16 strings the store's API takes.
inline std::u16string U(const std::string& s) {
    std::u16string out;
    kvpm::Utf8ToUtf16(s, out);
    return out;
}

// stat follows symlinks, so a link whose target is gone counts as absent.
inline bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The ddp and ddr file names are the output name with ".ddp" or ".ddr" appended, so eviction tests
// can predict every file an entry names.
inline DescriptorStore Descriptor(const std::string& uri, const std::string& out, uint64_t total,
                                  uint64_t timestamp) {
    DescriptorStore d;
    d.Set("header", "fileType", "ddi");
    d.Set("header", "version", "1.0");
    d.Set("ddi-1.0", "src_uri", uri);
    d.Set("ddi-1.0", "out_filename", out);
    d.Set("ddi-1.0", "ddp_filename", out + ".ddp");
    d.Set("ddi-1.0", "ddr_filename", out + ".ddr");
    d.SetU64("ddi-1.0", "totalSize", total);
    d.SetU64("ddi-1.0", "timestamp", timestamp);
    return d;
}

// Members are built in declaration order, so both directories exist before the store is
// constructed over them.
struct Dirs {
    std::string work = MakeTempDir("work");
    std::string downloads = MakeTempDir("dl");
    PYRCacheStore store{U(work), U(downloads)};
};

} // namespace cache_test
