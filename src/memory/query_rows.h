#pragma once
// Row readers of the store's listing statements, each used through query::collect_rows (sql.h): scope
// names, injected-fact ids, the related entries of an inspection, the unfinished compaction outbox rows and
// the rules band's rows. The neighbourhood walk reads its rows with neighbors::read_row and the entry list
// with list::read_row.
#include <cstdint>
#include <string>

#include "events/sqlite.h"
#include "memory/sql_error.h"

namespace corvane::memory {

struct ScopeName {
  std::string scope;
  friend bool operator==(const ScopeName&, const ScopeName&) = default;
};

struct InjectedFactId {
  std::int64_t entry_id = 0;
  friend bool operator==(const InjectedFactId&, const InjectedFactId&) = default;
};

struct RelatedEntry {
  std::int64_t entry_id = 0;
  std::string relation;
  std::string content;
  friend bool operator==(const RelatedEntry&, const RelatedEntry&) = default;
};

struct OutboxRow {
  std::int64_t compaction_event_seq = 0;
  std::int64_t events_persisted = 0;
  std::int64_t event_count = 0;
  std::string pending_events;
  std::int64_t scheduler_prepared = 0;
  std::string pending_scheduler_events;
  friend bool operator==(const OutboxRow&, const OutboxRow&) = default;
};

struct RuleRow {
  std::int64_t entry_id = 0;
  std::string scope;
  std::string content;
  friend bool operator==(const RuleRow&, const RuleRow&) = default;
};

namespace query {
// scope: the distinct scopes of active long entries visible from a scope.
SqlResult<ScopeName> operator_scope_row(const events::sqlite::Statement& s);
// scope: the distinct scopes of active entries with a prefix.
SqlResult<ScopeName> scope_prefix_row(const events::sqlite::Statement& s);
// entry_id of injected_facts.
SqlResult<InjectedFactId> injected_fact_row(const events::sqlite::Statement& s);
// id, relation, content.
SqlResult<RelatedEntry> related_entry_row(const events::sqlite::Statement& s);
// compaction_event_seq, events_persisted, event_count, pending_events, scheduler_prepared,
// pending_scheduler_events.
SqlResult<OutboxRow> outbox_row(const events::sqlite::Statement& s);
}  // namespace query

namespace rules_band {
// id, scope, content.
SqlResult<RuleRow> read_rule_row(const events::sqlite::Statement& s);
}  // namespace rules_band

}  // namespace corvane::memory
