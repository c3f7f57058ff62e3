// Strict typed reads, binding, one-statement preparing, executing, and the row readers, on real files.
#include "memory/rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/json/codec.h"
#include "memory/query_rows.h"
#include "memory/schema.h"
#include "memory/sql.h"
#include "store_fixture.h"

namespace rows_test {

using namespace memory_test;
namespace rows = corvane::memory::rows;
namespace sql = corvane::memory::sql;
namespace sql_args = corvane::memory::sql_args;
using corvane::memory::SqlError;
using corvane::memory::SqlValue;
using ::testing::HasSubstr;

template <class T>
std::string show(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return "text:" + v;
  } else if constexpr (std::is_same_v<T, rows::Bytes>) {
    return "bytes:" + std::to_string(v.size());
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double>) {
    return "real:" + std::to_string(v);
  } else {
    return std::to_string(v);
  }
}

template <class T>
std::string show(const std::optional<T>& v) {
  return v ? show(*v) : "absent";
}

template <class T>
std::string show(const corvane::memory::SqlResult<T>& r) {
  return r ? show(*r) : "error: " + r.error().message();
}

class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_vec();
    store_ = open_store(dir_ / "memory.db");
    ASSERT_TRUE(store_);
  }
  // Runs `select` and shows what `read` makes of its first row.
  std::string read_first(std::string_view select, const std::function<std::string(const sqlite::Statement&)>& read) {
    auto w = store_->lock_writer();
    auto stmt = sql::prepare_one(w.connection(), select);
    if (!stmt) return "prepare: " + stmt.error().message();
    auto step = stmt->step();
    if (!step || *step != sqlite::Step::Row) return "no row";
    return read(*stmt);
  }
  corvane::testkit::TempDir dir_;
  MemoryStore::Ptr store_;
};

