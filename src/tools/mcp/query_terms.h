#pragma once
// Keyword matching of the MCP search and listing tools: terms split at Unicode white space, compared
// after full Unicode lower-casing ("İ" becomes "i̇", "ẞ" becomes "ß"), each a substring of the text.
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tools::mcp::query_terms {

// `text` lower-cased by the full Unicode mapping (locale-independent). Bytes that are not UTF-8 are
// read as U+FFFD first.
std::string lower(std::string_view text);

// The lower-cased terms of `query`: its runs of non-white-space text. None for a blank query.
std::vector<std::string> split(std::string_view query);

// True when every term occurs in `lowered` (already lower-cased); true for no terms.
bool all_occur(const std::vector<std::string>& terms, std::string_view lowered);

}  // namespace corvane::tools::mcp::query_terms
