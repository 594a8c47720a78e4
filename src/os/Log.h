// The library's diagnostic lines: one line per event on standard error, where the service host
// (korvo-service) keeps its own start and exit lines.
#pragma once

#include <string_view>

namespace kvpm {

// Writes "korvo: " + `line` + "\n" to standard error in a single write, so lines of concurrent
// threads and processes do not interleave.
void LogLine(std::string_view line);

} // namespace kvpm
