#include "memory/memory_summary.h"

#include "base/try.h"
#include "memory/memory_store.h"
#include "memory/rows.h"
#include "memory/sql.h"

namespace corvane::memory::final_pass {

namespace {

namespace sqlite = events::sqlite;

constexpr std::string_view kCategoryCountsSql =
    "SELECT category, COUNT(*) FROM entries\n"
    "WHERE tier = 'long' AND active = 1 AND scope IN (?1, 'user')\n"
    "AND (category IS NULL OR category != 'rule')\n"
    "GROUP BY category";
constexpr std::string_view kRecentSql =
    "SELECT id, category, scope, content FROM entries\n"
    "WHERE tier = 'long' AND active = 1 AND scope IN (?1, 'user')\n"
    "AND (category IS NULL OR category != 'rule')\n"
    "ORDER BY event_ts DESC LIMIT 5";
static_assert(RECENT_SAMPLE_COUNT == 5, "the sample query's limit");

struct CategoryCount {
  std::string category;
  std::int64_t count = 0;
};

struct Sample {
  std::int64_t id = 0;
  std::optional<std::string> category;
  std::string scope;
  std::string content;
};

SqlResult<CategoryCount> read_count(const sqlite::Statement& s) {
  CategoryCount c;
  c.category = TRY(rows::read_text(s, 0));
  c.count = TRY(rows::read_i64(s, 1));
  return c;
}

SqlResult<Sample> read_sample(const sqlite::Statement& s) {
  Sample r;
  r.id = TRY(rows::read_i64(s, 0));
  r.category = TRY(rows::read_opt_text(s, 1));
  r.scope = TRY(rows::read_text(s, 2));
  r.content = TRY(rows::read_text(s, 3));
  return r;
}

template <class Read>
auto rows_of(sqlite::Connection& conn, std::string_view text, std::string_view project_scope, Read read) {
  auto stmt = sql::prepare_one(conn, text);
  using Out = decltype(query::collect_rows(*stmt, read));
  if (!stmt) return Out(std::unexpected(std::move(stmt).error()));
  auto bound = sql_args::bind_all(*stmt, {SqlValue(project_scope)});
  if (!bound) return Out(std::unexpected(std::move(bound).error()));
  return query::collect_rows(*stmt, read);
}

}  // namespace

std::expected<std::string, MemoryError> load_memory_summary(MemoryStore& store, std::string_view project_scope) {
  auto w = store.lock_writer();
  auto& conn = w.connection();
  const auto counts = TRY_MAP(rows_of(conn, kCategoryCountsSql, project_scope, read_count), from_sqlite);
  std::string out;
  for (const auto& c : counts) out += c.category + ": " + std::to_string(c.count) + " rows\n";
  out += "\nrecent_samples:\n";
  const auto samples = TRY_MAP(rows_of(conn, kRecentSql, project_scope, read_sample), from_sqlite);
  for (const auto& s : samples) {
    out += "- id=" + std::to_string(s.id) + " category=" + s.category.value_or("-") + " scope=" + s.scope +
           " content=" + s.content + "\n";
  }
  return out;
}

}  // namespace corvane::memory::final_pass
