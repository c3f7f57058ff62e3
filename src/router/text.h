#pragma once
// The router's one way of bounding a text to a byte budget: every text it stores or shows from an outside
// source (failed-call texts, compact error texts, abandonment reasons, reply excerpts) goes through here,
// so a cut never splits a UTF-8 character.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::router::text {

// A copy of `text` when it fits in `budget` bytes. Otherwise, for a budget of 3 or more, the longest
// prefix of at most budget - 3 bytes that ends on a character boundary followed by "…" (U+2026, three
// bytes); for a budget of 1 or 2 the longest prefix within the budget that ends on a character boundary,
// without an ellipsis; for 0 the empty text. The result never exceeds `budget` bytes, and a valid UTF-8
// input gives a valid UTF-8 result.
std::string truncate_ellipsis(std::string_view text, std::size_t budget);

}  // namespace corvane::router::text
