#pragma once
// Recall candidates: one entry as the candidate queries, the chunk completion and the entry lookups read
// it, and the row reader they share.
#include <cstdint>
#include <optional>
#include <string>

#include "events/sqlite.h"
#include "memory/sql_error.h"

namespace corvane::memory {

struct CandidateRow {
  std::int64_t id = 0;
  std::string content;
  std::string kind;
  std::string tier;
  std::string scope;
  std::int64_t event_ts = 0;
  std::int64_t recall_count = 0;
  std::optional<std::string> prompt_source;
  std::optional<std::int64_t> last_recalled_at;
  std::optional<double> confidence;
  std::string actor_role;
  std::optional<std::string> category;
  double score = 0.0;  // not a column: fusion accumulates into it

  friend bool operator==(const CandidateRow&, const CandidateRow&) = default;
};

namespace candidates {

// The select list every candidate statement starts with, columns 0 to 11 in CandidateRow's order.
inline constexpr std::string_view CANDIDATE_COLUMNS =
    "SELECT e.id, e.content, e.kind, e.tier, e.scope, e.event_ts, e.recall_count,\n"
    "                e.prompt_source, e.last_recalled_at, e.confidence, e.actor_role, e.category";

// Columns 0 to 11 (confidence may be REAL, INTEGER or NULL); score 0. A column of another storage class
// fails with ColumnType naming it.
SqlResult<CandidateRow> candidate_from_row(const events::sqlite::Statement& s);

}  // namespace candidates
}  // namespace corvane::memory
