#include "memory/schema.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/log/log.h"
#include "store_fixture.h"

namespace schema_test {

using namespace memory_test;
using corvane::memory::MemoryError;
namespace schema = corvane::memory::schema;

const std::string kCurrentModel = "perplexity/pplx-embed-v1-0.6b";

std::string mismatch(std::string_view model, std::string_view dim) {
  return "memory.db vectors were embedded with " + std::string(model) + " (" + std::string(dim) +
         " dims), but this build embeds with perplexity/pplx-embed-v1-0.6b (1024 dims); the store must be "
         "re-embedded before it can be opened";
}
std::string unreadable(std::string_view v) {
  return "memory.db has an unreadable schema version stamp: `" + std::string(v) + "`";
}

class MemorySchema : public ::testing::Test {
 public:
  void SetUp() override { register_vec(); }

  // A file in the current format, closed again.
  void make_current() { open_store(db_); }
  void alter(std::string_view sql) {
    auto c = raw(db_);
    exec_ok(c, sql);
  }

  corvane::testkit::TempDir dir_;
  std::filesystem::path db_ = dir_ / "memory.db";
};

TEST_F(MemorySchema, EachFileStateIsCreatedAdoptedOrRefusedUntouched) {
  struct Case {
    const char* name;
    std::function<void(MemorySchema&)> setup;
    std::string error;  // empty: the open succeeds
    // On success: the version text and the model stamp the file ends with.
    std::string version = "1";
    std::string model = kCurrentModel;
  };
  auto version = [](std::string v) {
    return [v](MemorySchema& t) {
      t.make_current();
      t.alter("UPDATE meta SET value = '" + v + "' WHERE key = 'schema_version'");
    };
  };
  const Case cases[] = {
      {"missing", [](MemorySchema&) {}, ""},
      {"empty", [](MemorySchema& t) { corvane::testkit::write_file(t.db_, ""); }, ""},
      {"new", [](MemorySchema& t) { t.alter("CREATE TABLE unrelated(x)"); }, ""},
      {"entries without meta", [](MemorySchema& t) { t.make_current(); t.alter("DROP TABLE meta"); }, ""},
      {"meta without version",
       [](MemorySchema& t) { t.make_current(); t.alter("DELETE FROM meta WHERE key = 'schema_version'"); }, ""},
      {"v1", [](MemorySchema& t) { t.make_current(); }, ""},
      {"+1", version("+1"), "", "+1"},
      {" 1", version(" 1"), unreadable(" 1")},
      {"0", version("0"), unreadable("0")},
      {"-1", version("-1"), unreadable("-1")},
      {"abc", version("abc"), unreadable("abc")},
      {"4294967296", version("4294967296"), unreadable("4294967296")},
      {"2", version("2"),
       "memory.db is at schema version 2, but this build only understands version 1; it was written by a newer "
       "Brisklode"},
      {"other model",
       [](MemorySchema& t) {
         t.make_current();
         t.alter("UPDATE meta SET value = 'acme/embed' WHERE key = 'embedding_model'");
       },
       mismatch("acme/embed", "1024")},
      {"dim 01024",
       [](MemorySchema& t) {
         t.make_current();
         t.alter("UPDATE meta SET value = '01024' WHERE key = 'embedding_dim'");
       },
       mismatch(kCurrentModel, "01024")},
      {"legacy model, other dim",
       [](MemorySchema& t) {
         t.make_current();
         t.alter("UPDATE meta SET value = 'perplexity/pplx-embed-v1-4b' WHERE key = 'embedding_model'");
       },
       mismatch("perplexity/pplx-embed-v1-4b", "1024")},
      {"other model, legacy dim",
       [](MemorySchema& t) {
         t.make_current();
         t.alter("UPDATE meta SET value = '2560' WHERE key = 'embedding_dim'");
       },
       mismatch(kCurrentModel, "2560")},
      // The stamps are checked before the version.
      {"stamp before version",
       [](MemorySchema& t) {
         t.make_current();
         t.alter("UPDATE meta SET value = '2' WHERE key = 'schema_version';"
                 "UPDATE meta SET value = 'acme/embed' WHERE key = 'embedding_model'");
       },
       mismatch("acme/embed", "1024")},
      // Treated as new: the stored version is overwritten, the stamps kept and checked.
      {"meta without entries",
       [](MemorySchema& t) {
         t.alter("CREATE TABLE meta (key TEXT PRIMARY KEY, value BLOB NOT NULL, updated_at INTEGER NOT NULL);"
                 "INSERT INTO meta VALUES ('schema_version', '7', 0), ('embedding_model', "
                 "'perplexity/pplx-embed-v1-0.6b', 0), ('embedding_dim', '1024', 0)");
       },
       ""},
      {"meta without entries, other stamp",
       [](MemorySchema& t) {
         t.alter("CREATE TABLE meta (key TEXT PRIMARY KEY, value BLOB NOT NULL, updated_at INTEGER NOT NULL);"
                 "INSERT INTO meta VALUES ('embedding_model', 'acme/embed', 0)");
       },
       mismatch("acme/embed", "1024")},
      {"garbage", [](MemorySchema& t) { corvane::testkit::write_file(t.db_, std::string(8192, 'g')); },
       "sqlite: file is not a database (code 26)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    c.setup(*this);
    const std::string before = file_digest(db_);
    corvane::log::Capture capture;
    auto store = MemoryStore::open(db_);
    EXPECT_EQ(capture.records().size(), 0u);
    if (!c.error.empty()) {
      ASSERT_FALSE(store.has_value());
      EXPECT_EQ(store.error().message(), c.error);
      EXPECT_EQ(file_digest(db_), before) << "a refused file must stay as it was";
      continue;
    }
    ASSERT_TRUE(store.has_value()) << store.error().message();
    auto w = (*store)->lock_writer();
    EXPECT_EQ(query_text(w.connection(), "SELECT CAST(value AS TEXT) FROM meta WHERE key = 'schema_version'"),
              c.version);
    EXPECT_EQ(query_text(w.connection(), "SELECT CAST(value AS TEXT) FROM meta WHERE key = 'embedding_model'"),
              c.model);
    EXPECT_EQ(query_text(w.connection(), "SELECT CAST(value AS TEXT) FROM meta WHERE key = 'embedding_dim'"), "1024");
  }
}

TEST_F(MemorySchema, ANewFileHasEveryObjectAndASecondOpenWritesNothing) {
  {
    auto store = open_store(db_);
    ASSERT_TRUE(store);
    auto w = store->lock_writer();
    auto& c = w.connection();
    EXPECT_EQ(query_int(c, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('entries', "
                           "'entry_relations', 'injected_facts', 'meta', 'recall_processed_seq', "
                           "'compaction_processed_seq', 'short_temp_processed_seq', 'entry_audit', "
                           "'consolidation_drafts', 'consolidation_claims', 'session_compactions', 'drain_locks', "
                           "'consolidations', 'compaction_outbox', 'short_temp', 'vec_index', 'fts')"),
              17);
    EXPECT_EQ(query_int(c, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 15 + 2 + 1 + 2 + 3 + 1);
    EXPECT_EQ(query_int(c, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 4);
    // The schema's own meta rows carry whole seconds, not microseconds.
    EXPECT_EQ(query_int(c, "SELECT count(*) FROM meta WHERE updated_at BETWEEN 1000000000 AND 99999999999"), 3);
    EXPECT_EQ(query_text(c, "SELECT sql FROM sqlite_master WHERE name = 'fts'").value_or("").find(
                  "tokenize='porter unicode61 remove_diacritics 2'") != std::string::npos,
              true);
  }
  const std::string before = file_digest(db_);
  ASSERT_TRUE(open_store(db_));
  EXPECT_EQ(file_digest(db_), before);
}

// A file at the current version is opened without writing only when it lacks nothing: whatever is missing
// of the format is put back.
TEST_F(MemorySchema, ACurrentFileMissingPartOfTheFormatGetsItBack) {
  struct Case {
    const char* name;
    const char* alter;
    const char* check;  // counts 1 once restored
  } cases[] = {
      {"index", "DROP INDEX idx_entries_scope",
       "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_entries_scope'"},
      {"trigger", "DROP TRIGGER vec_after_delete",
       "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'vec_after_delete'"},
      {"table", "DROP TABLE drain_locks", "SELECT count(*) FROM sqlite_master WHERE name = 'drain_locks'"},
      {"stamp row", "DELETE FROM meta WHERE key = 'embedding_dim'",
       "SELECT count(*) FROM meta WHERE key = 'embedding_dim' AND CAST(value AS TEXT) = '1024'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    make_current();
    alter(c.alter);
    {
      auto check = raw(db_);
      EXPECT_EQ(query_int(check, c.check), 0);
    }
    auto store = open_store(db_);
    ASSERT_TRUE(store);
    auto w = store->lock_writer();
    EXPECT_EQ(query_int(w.connection(), c.check), 1);
    EXPECT_EQ(query_text(w.connection(), "SELECT CAST(value AS TEXT) FROM meta WHERE key = 'schema_version'"), "1");
  }
}

TEST_F(MemorySchema, ALegacyStoreIsDiscardedWithOneWarningAndRebuiltEmpty) {
  make_current();
  alter("INSERT INTO entries(tier, scope, kind, content, session_id, actor_role, created_at, event_ts) "
        "VALUES ('short', 'user', 'text', 'old', 's', 'r', 1, 1);"
        "UPDATE meta SET value = 'perplexity/pplx-embed-v1-4b' WHERE key = 'embedding_model';"
        "UPDATE meta SET value = '2560' WHERE key = 'embedding_dim'");
  corvane::log::Capture capture;
  auto store = MemoryStore::open(db_);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, corvane::log::Level::warn);
  EXPECT_EQ(records[0].target, "corvane_memory::store");
  EXPECT_EQ(records[0].message, "discarding obsolete memory database before rebuilding it for the current embedder");
  EXPECT_EQ(*records[0].field("path"), db_.string());
  EXPECT_EQ(*records[0].field("legacy_model"), "perplexity/pplx-embed-v1-4b");
  EXPECT_EQ(*records[0].field("legacy_dim"), "2560");
  auto w = (*store)->lock_writer();
  EXPECT_EQ(query_int(w.connection(), "SELECT count(*) FROM entries"), 0);
  EXPECT_EQ(query_text(w.connection(), "SELECT CAST(value AS TEXT) FROM meta WHERE key = 'embedding_model'"),
            kCurrentModel);
}

TEST(SchemaVersionText, OnlyDigitsWithAnOptionalPlusWithin32Bits) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> v;
  } cases[] = {{"1", 1},          {"+1", 1},        {"0", 0},           {"4294967295", 4294967295u},
               {"4294967296", {}}, {" 1", {}},       {"1 ", {}},         {"-1", {}},
               {"abc", {}},        {"", {}},         {"+", {}},          {"++1", {}},
               {"0x1", {}},        {"１", {}}};
  for (const auto& c : cases) EXPECT_EQ(schema::parse_schema_version(c.text), c.v) << c.text;
}

}  // namespace schema_test
