#include "events/reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "events/schema.h"
#include "events/sqlite.h"
#include "testkit/temp_dir.h"

namespace reader_test {

using namespace corvane::events;

// A log file written directly through SQLite, so that each test states exactly what its rows hold.
// `strict` gives the real schema; without it the table takes any storage type, which is how malformed
// columns are made.
class LogFile {
 public:
  explicit LogFile(bool strict = true) {
    auto c = sqlite::Connection::open(path, sqlite::OPEN_READWRITE | sqlite::OPEN_CREATE, 5000);
    EXPECT_TRUE(c.has_value());
    conn_.emplace(std::move(*c));
    if (strict) {
      auto ok = schema::ensure_schema(*conn_);
      EXPECT_TRUE(ok.has_value()) << ok.error().message();
    } else {
      EXPECT_TRUE(conn_->exec("CREATE TABLE events (seq INTEGER PRIMARY KEY, kind, payload, idempotency_key, "
                             "actor_id, created_at)")
                      .has_value());
    }
  }

  static std::string title_payload(std::int64_t seq) {
    return R"({"SessionTitleSet":{"session":"s","title":"t)" + std::to_string(seq) + R"("}})";
  }

  // A well-formed row: key bytes seq, seq+1, ...; actor "actor-<seq>"; created_at 1000 + seq.
  void put(std::int64_t seq, std::string_view kind, std::string_view payload = {}) {
    std::string p = payload.empty() ? title_payload(seq) : std::string(payload);
    exec_sql("INSERT INTO events (seq, kind, payload, idempotency_key, actor_id, created_at) VALUES (" +
             std::to_string(seq) + ", " + quote(kind) + ", " + quote(p) + ", " + key_hex(seq) + ", 'actor-" +
             std::to_string(seq) + "', " + std::to_string(1000 + seq) + ")");
  }

  // A row with each column given as an SQL expression.
  void put_raw(std::int64_t seq, const std::string& kind, const std::string& payload, const std::string& key,
               const std::string& actor = "'a'", const std::string& created = "1") {
    exec_sql("INSERT INTO events (seq, kind, payload, idempotency_key, actor_id, created_at) VALUES (" +
             std::to_string(seq) + ", " + kind + ", " + payload + ", " + key + ", " + actor + ", " + created + ")");
  }

  static std::string key_hex(std::int64_t seq) {
    std::string hex = "X'";
    for (int i = 0; i < 16; ++i) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>((seq + i) & 0xff));
      hex += b;
    }
    return hex + "'";
  }
  static std::string quote(std::string_view s) {
    std::string q = "'";
    for (char c : s) {
      if (c == '\'') q += '\'';
      q += c;
    }
    return q + "'";
  }

  void exec_sql(const std::string& sql) {
    auto r = conn_->exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message() << " in " << sql;
  }

  EventReader reader() {
    auto r = EventReader::open(path);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return std::move(*r);
  }

  corvane::testkit::TempDir dir;
  std::filesystem::path path = dir / "events.db";

 private:
  std::optional<sqlite::Connection> conn_;
};

std::vector<std::int64_t> seqs(const EventReader::Records& r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  std::vector<std::int64_t> out;
  if (r)
    for (const auto& rec : *r) out.push_back(rec.seq);
  return out;
}

// A kind no other test (nor an earlier run of this test in the process) has used.
std::string fresh_kind(std::string_view stem) {
  static std::atomic<int> n{0};
  return "test." + std::string(stem) + "." + std::to_string(::getpid()) + "." + std::to_string(n++);
}

// Rows 1..10: "k.x" at 3, 7 and 9, "k.z" at 5, "k.y" elsewhere.
class Queries : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::int64_t s = 1; s <= 10; ++s) log_.put(s, s == 3 || s == 7 || s == 9 ? "k.x" : s == 5 ? "k.z" : "k.y");
  }
  LogFile log_;
  EventReader reader_ = log_.reader();
};