TEST_F(RowsTest, TypedReadsAcceptOnlyTheirStorageClasses) {
  using R = std::function<std::string(const sqlite::Statement&)>;
  auto at = [](auto fn, int index) -> R { return [fn, index](const sqlite::Statement& s) { return show(fn(s, index)); }; };
  const R i64 = at(rows::read_i64, 0), opt_i64 = at(rows::read_opt_i64, 0), i32 = at(rows::read_i32, 0),
          opt_f64 = at(rows::read_opt_f64, 0), boolean = at(rows::read_bool, 0), text = at(rows::read_text, 0),
          opt_text = at(rows::read_opt_text, 0), bytes = at(rows::read_bytes, 0), opt_bytes = at(rows::read_opt_bytes, 0);
  struct Case {
    const char* select;
    R read;
    std::string want;
  } cases[] = {
      {"SELECT 7 AS n", i64, "7"},
      {"SELECT NULL AS count", i64, "error: invalid column type Null at index: 0, name: count (code 20)"},
      {"SELECT '7' AS n", i64, "error: invalid column type Text at index: 0, name: n (code 20)"},
      {"SELECT 7.5 AS n", i64, "error: invalid column type Real at index: 0, name: n (code 20)"},
      {"SELECT NULL AS n", opt_i64, "absent"},
      {"SELECT -3 AS n", opt_i64, "-3"},
      {"SELECT x'07' AS n", opt_i64, "error: invalid column type Blob at index: 0, name: n (code 20)"},
      {"SELECT 2147483647 AS n", i32, "2147483647"},
      {"SELECT -2147483648 AS n", i32, "-2147483648"},
      {"SELECT 2147483648 AS n", i32, "error: integer 2147483648 at index 0 is out of the 32-bit range (code 25)"},
      {"SELECT -2147483649 AS n", i32, "error: integer -2147483649 at index 0 is out of the 32-bit range (code 25)"},
      {"SELECT '1' AS n", i32, "error: invalid column type Text at index: 0, name: n (code 20)"},
      {"SELECT 1 AS confidence", opt_f64, "real:1.000000"},
      {"SELECT 0.25 AS confidence", opt_f64, "real:0.250000"},
      {"SELECT NULL AS confidence", opt_f64, "absent"},
      {"SELECT '0.5' AS confidence", opt_f64, "error: invalid column type Text at index: 0, name: confidence (code 20)"},
      {"SELECT 0 AS b", boolean, "false"},
      {"SELECT -9 AS b", boolean, "true"},
      {"SELECT NULL AS b", boolean, "error: invalid column type Null at index: 0, name: b (code 20)"},
      {"SELECT 'abc' AS t", text, "text:abc"},
      {"SELECT '' AS t", text, "text:"},
      {"SELECT CAST(x'c328' AS TEXT) AS t", text, "error: column 0 holds text that is not valid UTF-8 (code 20)"},
      {"SELECT CAST(x'ff' AS TEXT) AS t", opt_text, "error: column 0 holds text that is not valid UTF-8 (code 20)"},
      {"SELECT x'616263' AS t", text, "error: invalid column type Blob at index: 0, name: t (code 20)"},
      {"SELECT NULL AS t", text, "error: invalid column type Null at index: 0, name: t (code 20)"},
      {"SELECT 5 AS t", text, "error: invalid column type Integer at index: 0, name: t (code 20)"},
      {"SELECT NULL AS t", opt_text, "absent"},
      {"SELECT x'0102' AS v", bytes, "bytes:2"},
      {"SELECT x'' AS v", bytes, "bytes:0"},
      {"SELECT 'ab' AS v", bytes, "error: invalid column type Text at index: 0, name: v (code 20)"},
      {"SELECT NULL AS v", bytes, "error: invalid column type Null at index: 0, name: v (code 20)"},
      {"SELECT NULL AS v", opt_bytes, "absent"},
      {"SELECT 1 AS a", at(rows::read_i64, 1), "error: invalid column index: 1 (code 25)"},
      {"SELECT 1 AS a", at(rows::read_opt_text, -1), "error: invalid column index: -1 (code 25)"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_first(c.select, c.read), c.want) << c.select;
}

TEST_F(RowsTest, ReadersBuildTheirRecordsOrFailAtTheFirstBadColumn) {
  auto long_entry = [](const sqlite::Statement& s) {
    auto r = rows::operator_long_entry(s);
    if (!r) return "error: " + r.error().message();
    return r->category + "|" + r->scope + "|" + show(r->confidence) + "|" + std::to_string(r->embedding_present) +
           "|" + show(r->embedding);
  };
  const std::string tail = ", 'user' AS scope, 'c' AS content, x'00' AS content_hash, NULL AS confidence, 5 AS event_ts, "
                           "'s' AS session_id, 1 AS embedding_present, 'worker' AS actor_role";
  EXPECT_EQ(read_first("SELECT 'fact' AS category" + tail, long_entry), "fact|user|absent|1|absent");
  EXPECT_EQ(read_first("SELECT NULL AS category" + tail, long_entry),
            "error: invalid column type Null at index: 0, name: category (code 20)");

  auto counter = [](const sqlite::Statement& s) {
    auto r = rows::session_compaction_counter(s);
    return r ? std::to_string(r->first) + "/" + std::to_string(r->second) : "error: " + r.error().message();
  };
  EXPECT_EQ(read_first("SELECT 2 AS count, 9 AS last_counted_compaction_seq", counter), "2/9");
  EXPECT_EQ(read_first("SELECT NULL AS count, 9 AS last_counted_compaction_seq", counter),
            "error: invalid column type Null at index: 0, name: count (code 20)");

  // The embedding stamps are stored as TEXT: only the text read takes them.
  auto w = store_->lock_writer();
  auto blob = rows::query_one(w.connection(), rows::META_BLOB_SQL, {SqlValue("embedding_model")}, rows::meta_blob);
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(blob.error().message(), "invalid column type Text at index: 0, name: value (code 20)");
  auto text = rows::query_one(w.connection(), rows::META_TEXT_SQL, {SqlValue("embedding_model")}, rows::meta_text);
  EXPECT_EQ(text.value(), corvane::memory::EMBEDDING_MODEL);

  // Counts and MIN always yield a row; EXISTS reads as a boolean.
  auto& c = w.connection();
  EXPECT_EQ(rows::query_one(c, "SELECT MIN(event_ts) FROM entries WHERE id IN (998, 999)", {}, rows::earliest_event_ts)
                .value(),
            std::nullopt);
  EXPECT_EQ(rows::query_one(c, "SELECT COUNT(*) FROM entries WHERE 0", {}, rows::filtered_entry_count).value(), 0);
  exec_ok(c, "INSERT INTO entries(tier, scope, kind, content, session_id, actor_role, created_at, event_ts) VALUES "
             "('short', 'user', 'text', 'a', 's', 'w', 1, 40), ('short', 'user', 'text', 'b', 's', 'w', 1, 30)");
  auto earliest = sql::prepare_one(c, "SELECT MIN(event_ts) FROM entries WHERE id IN (?,?,?)");
  const std::int64_t ids[] = {1, 2, 77};
  EXPECT_EQ(rows::query_one_row(*earliest, std::span<const std::int64_t>(ids), rows::earliest_event_ts).value(), 30);
  EXPECT_TRUE(rows::query_one(c, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)",
                              {SqlValue("entries")}, rows::table_exists)
                  .value());
  EXPECT_FALSE(rows::query_one(c, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)",
                               {SqlValue("nope")}, rows::table_exists)
                   .value());
}

