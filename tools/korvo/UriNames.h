// The names a download goes by in `korvo`'s own views of it: the file name a source address
// gives, percent-encoding both ways, and the numbered form of a name another file has.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvo::cli {

// The value of a hexadecimal digit (either case), or -1.
int HexDigitValue(char c);
// `text` with every %XX (two hexadecimal digits) turned into its byte; anything else is kept.
std::string PercentDecode(std::string_view text);
// `text` with every byte but the unreserved ones (letters, digits, "-._~") as %XX.
std::string PercentEncode(const std::string& text);
// The file name a download of `uri` goes by: the last segment of its path, percent-decoded,
// without any directory part; "download" when the path has none.
std::string NameOfUri(const std::string& uri);
// The n-th form of the unique-name rule: "movie.avi", 2 -> "movie(2).avi"; "README", 1 ->
// "README(1)"; ".hidden", 1 -> ".hidden(1)".
std::string NumberedName(const std::string& name, uint32_t n);

} // namespace korvo::cli
