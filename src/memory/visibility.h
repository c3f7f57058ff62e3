#pragma once
// Which long-term entries a scope may see, as one SQL condition shared by every statement that needs it:
// an entry is visible from scope S when its scope is S, "user" or any "role:" scope; the operator's own
// scope "role:oru" also sees every "project:" scope in the id checks.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/consolidation_error.h"
#include "memory/sql_error.h"

namespace corvane::events::sqlite {
class Connection;
}

namespace corvane::memory {

class MemoryStore;

namespace visibility {

// "(<column> = <placeholder> OR <column> = 'user' OR <column> LIKE 'role:%')".
std::string scope_clause(std::string_view column, std::string_view placeholder);

// Who the id check is for: an agent may not act on entries the operator wrote; the operator may.
enum class LongIdCheck : std::uint8_t { Agent, Operator };

// "SELECT id FROM entries NOT INDEXED WHERE id IN (?,...) AND tier = 'long' AND active = 1 AND (scope = ? OR ...)",
// with " OR scope LIKE 'project:%'" inside the parentheses only for the viewer "role:oru", and
// " AND actor_role != 'operator'" for the agent check. The ids bind first, then the viewer scope.
std::string long_ids_sql(std::size_t id_count, std::string_view viewer_scope, LongIdCheck check);

// The ids among `ids`, in input order (repeats kept), that name active long entries visible from
// `viewer_scope` (and, for Agent, not written by the operator). Runs on `conn`; an empty list runs nothing.
SqlResult<std::vector<std::int64_t>> visible_long_ids(events::sqlite::Connection& conn,
                                                      std::span<const std::int64_t> ids,
                                                      std::string_view viewer_scope, LongIdCheck check);
// The complement: the ids that fail, in input order, each as often as given.
SqlResult<std::vector<std::int64_t>> invisible_long_ids(events::sqlite::Connection& conn,
                                                        std::span<const std::int64_t> ids,
                                                        std::string_view viewer_scope, LongIdCheck check);

// "SELECT tier FROM entries WHERE id = ?1 AND (scope = ?2 OR ...)": succeeds when that row's tier is
// "long". Never widened to project scopes, and a forgotten entry passes. No row, or another tier, is NoRows.
SqlResult<void> check_long_entry_visible(events::sqlite::Connection& conn, std::int64_t id,
                                         std::string_view scope);

}  // namespace visibility

namespace queries {
// The consolidation code's id filters: the ids among `ids` that the viewer may act on, in their order.
// An empty list answers at once without the store. A SQLite failure becomes the Sqlite kind, any other
// store failure the Store kind.
std::expected<std::vector<std::int64_t>, ConsolidationError> visible_long_ids_agent(
    MemoryStore& store, std::span<const std::int64_t> ids, std::string_view viewer_scope);
std::expected<std::vector<std::int64_t>, ConsolidationError> visible_long_ids_oru(
    MemoryStore& store, std::span<const std::int64_t> ids, std::string_view viewer_scope);

// The final pass's reach checks, on the writer: the given ids a drain of `drain_scope` may not supersede
// (operator-written entries are out of reach) or relate to (they are in reach), in input order. An empty
// list answers at once.
std::expected<std::vector<std::int64_t>, MemoryError> long_ids_unfit_to_supersede(
    MemoryStore& store, std::string_view drain_scope, std::span<const std::int64_t> ids);
std::expected<std::vector<std::int64_t>, MemoryError> long_ids_unfit_to_relate(
    MemoryStore& store, std::string_view drain_scope, std::span<const std::int64_t> ids);
}  // namespace queries

}  // namespace corvane::memory