TEST_F(RowsTest, OneRowReadsStopAtTheFirstRowAndReportAMissingOne) {
  auto w = store_->lock_writer();
  auto& c = w.connection();
  auto first = rows::query_one(c, "SELECT value FROM (SELECT 3 AS value UNION ALL SELECT 4) ORDER BY value DESC", {},
                               [](const sqlite::Statement& s) { return rows::read_i64(s, 0); });
  EXPECT_EQ(first.value(), 4);
  auto none = rows::query_one(c, "SELECT 1 WHERE 0", {}, [](const sqlite::Statement& s) { return rows::read_i64(s, 0); });
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is_no_rows());
  EXPECT_EQ(corvane::memory::from_sqlite(none.error()).message(), "sqlite: query returned no rows (code 101)");

  // The statement is reset after every read, so it can be read again at once.
  auto stmt = sql::prepare_one(c, "SELECT ?1");
  ASSERT_TRUE(stmt.has_value());
  auto one = [](const sqlite::Statement& s) { return rows::read_i64(s, 0); };
  EXPECT_EQ(rows::query_one_row(*stmt, {SqlValue(std::int64_t{1})}, one).value(), 1);
  EXPECT_EQ(rows::query_one_row(*stmt, {SqlValue(std::int64_t{2})}, one).value(), 2);

  // A missing cursor row is cursor 0.
  EXPECT_EQ(corvane::memory::read_cursor(c, rows::CursorTable::CompactionProcessed, "log-a").value(), 0);
  exec_ok(c, "INSERT INTO compaction_processed_seq(source_event_log, cursor) VALUES ('log-a', 17)");
  EXPECT_EQ(corvane::memory::read_cursor(c, rows::CursorTable::CompactionProcessed, "log-a").value(), 17);
  EXPECT_EQ(corvane::memory::read_cursor(c, rows::CursorTable::RecallProcessed, "log-a").value(), 0);
}

TEST_F(RowsTest, BindingChecksTheParameterCountAndKeepsEmptyValuesNonNull) {
  auto w = store_->lock_writer();
  auto& c = w.connection();
  const std::string count_msg = "wrong number of parameters: the statement has 3, ";
  struct Case {
    std::vector<SqlValue> values;
    std::string want;
  } cases[] = {
      {{std::int64_t{1}, std::int64_t{2}, std::int64_t{3}}, "6"},
      {{std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{4}, std::int64_t{5}},
       "error: " + count_msg + "5 given (code 25)"},
      {{std::int64_t{1}, std::int64_t{2}}, "error: " + count_msg + "2 given (code 25)"},
  };
  for (const auto& k : cases) {
    auto stmt = sql::prepare_one(c, "SELECT ?1 + ?2 + ?3");
    ASSERT_TRUE(stmt.has_value());
    EXPECT_EQ(show(rows::query_one_row(*stmt, k.values, [](const sqlite::Statement& s) { return rows::read_i64(s, 0); })),
              k.want);
  }
  EXPECT_EQ(rows::query_one(c, "SELECT 5", {}, [](const sqlite::Statement& s) { return rows::read_i64(s, 0); }).value(), 5);

  auto classes = rows::query_one(
      c, "SELECT (?1 IS NULL) || (?2 IS NULL) || typeof(?1) || typeof(?2) || typeof(?3) || typeof(?4) || typeof(?5)",
      {SqlValue(""), SqlValue(SqlValue::Blob{}), SqlValue(), SqlValue(0.5), SqlValue(std::int64_t{1})},
      [](const sqlite::Statement& s) { return rows::read_text(s, 0); });
  EXPECT_EQ(classes.value(), "00textblobnullrealinteger");
}

