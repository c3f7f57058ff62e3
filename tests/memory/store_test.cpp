#include "memory/memory_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/log/log.h"
#include "memory/rows.h"
#include "memory/schema.h"
#include "memory/vector_extension.h"
#include "store_fixture.h"

namespace store_test {

using namespace memory_test;
using corvane::memory::MemoryError;
namespace store = corvane::memory::store;

TEST(ReaderCount, ClampsTheProcessorCountToTwoThroughEight) {
  struct Case {
    std::optional<std::size_t> cpus;
    std::size_t readers;
  } cases[] = {{1, 2}, {2, 2}, {3, 3}, {8, 8}, {12, 8}, {16, 8}, {std::nullopt, 4}};
  for (const auto& c : cases) EXPECT_EQ(corvane::memory::reader_count_for(c.cpus), c.readers);
  ASSERT_TRUE(corvane::memory::available_processors().has_value());
  EXPECT_GE(*corvane::memory::available_processors(), 1u);
}

class MemoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { register_vec(); }
  corvane::testkit::TempDir dir_;
  std::filesystem::path db_ = dir_ / "memory.db";
};

TEST_F(MemoryStoreTest, EveryConnectionHasTheVectorExtensionAndReadersRefuseWrites) {
  auto s = open_store(db_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->reader_count(), corvane::memory::reader_count_for(corvane::memory::available_processors()));
  {
    auto w = s->lock_writer();
    EXPECT_EQ(query_text(w.connection(), "SELECT vec_version()"), "v0.1.9");
    EXPECT_EQ(query_text(w.connection(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_int(w.connection(), "PRAGMA foreign_keys"), 1);
  }
  // Hold every reader at once so that each connection is seen.
  std::vector<corvane::memory::ReaderPool::Lease> leases;
  for (std::size_t i = 0; i < s->reader_count(); ++i) leases.push_back(s->readers().checkout());
  for (auto& lease : leases) {
    auto& c = lease.connection();
    EXPECT_EQ(query_text(c, "SELECT vec_version()"), "v0.1.9");
    EXPECT_EQ(query_int(c, "PRAGMA query_only"), 1);
    EXPECT_EQ(query_int(c, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(query_int(c, "PRAGMA cache_size"), -8000);  // set on first checkout, not at open
    auto write = c.exec("INSERT INTO meta(key, value, updated_at) VALUES ('k', 'v', 1)");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().code, SQLITE_READONLY);
  }
  std::set<std::size_t> slots;
  for (auto& lease : leases) slots.insert(lease.slot());
  EXPECT_EQ(slots.size(), s->reader_count());
}

TEST_F(MemoryStoreTest, WithEveryReaderBusyAReadWaitsForItsStartSlot) {
  auto s = open_store(db_);
  ASSERT_TRUE(s);
  auto& pool = s->readers();
  const std::size_t n = pool.size();
  std::vector<std::optional<corvane::memory::ReaderPool::Lease>> held;
  for (std::size_t i = 0; i < n; ++i) {
    held.emplace_back(pool.checkout());
    ASSERT_EQ(held.back()->slot(), i);  // each start index finds its own slot free
  }
  std::promise<std::size_t> waiting;
  pool.set_wait_observer([&](std::size_t slot) { waiting.set_value(slot); });
  std::size_t got = n;
  std::thread reader([&] {
    auto lease = pool.checkout();  // start index n: slot 0
    got = lease.slot();
  });
  EXPECT_EQ(waiting.get_future().get(), 0u);
  held[1].reset();  // another slot frees first
  held[0].reset();
  reader.join();
  EXPECT_EQ(got, 0u);
  pool.set_wait_observer({});
}

TEST(ReaderPoolFirstUse, RunsOncePerReaderUnderItsLockAndAgainAfterAFailure) {
  std::vector<sqlite::Connection> conns;
  for (int i = 0; i < 2; ++i) {
    auto c = sqlite::Connection::open(":memory:", sqlite::OPEN_READWRITE | sqlite::OPEN_CREATE, 5000);
    ASSERT_TRUE(c.has_value());
    conns.push_back(std::move(*c));
  }
  std::vector<sqlite::Connection*> seen;
  bool fail_next = true;
  corvane::memory::ReaderPool pool(std::move(conns), [&](sqlite::Connection& c) {
    seen.push_back(&c);
    const bool ok = !fail_next;
    fail_next = false;
    return ok;
  });
  std::vector<std::size_t> slots;
  for (int i = 0; i < 6; ++i) slots.push_back(pool.checkout().slot());
  EXPECT_EQ(slots, (std::vector<std::size_t>{0, 1, 0, 1, 0, 1}));
  // Slot 0 failed its first time and is tried once more; slot 1 succeeded at once; then never again.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], seen[2]);
  EXPECT_NE(seen[0], seen[1]);
}

TEST_F(MemoryStoreTest, AReaderSeesTheWritersCommitsAndAFailedTransactionLeavesNothing) {
  auto s = open_store(db_);
  ASSERT_TRUE(s);
  const std::string insert =
      "INSERT INTO entries(tier, scope, kind, content, session_id, actor_role, created_at, event_ts) "
      "VALUES ('short', 'user', 'text', 'kept', 's', 'r', 1, 1)";
  ASSERT_TRUE(s->write_transaction([&](sqlite::Connection& c) -> std::expected<void, MemoryError> {
                 if (auto r = c.exec(insert); !r) return std::unexpected(MemoryError(r.error()));
                 return {};
               }).has_value());
  auto failed = s->write_transaction([&](sqlite::Connection& c) -> std::expected<void, MemoryError> {
    if (auto r = c.exec(insert); !r) return std::unexpected(MemoryError(r.error()));
    // The last statement fails: the first must not survive.
    if (auto r = c.exec("INSERT INTO entries(tier, scope) VALUES ('long', 'user')"); !r) {
      return std::unexpected(MemoryError(r.error()));
    }
    return {};
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), MemoryError::Kind::Sqlite);
  EXPECT_EQ(s->with_reader([](sqlite::Connection& c) { return query_int(c, "SELECT count(*) FROM entries"); }), 1);
  auto w = s->lock_writer();
  EXPECT_FALSE(w.connection().in_transaction());
}

TEST_F(MemoryStoreTest, RemovingDatabaseFilesSkipsMissingOnesAndStopsAtTheFirstFailure) {
  const std::string p = db_.string();
  // Nothing there: success.
  EXPECT_TRUE(MemoryStore::remove_database_files(db_).has_value());
  // Only the file itself.
  corvane::testkit::write_file(db_, "x");
  EXPECT_TRUE(MemoryStore::remove_database_files(db_).has_value());
  EXPECT_FALSE(std::filesystem::exists(db_));
  // All four.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) corvane::testkit::write_file(p + suffix, "x");
  EXPECT_TRUE(MemoryStore::remove_database_files(db_).has_value());
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(std::filesystem::exists(p + suffix));

  // A -wal that cannot be deleted (a directory with something in it, whoever runs the test) stops the
  // removal; the files after it stay.
  std::filesystem::create_directories(p + "-wal/held");
  for (const char* suffix : {"", "-shm", "-journal"}) corvane::testkit::write_file(p + suffix, "x");
  auto r = MemoryStore::remove_database_files(db_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MemoryError::Kind::DatabaseFile);
  EXPECT_EQ(r.error().message(),
            "could not delete obsolete memory database `" + p + "-wal`: Directory not empty (os error 39)");
  for (const char* suffix : {"", "-shm", "-journal"}) EXPECT_TRUE(std::filesystem::exists(p + suffix)) << suffix;
}

// ---- registration of the vector extension ----

std::atomic<int> g_calls{0};
std::atomic<int> g_fail_first{0};

int counting_registrar(void (*entry)()) {
  ++g_calls;
  if (g_fail_first.exchange(0)) return SQLITE_NOMEM;
  return sqlite3_auto_extension(entry);
}

class VectorExtension : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = 0;
    g_fail_first = 0;
  }
  corvane::testkit::TempDir dir_;
};

TEST_F(VectorExtension, AFailedRegistrationIsRetriedAndASuccessfulOneIsNotRepeated) {
  store::VectorExtensionRegistration reg(store::bundled_vector_extension(), &counting_registrar);
  g_fail_first = 1;
  auto first = reg.ensure_registered();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "sqlite: sqlite3_auto_extension rejected the sqlite-vec entry point (code 7)");
  EXPECT_FALSE(reg.registered());
  ASSERT_TRUE(reg.ensure_registered().has_value());
  EXPECT_TRUE(reg.registered());
  EXPECT_EQ(g_calls, 2);

  // Two stores opened one after the other register once.
  ASSERT_TRUE(MemoryStore::open(dir_ / "a.db", reg).has_value());
  ASSERT_TRUE(MemoryStore::open(dir_ / "b.db", reg).has_value());
  EXPECT_EQ(g_calls, 2);
}