TEST_F(Queries, EveryOperationOverOneFixture) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<std::string_view> x_and_z{"k.x", "k.z"};
  std::vector<std::string_view> x_twice{"k.x", "k.x"};
  std::vector<std::string_view> none;
  auto visited_until_stop = [&](std::vector<std::string_view> kinds, std::size_t stop_after) {
    std::vector<std::int64_t> seen;
    auto r = reader_.visit_kinds_between(kinds, 1, 10, [&](EventRecord rec) {
      seen.push_back(rec.seq);
      return seen.size() == stop_after ? Visit::Stop : Visit::Continue;
    });
    EXPECT_TRUE(r.has_value());
    return seen;
  };
  struct Case {
    const char* name;
    std::function<std::vector<std::int64_t>()> run;
    std::vector<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"read_all", [&] { return seqs(reader_.read_all()); }, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"between 2..4", [&] { return seqs(reader_.read_between(2, 4)); }, {2, 3, 4}},
      {"between 5..5", [&] { return seqs(reader_.read_between(5, 5)); }, {5}},
      {"between from > to", [&] { return seqs(reader_.read_between(7, 3)); }, {}},
      {"between beyond both ends", [&] { return seqs(reader_.read_between(-5, kMax)); }, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"kind over all", [&] { return seqs(reader_.read_kind_between(1, 10, "k.x")); }, {3, 7, 9}},
      {"kind within 4..8", [&] { return seqs(reader_.read_kind_between(4, 8, "k.x")); }, {7}},
      {"kind from > to", [&] { return seqs(reader_.read_kind_between(9, 3, "k.x")); }, {}},
      {"unknown kind", [&] { return seqs(reader_.read_kind_between(1, 10, "k.none")); }, {}},
      {"two kinds", [&] { return seqs(reader_.read_kinds_between(1, 10, x_and_z)); }, {3, 5, 7, 9}},
      {"a kind listed twice", [&] { return seqs(reader_.read_kinds_between(1, 10, x_twice)); }, {3, 7, 9}},
      {"no kinds", [&] { return seqs(reader_.read_kinds_between(1, 10, none)); }, {}},
      {"kinds within 4..6", [&] { return seqs(reader_.read_kinds_between(4, 6, x_and_z)); }, {5}},
      {"recent upto 8 limit 5", [&] { return seqs(reader_.recent_of_kind(8, "k.x", 5)); }, {7, 3}},
      {"recent limit 0", [&] { return seqs(reader_.recent_of_kind(10, "k.x", 0)); }, {}},
      {"recent limit 1", [&] { return seqs(reader_.recent_of_kind(10, "k.x", 1)); }, {9}},
      {"recent limit above i64", [&] { return seqs(reader_.recent_of_kind(kMax, "k.x", ~0ull)); }, {9, 7, 3}},
      {"visit all", [&] { return visited_until_stop(x_and_z, 99); }, {3, 5, 7, 9}},
      {"visit stops at once", [&] { return visited_until_stop(x_and_z, 1); }, {3}},
      {"visit with no kinds", [&] { return visited_until_stop(none, 1); }, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;

  auto latest = reader_.latest_of_kind("k.x");
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  EXPECT_EQ((*latest)->seq, 9);
  EXPECT_EQ(reader_.latest_of_kind("k.none").value(), std::nullopt);
  EXPECT_EQ(reader_.max_seq().value(), 10);
  EXPECT_EQ(reader_.read_at(11).value(), std::nullopt);
}

TEST_F(Queries, RecordCarriesEveryColumnAsStored) {
  auto at = reader_.read_at(5);
  ASSERT_TRUE(at.has_value() && at->has_value()) << (at ? "" : at.error().message());
  const EventRecord& r = **at;
  EXPECT_EQ(r.seq, 5);
  EXPECT_EQ(r.kind, "k.z");
  EXPECT_EQ(r.actor_id, "actor-5");
  EXPECT_EQ(r.created_at, 1005);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r.idempotency_key[i], 5 + i);
  auto* title = std::get_if<EventPayload::SessionTitleSet>(&r.payload.v);
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->title, "t5");
  // read_at selects no seq column; the same row through a seq-first statement must agree.
  EXPECT_EQ(reader_.read_between(5, 5).value().at(0), r);
}

