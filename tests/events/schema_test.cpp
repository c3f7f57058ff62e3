#include "events/schema.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "events/event_scope.h"
#include "events/sqlite.h"
#include "events/writer_worker.h"
#include "testkit/temp_dir.h"

namespace schema_test {

using namespace corvane::events;
using corvane::testkit::read_file;

sqlite::Connection open_plain(const std::filesystem::path& p) {
  auto c = sqlite::Connection::open(p, sqlite::OPEN_READWRITE | sqlite::OPEN_CREATE, 1000);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return std::move(*c);
}

std::string query_text(sqlite::Connection& c, std::string_view sql) {
  auto s = c.prepare(sql);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  if (!s || s->step().value_or(sqlite::Step::Done) != sqlite::Step::Row) return "<none>";
  return std::string(s->column_text(0));
}

std::set<std::pair<std::string, std::string>> master_objects(sqlite::Connection& c) {
  std::set<std::pair<std::string, std::string>> out;
  auto s = c.prepare("SELECT type, name FROM sqlite_master");
  while (s->step().value_or(sqlite::Step::Done) == sqlite::Step::Row)
    out.emplace(std::string(s->column_text(0)), std::string(s->column_text(1)));
  return out;
}

class Schema : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(db_.parent_path()); }
  corvane::testkit::TempDir dir_;
  std::filesystem::path db_ = dir_ / "global" / "events.db";
};

TEST_F(Schema, FreshFileGetsExactlyTheObjectsAndOneStamp) {
  auto c = open_plain(db_);
  ASSERT_TRUE(schema::ensure_schema(c).has_value());
  const std::set<std::pair<std::string, std::string>> expected = {
      {"table", "events"},         {"table", "sqlite_sequence"},    {"index", "events_idem_uq"},
      {"index", "events_kind_seq_idx"}, {"table", "meta"}, {"index", "sqlite_autoindex_meta_1"},
  };
  EXPECT_EQ(master_objects(c), expected);
  EXPECT_EQ(query_text(c, "SELECT count(*) || ':' || key || ':' || value FROM meta"), "1:schema_version:1");
  auto now_s = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  auto stored = std::stoll(query_text(c, "SELECT updated_at FROM meta"));
  EXPECT_LE(std::llabs(stored - now_s), 5) << "updated_at is in seconds";
  EXPECT_EQ(query_text(c, "SELECT sql FROM sqlite_master WHERE name = 'events'").substr(0, 28),
            "CREATE TABLE events (\n    se");
}

TEST_F(Schema, SecondRunWritesNothingAndRestoresAMissingIndex) {
  auto c = open_plain(db_);
  ASSERT_TRUE(schema::ensure_schema(c).has_value());
  ASSERT_TRUE(c.exec("UPDATE meta SET updated_at = 7; DROP INDEX events_kind_seq_idx;").has_value());
  ASSERT_TRUE(schema::ensure_schema(c).has_value());
  EXPECT_EQ(query_text(c, "SELECT value || '@' || updated_at FROM meta"), "1@7");
  EXPECT_EQ(query_text(c, "SELECT count(*) FROM sqlite_master WHERE name = 'events_kind_seq_idx'"), "1");
}

TEST_F(Schema, EventsWithoutMetaIsCompletedAndStamped) {
  auto c = open_plain(db_);
  ASSERT_TRUE(c.exec("CREATE TABLE events (seq INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, payload TEXT "
                     "NOT NULL, idempotency_key BLOB NOT NULL, actor_id TEXT NOT NULL, created_at INTEGER NOT NULL) "
                     "STRICT;").has_value());
  ASSERT_TRUE(schema::ensure_schema(c).has_value());
  EXPECT_EQ(query_text(c, "SELECT value FROM meta WHERE key = 'schema_version'"), "1");
  EXPECT_EQ(master_objects(c).size(), 6u);
}

struct StampCase {
  const char* stored;  // nullptr: no stamp row
  enum Outcome { Ok, TooNew, Unreadable } outcome;
  const char* after_or_message;  // the stamp after Ok, or the error's display text
};

class StampTable : public Schema, public ::testing::WithParamInterface<StampCase> {};

