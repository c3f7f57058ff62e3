#include "events/sqlite.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace sqlite_wrapper_test {

using namespace corvane::events;

class SqliteWrapper : public ::testing::Test {
 protected:
  sqlite::Connection open() {
    auto c = sqlite::Connection::open(dir_ / "w.db", sqlite::OPEN_READWRITE | sqlite::OPEN_CREATE, 1000);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  corvane::testkit::TempDir dir_;
};

TEST_F(SqliteWrapper, CachedStatementComesBackResetAndUnbound) {
  auto conn = open();
  {
    auto s = conn.cached("SELECT ?1");
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->bind_int64(1, 41).has_value());
    ASSERT_EQ(s->step().value(), sqlite::Step::Row);
    EXPECT_EQ(s->column_int64(0).value(), 41);
  }  // returned mid-row: must be reset, bindings cleared
  auto again = conn.cached("SELECT ?1");
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->step().value(), sqlite::Step::Row);
  EXPECT_TRUE(again->column_is_null(0));
}

TEST_F(SqliteWrapper, CloseFinalizesCachedStatementsFirst) {
  auto conn = open();
  ASSERT_TRUE(conn.exec("CREATE TABLE t(x INTEGER)").has_value());
  for (int i = 0; i < 3; ++i) {
    auto s = conn.cached("INSERT INTO t VALUES (?1)");
    ASSERT_TRUE(s->bind_int64(1, i).has_value());
    ASSERT_TRUE(s->run_no_rows().has_value());
  }
  // An unfinalized statement would make sqlite3_close fail with SQLITE_BUSY.
  EXPECT_TRUE(conn.close().has_value());
  EXPECT_FALSE(conn.is_open());
}

TEST_F(SqliteWrapper, CloseReportsAStatementStillAlive) {
  auto conn = open();
  auto s = conn.prepare("SELECT 1");
  ASSERT_TRUE(s.has_value());
  auto closed = conn.close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().code, sqlite::RC_BUSY);
}

TEST_F(SqliteWrapper, ErrorsCarryExtendedCodesAndTexts) {
  auto conn = open();
  ASSERT_TRUE(conn.exec("CREATE TABLE u(k BLOB NOT NULL); CREATE UNIQUE INDEX u_k ON u(k);").has_value());
  ASSERT_TRUE(conn.exec("INSERT INTO u VALUES (x'01')").has_value());

  auto dup = conn.prepare("INSERT INTO u VALUES (x'01')");
  auto step = dup->step();
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error().extended_code, sqlite::RC_CONSTRAINT_UNIQUE);
  EXPECT_EQ(step.error().code, sqlite::RC_CONSTRAINT);
  EXPECT_EQ(step.error().message(), "UNIQUE constraint failed: u.k (code 2067)");

  auto bind = dup->bind_int64(2, 1);
  ASSERT_FALSE(bind.has_value());
  EXPECT_EQ(bind.error().code, sqlite::RC_RANGE);

  auto rows = conn.prepare("SELECT 'text'");
  EXPECT_FALSE(rows->run_no_rows().has_value());
  ASSERT_EQ(rows->step().value(), sqlite::Step::Row);
  EXPECT_FALSE(rows->column_int64(0).has_value());

  auto bad = conn.prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, sqlite::RC_ERROR);
}

TEST_F(SqliteWrapper, EmptyBlobIsABlobNotNull) {
  auto conn = open();
  auto s = conn.prepare("SELECT typeof(?1)");
  ASSERT_TRUE(s->bind_blob(1, {}).has_value());
  ASSERT_EQ(s->step().value(), sqlite::Step::Row);
  EXPECT_EQ(s->column_text(0), "blob");
}

TEST_F(SqliteWrapper, DoublesAndNullsBindAndRealColumnsReadIntegersAsFloats) {
  auto conn = open();
  auto s = conn.prepare("SELECT ?1, typeof(?2), 7, 'x', NULL");
  ASSERT_TRUE(s->bind_double(1, 0.25).has_value());
  ASSERT_TRUE(s->bind_null(2).has_value());
  EXPECT_EQ(s->bind_double(3, 1.0).error().code, sqlite::RC_RANGE);
  EXPECT_EQ(s->bind_null(3).error().code, sqlite::RC_RANGE);
  ASSERT_EQ(s->step().value(), sqlite::Step::Row);
  EXPECT_EQ(s->column_double(0).value(), 0.25);
  EXPECT_EQ(s->column_text(1), "null");
  EXPECT_EQ(s->column_double(2).value(), 7.0);
  EXPECT_EQ(s->column_double(3).error().message(), "column 3 holds type 3, not a real (code 20)");
  EXPECT_FALSE(s->column_double(4).has_value());
}

}  // namespace sqlite_wrapper_test
