#pragma once
// The relation neighbourhood walk: from one entry, along relations of any kind in both directions, up to a
// number of hops, never stepping onto an entry that is inactive, outside the allowed scopes or of another
// tier than the one asked for. Every entry reached but the start comes back once, with its fewest hops.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "events/sqlite.h"
#include "memory/sql.h"

namespace corvane::memory {

struct NeighbourRow {
  std::int64_t id = 0;
  std::string scope;
  std::optional<std::string> category;
  std::string tier;
  std::string content;
  std::int64_t hops = 0;  // at least 1
  std::string actor_role;
  std::optional<std::string> prompt_source;
  std::int64_t event_ts = 0;
  friend bool operator==(const NeighbourRow&, const NeighbourRow&) = default;
};

namespace neighbors {

// id, scope, category, tier, content, hops, actor_role, prompt_source, event_ts.
SqlResult<NeighbourRow> read_row(const events::sqlite::Statement& s);

// The walk's statement for `scope_count` allowed scopes (2 x scope_count + 7 parameters).
std::string walk_sql(std::size_t scope_count);

// Ordered by hops, then id. A start that is inactive, outside `scopes` or of another tier gives nothing;
// so do max_hops <= 0 and an empty scope list.
SqlResult<std::vector<NeighbourRow>> walk(events::sqlite::Connection& conn, std::int64_t start_id,
                                          std::int64_t max_hops, std::span<const std::string> scopes,
                                          const std::optional<std::string>& tier);

}  // namespace neighbors
}  // namespace corvane::memory
