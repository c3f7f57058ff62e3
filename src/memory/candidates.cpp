#include "memory/candidates.h"

#include "base/try.h"
#include "memory/rows.h"

namespace corvane::memory::candidates {

SqlResult<CandidateRow> candidate_from_row(const events::sqlite::Statement& s) {
  CandidateRow r;
  r.id = TRY(rows::read_i64(s, 0));
  r.content = TRY(rows::read_text(s, 1));
  r.kind = TRY(rows::read_text(s, 2));
  r.tier = TRY(rows::read_text(s, 3));
  r.scope = TRY(rows::read_text(s, 4));
  r.event_ts = TRY(rows::read_i64(s, 5));
  r.recall_count = TRY(rows::read_i64(s, 6));
  r.prompt_source = TRY(rows::read_opt_text(s, 7));
  r.last_recalled_at = TRY(rows::read_opt_i64(s, 8));
  r.confidence = TRY(rows::read_opt_f64(s, 9));
  r.actor_role = TRY(rows::read_text(s, 10));
  r.category = TRY(rows::read_opt_text(s, 11));
  return r;
}

}  // namespace corvane::memory::candidates