TEST_F(VectorExtension, AConcurrentFirstUseRegistersOnce) {
  store::VectorExtensionRegistration reg(store::bundled_vector_extension(), &counting_registrar);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ok += reg.ensure_registered().has_value() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(g_calls, 1);
}

bool mapped(const std::filesystem::path& p) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(p.string()) != std::string::npos) return true;
  }
  return false;
}

TEST_F(VectorExtension, AnAlteredOrMissingFileIsRefusedBeforeAnythingIsLoaded) {
  const auto bundled = store::bundled_vector_extension();
  std::string bytes = corvane::testkit::read_file(bundled.path);
  ASSERT_GT(bytes.size(), 4096u);
  bytes[bytes.size() / 2] ^= 0x01;
  const auto altered = dir_ / "vec0.so";
  corvane::testkit::write_file(altered, bytes);

  store::VectorExtensionRegistration reg({altered, store::kSqliteVecBlake3}, &counting_registrar);
  auto r = reg.ensure_registered();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MemoryError::Kind::Sqlite);
  EXPECT_NE(r.error().message().find("the sqlite-vec extension `" + altered.string() +
                                     "` does not match its pinned BLAKE3 digest: expected " +
                                     std::string(store::kSqliteVecBlake3) + ", found "),
            std::string::npos)
      << r.error().message();
  EXPECT_EQ(g_calls, 0);
  EXPECT_FALSE(mapped(altered));

  // The open fails the same way and creates no database.
  auto opened = MemoryStore::open(dir_ / "memory.db", reg);
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "memory.db"));

  store::VectorExtensionRegistration missing({dir_ / "absent.so", store::kSqliteVecBlake3}, &counting_registrar);
  auto m = missing.ensure_registered();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "sqlite: cannot read the sqlite-vec extension `" + (dir_ / "absent.so").string() +
                                     "`: No such file or directory (os error 2) (code 14)");
  EXPECT_EQ(g_calls, 0);
}

