// File helpers the partial-file store needs beyond the os layer: replacing a small file's whole
// content so that a crash leaves either the old or the new content, never a mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvstore {

// Writes `size` bytes to a unique temporary file beside `path`, flushes it to the device, renames
// it over `path` and flushes the directory. False on any failure (the temporary file is removed
// and `path` keeps its old content).
bool ReplaceFileContents(const std::string& path, const uint8_t* data, size_t size);

} // namespace kvstore
