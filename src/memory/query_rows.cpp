#include "memory/query_rows.h"

#include "base/try.h"
#include "memory/rows.h"

namespace corvane::memory {

using events::sqlite::Statement;

namespace query {

SqlResult<ScopeName> operator_scope_row(const Statement& s) { return ScopeName{TRY(rows::read_text(s, 0))}; }
SqlResult<ScopeName> scope_prefix_row(const Statement& s) { return ScopeName{TRY(rows::read_text(s, 0))}; }
SqlResult<InjectedFactId> injected_fact_row(const Statement& s) { return InjectedFactId{TRY(rows::read_i64(s, 0))}; }

SqlResult<RelatedEntry> related_entry_row(const Statement& s) {
  RelatedEntry r;
  r.entry_id = TRY(rows::read_i64(s, 0));
  r.relation = TRY(rows::read_text(s, 1));
  r.content = TRY(rows::read_text(s, 2));
  return r;
}

SqlResult<OutboxRow> outbox_row(const Statement& s) {
  OutboxRow r;
  r.compaction_event_seq = TRY(rows::read_i64(s, 0));
  r.events_persisted = TRY(rows::read_i64(s, 1));
  r.event_count = TRY(rows::read_i64(s, 2));
  r.pending_events = TRY(rows::read_text(s, 3));
  r.scheduler_prepared = TRY(rows::read_i64(s, 4));
  r.pending_scheduler_events = TRY(rows::read_text(s, 5));
  return r;
}

}  // namespace query

namespace rules_band {

SqlResult<RuleRow> read_rule_row(const Statement& s) {
  RuleRow r;
  r.entry_id = TRY(rows::read_i64(s, 0));
  r.scope = TRY(rows::read_text(s, 1));
  r.content = TRY(rows::read_text(s, 2));
  return r;
}

}  // namespace rules_band
}  // namespace corvane::memory
