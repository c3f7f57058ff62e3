#include "memory/entry_lookups.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "base/try.h"
#include "memory/rows.h"
#include "memory/scoring.h"
#include "memory/sql.h"

namespace corvane::memory::queries {
namespace {

struct WeightRow {
  std::int64_t id;
  std::int64_t recall_count;
  std::optional<std::int64_t> last_recalled_at;
  std::int64_t event_ts;
};

SqlResult<WeightRow> weight_row(const events::sqlite::Statement& s) {
  return WeightRow{TRY(rows::read_i64(s, 0)), TRY(rows::read_i64(s, 1)), TRY(rows::read_opt_i64(s, 2)),
                   TRY(rows::read_i64(s, 3))};
}

}  // namespace

SqlResult<std::optional<CandidateRow>> entry_by_id(events::sqlite::Connection& conn, std::int64_t id) {
  const std::string text = std::string(candidates::CANDIDATE_COLUMNS) +
                           "\n         FROM entries e\n         WHERE e.id = ?1";
  auto row = rows::query_one(conn, text, {SqlValue(id)}, candidates::candidate_from_row);
  if (!row) {
    if (row.error().is_no_rows()) return std::nullopt;
    return std::unexpected(std::move(row).error());
  }
  return std::move(*row);
}

double recall_weight(std::int64_t now, std::int64_t recall_count, std::optional<std::int64_t> last_recalled_at,
                     std::int64_t event_ts) {
  const std::int64_t t = last_recalled_at.value_or(event_ts);
  const double age = static_cast<double>(tempr::saturating_sub(now, t));
  const double r = recall_count < 1 ? 0.0 : static_cast<double>(recall_count);
  return std::exp(age / -2'592'000'000'000.0) * (std::log(r + 1.0) + 1.0);
}

SqlResult<std::vector<std::int64_t>> top_recalled_long_ids(events::sqlite::Connection& conn,
                                                           std::span<const std::string> scopes, std::int64_t now,
                                                           bool include_rules) {
  const std::string rule_clause = include_rules ? "" : "AND (e.category IS NULL OR e.category != 'rule')";
  const std::string text =
      "SELECT e.id, e.recall_count, e.last_recalled_at, e.event_ts\n"
      "         FROM entries e\n"
      "         WHERE e.tier = 'long' AND e.active = 1\n"
      "           " +
      rule_clause + "\n           AND e.scope IN (" + sql::placeholders(scopes.size()) + ")";
  auto stmt = TRY(sql::prepare_one(conn, text));
  std::vector<SqlValue> params(scopes.begin(), scopes.end());
  TRY(sql_args::bind_all(stmt, params));
  auto found = TRY(query::collect_rows(stmt, weight_row));
  std::vector<std::pair<double, std::int64_t>> weighted;
  weighted.reserve(found.size());
  for (const auto& r : found) weighted.emplace_back(recall_weight(now, r.recall_count, r.last_recalled_at, r.event_ts), r.id);
  std::stable_sort(weighted.begin(), weighted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::int64_t> ids;
  const std::size_t n = std::min(weighted.size(), TOP_RECALLED_LIMIT);
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) ids.push_back(weighted[i].second);
  return ids;
}

}  // namespace corvane::memory::queries
