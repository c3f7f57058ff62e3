#pragma once
// Browsing the entries without a search: a filtered page, newest first, with the total that matches, and
// the widening of a scope list by the role and project scopes in use.
//
//   EntryListFilter f;
//   f.view_scope = "project:...";
//   f.active = true;
//   auto page = TRY(list::list_entries(conn, f, 50, 0));    // ORDER BY event_ts DESC, id DESC
//   auto total = TRY(list::count_entries(conn, f));         // the same filter, without paging
//
// Every value is bound: the statement text depends only on which members are present.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "events/sqlite.h"
#include "memory/scope.h"
#include "memory/sql.h"

namespace corvane::memory {

// Every member optional; an absent member adds no condition.
struct EntryListFilter {
  std::optional<std::string> view_scope;  // visible from: that scope, "user" or any "role:" scope
  std::optional<std::string> scope;       // exact; ignored when view_scope is present
  std::optional<std::string> tier;
  std::optional<std::string> category;
  std::optional<std::string> kind;
  std::optional<bool> active;
  std::optional<std::int64_t> event_ts_from;  // inclusive
  std::optional<std::int64_t> event_ts_to;    // inclusive
  std::optional<std::int64_t> recall_count_min;

  // Appends " AND ..." per present member, in the order above, and its value to `values`.
  void push_clauses(std::string& sql, std::vector<SqlValue>& values) const;
};

struct EntryListRow {
  std::int64_t id = 0;
  std::string kind;
  std::string tier;
  std::optional<std::string> category;
  std::string scope;
  bool active = false;
  std::int64_t event_ts = 0;
  std::int64_t recall_count = 0;
  std::string content;
  friend bool operator==(const EntryListRow&, const EntryListRow&) = default;
};

// A page with the total that matched its filter.
struct EntryListPage {
  std::vector<EntryListRow> rows;
  std::int64_t total = 0;
  std::uint32_t limit = 0;
  std::uint32_t offset = 0;
};

namespace list {

// id, kind, tier, category, scope, active (any non-zero is true), event_ts, recall_count, content.
SqlResult<EntryListRow> read_row(const events::sqlite::Statement& s);
// One page: newest event time first, the higher id first among equal times.
SqlResult<std::vector<EntryListRow>> list_entries(events::sqlite::Connection& conn, const EntryListFilter& filter,
                                                  std::uint32_t limit, std::uint32_t offset);
// How many entries match, ignoring paging.
SqlResult<std::int64_t> count_entries(events::sqlite::Connection& conn, const EntryListFilter& filter);

}  // namespace list

namespace scope {
// Appends to `list` every distinct scope of an active entry that starts with `prefix` (LIKE, so ASCII
// letters match in either case) and is not in the list yet. Members already there stay where they are.
SqlResult<void> distinct_scopes_with_prefix(events::sqlite::Connection& conn, std::string_view prefix,
                                            std::vector<std::string>& list);
}  // namespace scope

}  // namespace corvane::memory