TEST_F(VectorExtension, TheBundledFileMatchesThePinnedDigest) {
  const auto bundled = store::bundled_vector_extension();
  EXPECT_EQ(corvane::hash::to_hex(corvane::hash::blake3(corvane::testkit::read_file(bundled.path))),
            store::kSqliteVecBlake3);
}

// ---- reading rows ----

TEST_F(MemoryStoreTest, RowsReadByPositionWithFixedTypes) {
  auto s = open_store(db_);
  ASSERT_TRUE(s);
  auto w = s->lock_writer();
  auto& c = w.connection();
  auto stmt = c.prepare("SELECT 7, 'text', 2, NULL, 0.5, X'FF', 'x'");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_EQ(stmt->step().value(), sqlite::Step::Row);
  namespace rows = corvane::memory::rows;
  EXPECT_EQ(rows::read_i64(*stmt, 0).value(), 7);
  EXPECT_EQ(rows::read_text(*stmt, 1).value(), "text");
  EXPECT_EQ(rows::read_f64(*stmt, 2).value(), 2.0);  // an integer in a real column
  EXPECT_EQ(rows::read_opt_text(*stmt, 3).value(), std::nullopt);
  EXPECT_FALSE(rows::read_text(*stmt, 3).has_value());  // NULL where a value is required
  EXPECT_FALSE(rows::read_i64(*stmt, 1).has_value());   // text in an integer column is not converted
  EXPECT_EQ(rows::read_f64(*stmt, 4).value(), 0.5);
  EXPECT_FALSE(rows::read_text(*stmt, 5).has_value());  // a blob is not text
  EXPECT_EQ(rows::read_i64(*stmt, 7).error().message(), "invalid column index: 7 (code 25)");

  auto bad_utf8 = c.prepare("SELECT CAST(X'C328' AS TEXT)");
  ASSERT_EQ(bad_utf8->step().value(), sqlite::Step::Row);
  EXPECT_FALSE(rows::read_text(*bad_utf8, 0).has_value());
}

TEST_F(MemoryStoreTest, BackfillCandidatesReadInColumnOrderAndStopAtTheFirstBadRow) {
  auto s = open_store(db_);
  ASSERT_TRUE(s);
  auto w = s->lock_writer();
  auto& c = w.connection();
  auto stmt = c.prepare("SELECT * FROM (VALUES (1, 'a', 0, 'user', 'short', 's1', 10), (2, 'b', 'x', 'user', 'short', "
                        "'s1', 11))");
  ASSERT_TRUE(stmt.has_value());
  auto first = corvane::memory::sweeper::next_candidate(*stmt);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, (corvane::memory::BackfillCandidate{1, "a", 0, "user", "short", "s1", 10}));
  EXPECT_FALSE(corvane::memory::sweeper::next_candidate(*stmt).has_value());
  auto empty = c.prepare("SELECT 1, 'a', 0, 'u', 't', 's', 1 WHERE 0");
  EXPECT_EQ(corvane::memory::sweeper::next_candidate(*empty).value(), std::nullopt);
}

}  // namespace store_test