TEST(Reader, EmptyLogAnswersNone) {
  LogFile log;
  auto reader = log.reader();
  EXPECT_TRUE(reader.read_all().value().empty());
  EXPECT_EQ(reader.max_seq().value(), std::nullopt);
  EXPECT_EQ(reader.latest_of_kind("k").value(), std::nullopt);
  EXPECT_EQ(reader.read_at(1).value(), std::nullopt);
}

TEST(Reader, KindColumnIsKeptWhenItDisagreesWithThePayload) {
  LogFile log;
  log.put(1, "file.freed", LogFile::title_payload(1));
  auto rows = log.reader().read_all().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "file.freed");
  EXPECT_TRUE(std::holds_alternative<EventPayload::SessionTitleSet>(rows[0].payload.v));
}

TEST(Reader, OpenFailsWithoutCreatingAnything) {
  corvane::testkit::TempDir dir;
  auto missing = dir / "nope" / "events.db";
  auto r = EventReader::open(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), EventLogError::Kind::Sqlite);
  // SQLite's message, then the path.
  EXPECT_NE(r.error().message().find("unable to open database file: " + missing.string()), std::string::npos)
      << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::exists(dir / "nope"));

  auto plain = dir / "events.db";
  ASSERT_FALSE(EventReader::open(plain).has_value());
  EXPECT_FALSE(std::filesystem::exists(plain));

  auto not_utf8 = EventReader::open(dir / std::string("\xff\xfe.db"));
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().kind(), EventLogError::Kind::Sqlite);
}

TEST(Reader, AFileWithoutTheEventsTableFailsEachQuery) {
  corvane::testkit::TempDir dir;
  auto c = sqlite::Connection::open(dir / "other.db", sqlite::OPEN_READWRITE | sqlite::OPEN_CREATE, 0);
  ASSERT_TRUE(c->exec("CREATE TABLE t (x)").has_value());
  auto reader = EventReader::open(dir / "other.db");
  ASSERT_TRUE(reader.has_value());
  auto r = reader->read_all();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), EventLogError::Kind::Sqlite);
  EXPECT_NE(r.error().message().find("no such table"), std::string::npos) << r.error().message();
}

// Nested objects, `depth` open at once, the outermost key naming no variant.
std::string nested(int depth) {
  std::string s;
  for (int i = 1; i < depth; ++i) s += R"({"Deep":)";
  s += "{}";
  s += std::string(depth - 1, '}');
  return s;
}

TEST(Decode, ObjectsThatDoNotDecodeAreKeptAndOtherTextIsCorruption) {
  struct Case {
    const char* name;
    std::string text;
    bool unrecognized;
  };
  const std::vector<Case> cases = {
      {"unknown variant", R"({"FutureThing":{"a":[1,2,{"b":null}]}})", true},
      {"empty object", "{}", true},
      {"missing required field", R"({"SessionTitleSet":{"title":"t"}})", true},
      {"tag Unrecognized", R"({"Unrecognized":"x"})", true},
      {"two members", R"({"SessionArchived":{"session":"s","archived":true},"SessionTitleSet":{"session":"s"}})", true},
      {"white space and escapes kept", " {\"X\" : \"caf\\u00e9 \xc3\xa9\" }\n", true},
      {"127 levels", nested(127), true},
      {"string", R"("RunStarted")", false},
      {"number", "42", false},
      {"array", R"([{"SessionTitleSet":{"session":"s"}}])", false},
      {"null", "null", false},
      {"true", "true", false},
      {"not JSON", "definitely not json", false},
      {"empty text", "", false},
      {"trailing text", R"({"SessionTitleSet":{"session":"s"}} x)", false},
      {"object then another", R"({"X":1}{"Y":2})", false},
      {"128 levels", nested(128), false},
  };
  for (const auto& c : cases) {
    auto r = EventRecord::decode(c.text, "test.decode.table", 4, "a", {}, 1);
    if (c.unrecognized) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      auto* u = std::get_if<EventPayload::Unrecognized>(&r->payload.v);
      ASSERT_NE(u, nullptr) << c.name;
      EXPECT_EQ(u->text, c.text) << c.name;
      EXPECT_EQ(r->kind, "test.decode.table");
      EXPECT_EQ(r->seq, 4);
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      ASSERT_EQ(r.error().kind(), EventLogError::Kind::Corruption) << c.name;
      // The typed decoder's own error follows the prefix, never the generic parser's.
      auto typed = EventPayload::from_json(c.text);
      ASSERT_FALSE(typed.has_value()) << c.name;
      EXPECT_EQ(r.error().get<EventLogError::Corruption>()->detail,
                "events.payload JSON decode failed: " + typed.error().message())
          << c.name;
    }
  }
}