TEST_F(RowsTest, PreparingTakesExactlyOneStatement) {
  auto w = store_->lock_writer();
  auto& c = w.connection();
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"SELECT 1", "ok"},
      {"SELECT 1;", "ok"},
      {"SELECT 1; -- a trailing comment", "ok"},
      {"SELECT 1; /* block */  \n ", "ok"},
      {"SELECT 1; SELECT 2", "multiple statements provided (code 21)"},
      {"SELECT 1;; SELECT 2", "multiple statements provided (code 21)"},
      {"SELECT 1; SELEC 2", "near \"SELEC\": syntax error (code 1)"},
  };
  for (const auto& k : cases) {
    auto stmt = sql::prepare_one(c, k.text);
    EXPECT_EQ(stmt ? "ok" : stmt.error().message(), k.want) << k.text;
  }
}

TEST_F(RowsTest, ExecutingCountsChangesAndRefusesRows) {
  auto w = store_->lock_writer();
  auto& c = w.connection();
  const char* insert = "INSERT INTO meta(key, value, updated_at) VALUES (?1, ?2, 1)";
  EXPECT_EQ(sql::execute(c, insert, {SqlValue("a"), SqlValue(SqlValue::Blob{1})}).value(), 1);
  EXPECT_EQ(sql::execute(c, insert, {SqlValue("b"), SqlValue(SqlValue::Blob{2})}).value(), 1);
  EXPECT_EQ(sql::execute(c, "DELETE FROM meta WHERE key IN ('a', 'b', 'c')", {}).value(), 2);

  auto returning = sql::execute(c, "INSERT INTO meta(key, value, updated_at) VALUES ('r', x'00', 1) RETURNING key", {});
  ASSERT_FALSE(returning.has_value());
  EXPECT_EQ(returning.error().kind(), SqlError::Kind::ReturnedRows);

  auto unique = sql::execute(c, insert, {SqlValue("embedding_dim"), SqlValue(SqlValue::Blob{})});
  ASSERT_FALSE(unique.has_value());
  EXPECT_THAT(unique.error().message(), HasSubstr("UNIQUE constraint failed: meta.key"));
}

TEST(SqlText, PlaceholdersAndDigestTexts) {
  EXPECT_EQ(sql::placeholders(0), "");
  EXPECT_EQ(sql::placeholders(1), "?");
  EXPECT_EQ(sql::placeholders(3), "?,?,?");

  // A digest travels in payloads as exactly 64 hex digits of either case.
  const std::string d64 = "00112233445566778899aabbccddeeffAABBCCDDEEFF00112233445566778899";
  auto decode = [](const std::string& hex) { return corvane::json::from_json<corvane::hash::Digest32>("\"" + hex + "\""); };
  auto ok = decode(d64);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[5], 0x55);
  EXPECT_EQ((*ok)[20], 0xEE);
  EXPECT_FALSE(decode(d64.substr(1)).has_value());
  EXPECT_FALSE(decode(d64 + "00").has_value());
  EXPECT_FALSE(decode(d64.substr(0, 63) + "g").has_value());
}

TEST(QueryRows, ListingReadersMapTheirColumns) {
  corvane::testkit::TempDir dir;
  auto c = raw(dir / "q.db");
  auto stmt = c.prepare("SELECT 4 AS id, 'user' AS scope, 'keep it short' AS content UNION ALL SELECT 5, NULL, 'x'");
  ASSERT_TRUE(stmt.has_value());
  auto rows = corvane::memory::query::collect_rows(*stmt, corvane::memory::rules_band::read_rule_row);
  ASSERT_FALSE(rows.has_value());  // the second row's NULL scope fails the whole list
  EXPECT_EQ(rows.error().message(), "invalid column type Null at index: 1, name: scope (code 20)");

  auto empty = c.prepare("SELECT 1, 'related_to', 'c' WHERE 0");
  EXPECT_EQ(corvane::memory::query::collect_rows(*empty, corvane::memory::query::related_entry_row).value().size(), 0u);
  auto outbox = c.prepare("SELECT 9, 1, 2, '[]', 0, '[1]'");
  auto got = corvane::memory::query::collect_rows(*outbox, corvane::memory::query::outbox_row).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (corvane::memory::OutboxRow{9, 1, 2, "[]", 0, "[1]"}));
}

}  // namespace rows_test
