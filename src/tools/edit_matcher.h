#pragma once
// The Edit tool's matcher: where `old_string` lies in a file's text, and the text that results from
// putting `new_string` there. Pure functions over valid UTF-8; lengths and positions are bytes.
//
// Tiers, the first that finds anything wins (a later tier never overrides an ambiguous earlier one):
//   Exact               substring search, after the file's byte-order mark is set aside and the
//                       strings' line breaks are made the file's own;
//   TrailingWhitespace  line windows equal once trailing white space is cut from each line;
//   Typography          the same after typographic quotes, dashes and spaces are folded to ASCII.
// Leading white space is compared as it stands in every tier, so indentation must agree.
//
//   auto out = matcher::apply_edit(file_text, old_s, new_s, /*replace_all=*/false);
//   if (!out) return failed(out.error().message());
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tools::matcher {

enum class MatchTier : std::uint8_t { Exact = 0, TrailingWhitespace = 1, Typography = 2 };

struct MatchOutcome {
  std::string content;           // the byte-order mark put back when the file had one
  std::size_t replacements = 0;  // at least 1
  MatchTier tier = MatchTier::Exact;
  friend bool operator==(const MatchOutcome&, const MatchOutcome&) = default;
};

struct MatchError {
  enum class Kind : std::uint8_t { Identical, EmptyOld, NotFound, Ambiguous };
  Kind kind = Kind::NotFound;
  std::size_t count = 0;  // Ambiguous: the places found
  // The text the Edit tool answers.
  std::string message() const;
  friend bool operator==(const MatchError&, const MatchError&) = default;
};

using MatchResult = std::expected<MatchOutcome, MatchError>;

// The one entry the Edit tool calls.
MatchResult apply_edit(std::string_view text, std::string_view old_string, std::string_view new_string,
                       bool replace_all);

// Every CR LF becomes LF; then, with `crlf`, every LF becomes CR LF. A lone CR stays.
std::string normalize_line_endings(std::string_view s, bool crlf);
// The exact tier. Occurrences are counted overlapping (the next search starts one character after the
// previous start); replace_all replaces the non-overlapping ones of a left-to-right scan.
MatchResult replace_exact(std::string_view text, std::string_view old_s, std::string_view new_s, bool replace_all);

// Pieces of a text split at every LF: the LF belongs to no piece, a CR before it stays, a final LF
// opens a last empty piece, the empty text is one empty piece.
std::vector<std::string_view> split_lines(std::string_view text);

// The two line-based tiers on pieces. NotFound when no window matched in either tier.
MatchResult match_lines(std::span<const std::string_view> c, std::span<const std::string_view> o,
                        std::span<const std::string_view> n, bool replace_all);
// Every window start (overlapping ones included), in increasing order, where `o` matches `c` under `tier`.
std::vector<std::size_t> matching_windows(std::span<const std::string_view> c, std::span<const std::string_view> o,
                                          MatchTier tier);
bool lines_equal(std::string_view a, std::string_view b, MatchTier tier);
// `line` without its trailing white space (the White_Space property; a CR at the end is white space).
std::string_view trim_trailing(std::string_view line);
// Typographic quotes, dashes and spaces folded to ASCII, then trailing white space cut.
std::string fold_and_trim(std::string_view line);
// One character to one character: the typographic spaces to U+0020, dashes and the minus sign to "-",
// single quotes to "'", double quotes to '"'; everything else is itself.
std::string fold_typography(std::string_view text);
// Replaces the `m` lines at each start by the lines of `n`, then joins all lines with LF.
MatchOutcome splice_lines(std::span<const std::string_view> c, std::vector<std::size_t> starts, std::size_t m,
                          std::span<const std::string_view> n, MatchTier tier);

}  // namespace corvane::tools::matcher

namespace corvane::tools::edit_matcher {
// The Edit matcher's typographic folding, for the other texts that normalise the same characters.
std::string normalize_typography(std::string_view text);
}  // namespace corvane::tools::edit_matcher