TEST(Decode, OneWarningPerKindPerProcess) {
  const std::string first = fresh_kind("future");
  const std::string second = fresh_kind("future");
  const std::string unknown = R"({"FutureThing":{}})";
  LogFile a;
  a.put(1, first, unknown);
  a.put(2, first, unknown);
  a.put(3, second, unknown);
  a.put(4, first, LogFile::title_payload(4));
  LogFile b;
  b.put(1, first, unknown);

  corvane::log::Capture capture;
  ASSERT_EQ(a.reader().read_all().value().size(), 4u);
  ASSERT_EQ(b.reader().read_all().value().size(), 1u);

  const std::string message =
      "events.payload row is outside this build's typed vocabulary; surfacing it as EventPayload::Unrecognized";
  std::vector<std::string> warned;
  for (const auto& rec : capture.records()) {
    if (rec.target != "corvane_events::reader" || rec.message != message) continue;
    EXPECT_EQ(rec.level, corvane::log::Level::warn);
    warned.push_back(*rec.field("kind"));
    EXPECT_EQ(*rec.field("error"), EventPayload::from_json(unknown).error().message());
  }
  EXPECT_EQ(warned, (std::vector<std::string>{first, second}));
}

TEST(Decode, KindStaysWarnedEvenWhileWarningsAreOff) {
  const std::string kind = fresh_kind("quiet");
  LogFile log;
  log.put(1, kind, "{}");
  corvane::log::Capture capture;
  corvane::log::set_filter("off");
  ASSERT_TRUE(log.reader().read_all().has_value());
  corvane::log::set_filter("info");
  ASSERT_TRUE(log.reader().read_all().has_value());
  EXPECT_EQ(capture.count("corvane_events::reader",
                          "events.payload row is outside this build's typed vocabulary; surfacing it as "
                          "EventPayload::Unrecognized"),
            0u);
}

