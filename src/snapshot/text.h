#pragma once
// Byte-text helpers for what git prints and what the timeline stores.
#include <string>
#include <string_view>
#include <vector>

namespace corvane::snapshot::text {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);
// Removes Unicode white space at both ends (the input must be valid UTF-8).
std::string_view trim_unicode(std::string_view s);
// Splits at NUL bytes after a lossy decode and keeps the non-empty pieces in order.
std::vector<std::string> split_nul(std::string_view bytes);
// The same without decoding: the pieces keep their bytes, as a file name must when it goes back to git.
std::vector<std::string> split_nul_raw(std::string_view bytes);

}  // namespace corvane::snapshot::text
