#pragma once
// The two consolidators' input documents. Each run is given its whole input as one JSON document, so a
// newline or JSON-looking text inside a content stays inside its string and can never become another
// row, draft or member. Members come in ascending byte order of their keys, two blanks per level, ": "
// between key and value, no final line feed; a confidence that is not finite is written null.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/claims.h"

namespace corvane::memory {

// Short rows longer than this many characters (Unicode scalar values) are clipped with a notice.
inline constexpr std::size_t SHORT_ROW_INPUT_CHARS = 8000;

// One pending draft of a final pass, as read back from consolidation_drafts.
struct PendingDraft {
  std::string draft_id;
  std::string category;
  std::string scope;
  std::string content;
  double confidence = 0;
  std::vector<std::int64_t> covers_short_ids;
  friend bool operator==(const PendingDraft&, const PendingDraft&) = default;
};

// {"project_scope", "short_rows": [{"content", "id", "kind", "prompt_source" (null when absent), "scope"}]}.
// A content over SHORT_ROW_INPUT_CHARS characters keeps its first 8,000, then a line feed and
// "[truncated: N of M characters omitted]".
std::string pre_consolidator_input(std::string_view project_scope, std::span<const ClaimedShortRow> rows);

// {"existing_long_index", "pending_drafts": [{"category", "confidence", "content", "covers_short_ids",
// "draft_id", "scope"}], "project_scope"}. Draft contents are never clipped.
std::string final_pass_input(std::string_view project_scope, std::span<const PendingDraft> drafts,
                             std::string_view existing_long_index);

}  // namespace corvane::memory
