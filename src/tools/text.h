#pragma once
// Text helpers several tools share: the clipped first line of one-line summaries, the numbered line of
// Read and Edit, and the list lines of cited sources. Characters are Unicode scalar values: every count
// and every cut is in characters, never bytes, and a cut never splits one. Pure functions.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::events {
struct UrlCitation;
}

namespace corvane::tools::text {

// The number of characters of `text` (an ill-formed byte sequence counts as one).
std::size_t char_count(std::string_view text);

// The first line (up to a line feed, a carriage return before it dropped), trimmed of white space at both
// ends; when it has more than `budget` characters, its first `budget` characters and "…".
std::string first_line_clipped(std::string_view text, std::size_t budget);

// The line number right-aligned in six columns (wider numbers written whole), a tab, and the line, cut
// to its first `budget` characters followed by `suffix` when it is longer.
std::string numbered_line(std::uint64_t line_number, std::string_view line, std::size_t budget,
                          std::string_view suffix);

// One line per citation, in order: "- title — url", or "- url" when the title is empty.
std::vector<std::string> render_citations(std::span<const events::UrlCitation> citations);

}  // namespace corvane::tools::text
