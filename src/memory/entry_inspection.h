#pragma once
// One long entry shown whole, as seen from a caller scope: its row, the embedding call that gave it its
// vector, and the entries linked to it (every relation kind, both directions, newest first).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/sqlite.h"
#include "memory/query_rows.h"
#include "memory/rows.h"
#include "memory/sql_error.h"

namespace corvane::memory {

inline constexpr std::int64_t INSPECTION_RELATION_LIMIT = 32;

struct EntryInspection {
  rows::InspectedEntryRow entry;         // tier is always "long"
  std::optional<std::string> embed_call_id;
  std::vector<RelatedEntry> relations;   // at most 32, highest id first; a pair linked both ways twice

  friend bool operator==(const EntryInspection&, const EntryInspection&) = default;
};

// Three statements on `conn`, no transaction. A missing, short or invisible entry is NoRows. A failing
// embedding-call lookup leaves embed_call_id absent; a failing relation query fails the call. Linked
// entries are listed whatever their tier or active flag, when their scope is visible.
SqlResult<EntryInspection> inspect_long_entry(events::sqlite::Connection& conn, std::int64_t id,
                                              std::string_view caller_scope);

}  // namespace corvane::memory
