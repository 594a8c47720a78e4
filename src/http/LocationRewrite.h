// Rewriting of a "Location:" value before it becomes a connection's URL: characters that may not
// stand in a URL are replaced literally, row by row (space, double quote, two percent signs in a
// row, apostrophe, * < > [ ] ^ grave accent { | }). A single "%" is left alone, so escapes that
// are already present survive.
#pragma once

#include "http/UriFileResult.h"

#include <cstddef>

namespace kvhttp {

// The connection's URL buffer; a Location of this many bytes or more is refused.
constexpr size_t kMaxUrlBytes = 4096;

// Rewrites `location` (`length` bytes, not NUL-terminated) into `out` with a terminator.
// UF_OK; UF_INVALID_PARAM when the value is kMaxUrlBytes bytes or longer, holds a control byte
// (below 0x20, or 0x7f: CR and LF would inject header lines), or when the rewritten
// text plus its terminator does not fit `capacity` (nothing beyond `capacity` is ever written).
UFResult RewriteLocation(const char* location, size_t length, char* out, size_t capacity);

} // namespace kvhttp
