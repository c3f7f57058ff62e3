#pragma once
// Two lookups of the stochastic pick: one entry by id, whatever its tier, scope or state; and the long
// entries most worth resurfacing, by a recall weight that favours entries recalled often and lately.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "events/sqlite.h"
#include "memory/candidates.h"
#include "memory/sql_error.h"

namespace corvane::memory::queries {

inline constexpr std::size_t TOP_RECALLED_LIMIT = 50;

// The entry with that id, or none; no condition on tier, scope, activity or session.
SqlResult<std::optional<CandidateRow>> entry_by_id(events::sqlite::Connection& conn, std::int64_t id);

// exp(age / -30 days) x (ln(r + 1) + 1), age = now - (last_recalled_at, else event_ts) saturating, r the
// recall count (0 below 1), in microseconds and 64-bit floats.
double recall_weight(std::int64_t now, std::int64_t recall_count, std::optional<std::int64_t> last_recalled_at,
                     std::int64_t event_ts);

// The active long entries of `scopes` (rules left out unless `include_rules`), highest weight first,
// equal weights in the order the rows came; at most 50 ids.
SqlResult<std::vector<std::int64_t>> top_recalled_long_ids(events::sqlite::Connection& conn,
                                                           std::span<const std::string> scopes, std::int64_t now,
                                                           bool include_rules);

}  // namespace corvane::memory::queries