TEST_P(StampTable, DecidesFromTheStoredText) {
  const StampCase& tc = GetParam();
  {
    auto c = open_plain(db_);
    ASSERT_TRUE(c.exec(schema::DDL).has_value());
    if (tc.stored) {
      auto s = c.prepare("INSERT INTO meta VALUES ('schema_version', ?1, 5)");
      ASSERT_TRUE(s->bind_text(1, tc.stored).has_value());
      ASSERT_TRUE(s->run_no_rows().has_value());
    }
  }
  const std::string before = read_file(db_);

  auto c = open_plain(db_);
  auto r = schema::ensure_schema(c);
  if (tc.outcome == StampCase::Ok) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(query_text(c, "SELECT value FROM meta"), tc.after_or_message);
    return;
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), tc.outcome == StampCase::TooNew ? EventLogError::Kind::SchemaVersionTooNew
                                                                : EventLogError::Kind::SchemaVersionUnreadable);
  EXPECT_EQ(r.error().message(), tc.after_or_message);
  ASSERT_TRUE(c.close().has_value());
  EXPECT_EQ(read_file(db_), before) << "a refused file must be left as it was";
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, StampTable,
    ::testing::Values(
        StampCase{nullptr, StampCase::Ok, "1"}, StampCase{"1", StampCase::Ok, "1"},
        StampCase{"+1", StampCase::Ok, "+1"}, StampCase{"001", StampCase::Ok, "001"},
        StampCase{"2", StampCase::TooNew,
                  "event log is at schema version 2, but this build only understands version 1; it was written "
                  "by a newer Brisklode"},
        StampCase{"4294967295", StampCase::TooNew,
                  "event log is at schema version 4294967295, but this build only understands version 1; it "
                  "was written by a newer Brisklode"},
        StampCase{"0", StampCase::Unreadable, "event log has an unreadable schema version stamp: `0`"},
        StampCase{"", StampCase::Unreadable, "event log has an unreadable schema version stamp: ``"},
        StampCase{"abc", StampCase::Unreadable, "event log has an unreadable schema version stamp: `abc`"},
        StampCase{"-1", StampCase::Unreadable, "event log has an unreadable schema version stamp: `-1`"},
        StampCase{" 1", StampCase::Unreadable, "event log has an unreadable schema version stamp: ` 1`"},
        StampCase{"++1", StampCase::Unreadable, "event log has an unreadable schema version stamp: `++1`"},
        StampCase{"4294967296", StampCase::Unreadable,
                  "event log has an unreadable schema version stamp: `4294967296`"}),
    [](const ::testing::TestParamInfo<StampCase>& info) {
      // Test names must not depend on addresses; spell the stored text out.
      if (!info.param.stored) return std::string("absent");
      std::string name = std::to_string(info.index) + "_";
      for (const char* c = info.param.stored; *c; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        else name += *c == '+' ? "plus" : *c == '-' ? "minus" : *c == ' ' ? "blank" : "x";
      }
      return name == std::to_string(info.index) + "_" ? name + "empty" : name;
    });

// A newer build may have changed the tables so that this build's DDL would fail; the open must still say
// "newer", and must not touch the file (not even the header byte that journal_mode rewrites).
TEST_F(Schema, NewerLogIsRefusedByTheWriterBeforeAnyByteChanges) {
  {
    auto c = open_plain(db_);
    ASSERT_TRUE(c.exec("CREATE TABLE events (seq INTEGER PRIMARY KEY, body BLOB) STRICT;"
                       "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL) "
                       "STRICT;"
                       "INSERT INTO meta VALUES ('schema_version', '2', 1);")
                    .has_value());
  }
  const std::string before = read_file(db_);
  auto clock = corvane::Clock::system();
  auto r = writer_worker::prepare(db_, EventScope::global(), *clock);
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind(), EventLogError::Kind::SchemaVersionTooNew) << r.error().message();
  const auto* too_new = r.error().get<EventLogError::SchemaVersionTooNew>();
  EXPECT_EQ(too_new->stored, 2u);
  EXPECT_EQ(too_new->supported, 1u);
  EXPECT_EQ(read_file(db_), before);
  EXPECT_FALSE(std::filesystem::exists(db_.string() + "-wal"));
}

TEST(SchemaStamp, ParsesOnlyPlainDecimal) {
  EXPECT_EQ(schema::parse_stamp("0"), 0u);
  EXPECT_EQ(schema::parse_stamp("+0004294967295"), 4294967295u);
  for (const char* bad : {"", "+", "1 ", "0x1", "1e0", "١"}) EXPECT_EQ(schema::parse_stamp(bad), std::nullopt) << bad;
}

}  // namespace schema_test