TEST(MalformedRows, EachFailsItsRowWithSqliteNamingTheColumn) {
  struct Case {
    const char* name;
    std::string kind, payload, key, actor, created;
    std::string expect;  // part of the error text
  };
  const std::string ok_payload = LogFile::quote(LogFile::title_payload(2));
  const std::string key = LogFile::key_hex(2);
  const std::vector<Case> cases = {
      {"15-byte key", "'k'", ok_payload, "X'000102030405060708090a0b0c0d0e'", "'a'", "1",
       "index 3 (blob): could not convert slice to array"},
      {"17-byte key", "'k'", ok_payload, "X'000102030405060708090a0b0c0d0e0f10'", "'a'", "1",
       "index 3 (blob): could not convert slice to array"},
      {"key stored as text", "'k'", ok_payload, "'0123456789abcdef'", "'a'", "1", "type text at index 3"},
      {"key NULL", "'k'", ok_payload, "NULL", "'a'", "1", "type null at index 3"},
      {"payload stored as a blob", "'k'", "CAST(" + ok_payload + " AS BLOB)", key, "'a'", "1", "type blob at index 1"},
      {"payload not UTF-8", "'k'", "CAST(X'7b22ff227d' AS TEXT)", key, "'a'", "1", "invalid UTF-8 text at index 1"},
      {"actor not UTF-8", "'k'", ok_payload, key, "CAST(X'c3' AS TEXT)", "1", "invalid UTF-8 text at index 2"},
      {"kind not UTF-8", "CAST(X'eda080' AS TEXT)", ok_payload, key, "'a'", "1", "index 5"},
      {"created_at as text", "'k'", ok_payload, key, "'a'", "'1'", "type text at index 4"},
      {"created_at as real", "'k'", ok_payload, key, "'a'", "1.5", "type real at index 4"},
  };
  for (const auto& c : cases) {
    LogFile log(false);
    log.put(1, "k");
    log.put_raw(2, c.kind, c.payload, c.key, c.actor, c.created);
    log.put(3, "k");
    auto reader = log.reader();
    auto all = reader.read_between(1, 3);
    ASSERT_FALSE(all.has_value()) << c.name;
    EXPECT_EQ(all.error().kind(), EventLogError::Kind::Sqlite) << c.name;
    EXPECT_NE(all.error().message().find(c.expect), std::string::npos) << c.name << ": " << all.error().message();
    // The row alone fails; its neighbours still read.
    std::vector<RowOutcome> outcomes;
    ASSERT_TRUE(reader.read_between_outcomes(1, 3, outcomes).has_value()) << c.name;
    ASSERT_EQ(outcomes.size(), 3u) << c.name;
    EXPECT_TRUE(outcomes[0].has_value() && outcomes[2].has_value()) << c.name;
    EXPECT_FALSE(outcomes[1].has_value()) << c.name;
  }
}

TEST(MalformedRows, ReadAtReportsPositionsWithoutTheSeqColumn) {
  LogFile log(false);
  log.put_raw(1, "'k'", LogFile::quote(LogFile::title_payload(1)), "X'00'");
  auto r = log.reader().read_at(1);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("index 2 (blob): could not convert slice to array"), std::string::npos)
      << r.error().message();
}

TEST(MalformedRows, CorruptRowInTheMiddle) {
  LogFile log;
  const std::string kind = fresh_kind("mid");
  log.put(1, kind);
  log.put(2, kind, "[1]");
  log.put(3, kind);
  auto reader = log.reader();

  std::vector<RowOutcome> outcomes{std::unexpected(EventLogError::invalid_input("kept"))};
  ASSERT_TRUE(reader.read_between_outcomes(1, 3, outcomes).has_value());
  ASSERT_EQ(outcomes.size(), 4u);  // appended after what the caller had
  EXPECT_EQ(outcomes[1]->seq, 1);
  ASSERT_FALSE(outcomes[2].has_value());
  EXPECT_EQ(outcomes[2].error().kind(), EventLogError::Kind::Corruption);
  EXPECT_EQ(outcomes[3]->seq, 3);

  auto between = reader.read_between(1, 3);
  ASSERT_FALSE(between.has_value());
  EXPECT_EQ(between.error().message(), outcomes[2].error().message());
  EXPECT_FALSE(reader.read_kind_between(1, 3, kind).has_value());

  // A visitor that stops before the corrupt row never reaches it.
  std::vector<std::string_view> kinds{kind};
  int calls = 0;
  EXPECT_TRUE(reader.visit_kinds_between(kinds, 1, 3, [&](EventRecord) { return ++calls, Visit::Stop; }).has_value());
  EXPECT_EQ(calls, 1);
  auto visit_all = reader.visit_kinds_between(kinds, 1, 3, [&](EventRecord) { return Visit::Continue; });
  ASSERT_FALSE(visit_all.has_value());
  EXPECT_EQ(visit_all.error().kind(), EventLogError::Kind::Corruption);

  // A failed call leaves the reader usable.
  EXPECT_EQ(seqs(reader.read_between(3, 3)), (std::vector<std::int64_t>{3}));
}

}  // namespace reader_test
