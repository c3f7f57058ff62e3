// vec_index rows, injected facts and meta values on a real store with the real vector extension.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "entries_fixture.h"
#include "memory/rows.h"
#include "memory/vec_index.h"

namespace tables_test {

using namespace memory_test;
using corvane::memory::MemoryError;
namespace vec_index = corvane::memory::vec_index;
namespace embedding = corvane::memory::embedding;
using Ids = std::vector<std::int64_t>;

class TablesTest : public StoreTest {
 protected:
  std::int64_t vec_rows() {
    auto w = store_->lock_writer();
    return query_int(w.connection(), "SELECT COUNT(*) FROM vec_index");
  }
};

TEST_F(TablesTest, VectorRowsMustBeExactlyTheEmbeddingWide) {
  for (std::size_t width : {768u, 1023u, 1025u, 0u}) {
    std::vector<std::int8_t> v(width, 1);
    auto w = store_->lock_writer();
    auto r = vec_index::insert_row(w.connection(), 42, v, "user", "long", "s", 7);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(MemoryError::Kind::Sqlite));
    EXPECT_EQ(r.error().message(),
              "sqlite: vec_index row 42: embedding is " + std::to_string(width) + " wide, expected 1024 (code 1)");
  }
  EXPECT_EQ(vec_rows(), 0);

  std::vector<std::int8_t> v(1024, 0);
  v[0] = -128;
  v[1023] = 127;
  {
    auto w = store_->lock_writer();
    ASSERT_TRUE(vec_index::insert_row(w.connection(), 42, v, "project:p", "short", "s-1", 99).has_value());
    // Stored as the same int8 bytes, with its metadata beside it.
    auto stored = corvane::memory::rows::query_one(w.connection(), corvane::memory::rows::STORED_VECTOR_SQL,
                                                   {corvane::memory::SqlValue(std::int64_t{42})},
                                                   corvane::memory::rows::stored_vector);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    ASSERT_EQ(stored->size(), 1024u);
    EXPECT_EQ(static_cast<std::int8_t>((*stored)[0]), -128);
    EXPECT_EQ((*stored)[1023], 127);
    EXPECT_EQ(query_text(w.connection(), "SELECT scope || tier || session_id || event_ts FROM vec_index WHERE rowid = 42"),
              "project:pshorts-199");
    // A second row under the same id is refused by the index, not replaced.
    EXPECT_FALSE(vec_index::insert_row(w.connection(), 42, v, "user", "long", "s", 1).has_value());
  }
  EXPECT_EQ(vec_rows(), 1);
}

TEST(VectorLiteral, RendersSignedDecimalsWithoutBlanks) {
  const std::int8_t small[] = {-3, 0, 127, -128, 1};
  EXPECT_EQ(embedding::int8_vector_literal(small), "[-3,0,127,-128,1]");
  EXPECT_EQ(embedding::int8_vector_literal({}), "[]");
  std::vector<std::int8_t> zeros(1024, 0);
  std::string want = "[0";
  for (int i = 1; i < 1024; ++i) want += ",0";
  want += "]";
  EXPECT_EQ(embedding::int8_vector_literal(zeros), want);
}

TEST_F(TablesTest, InjectedFactsRecordReplacePruneAndFailAsOneBatch) {
  const auto a = add({.scope = "user"});
  const auto b = add({.scope = "user"});
  auto sorted = [](Ids v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  ASSERT_TRUE(store_->record_injected_facts("s1", Ids{a, b}, 100).has_value());
  ASSERT_TRUE(store_->record_injected_facts("s1", Ids{a}, 300).has_value());  // a takes the later time
  ASSERT_TRUE(store_->record_injected_facts("s2", Ids{a}, 100).has_value());
  EXPECT_EQ(sorted(store_->injected_fact_ids("s1").value()), sorted(Ids{a, b}));

  // An id naming no entry fails the whole call: b's new time is not kept either.
  auto bad = store_->record_injected_facts("s1", Ids{b, 9999}, 500);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("FOREIGN KEY constraint failed"));

  // A cutoff equal to a row's time removes it; later rows and other sessions stay.
  EXPECT_EQ(store_->prune_injected_facts("s1", 100).value(), 1);
  EXPECT_EQ(store_->injected_fact_ids("s1").value(), Ids{a});
  EXPECT_EQ(store_->injected_fact_ids("s2").value(), Ids{a});
  EXPECT_EQ(store_->prune_injected_facts("s1", 299).value(), 0);
  EXPECT_EQ(store_->injected_fact_ids("nobody").value(), Ids{});
}

TEST_F(TablesTest, RecordingNothingDoesNotWaitForTheWriter) {
  auto held = store_->lock_writer();
  std::thread t([&] { EXPECT_TRUE(store_->record_injected_facts("s1", Ids{}, 1).has_value()); });
  t.join();
}

TEST_F(TablesTest, MetaValuesAreBytesReplacedInPlace) {
  EXPECT_EQ(store_->meta_get("last_query_embedding:s1").value(), std::nullopt);
  const std::vector<std::uint8_t> first{1, 2, 3}, second{};
  ASSERT_TRUE(store_->meta_put("last_query_embedding:s1", first, 10).has_value());
  EXPECT_EQ(store_->meta_get("last_query_embedding:s1").value(), first);
  ASSERT_TRUE(store_->meta_put("last_query_embedding:s1", second, 20).has_value());
  EXPECT_EQ(store_->meta_get("last_query_embedding:s1").value(), second);  // empty, not absent
  {
    auto w = store_->lock_writer();
    EXPECT_EQ(query_text(w.connection(),
                         "SELECT COUNT(*) || ':' || updated_at FROM meta WHERE key = 'last_query_embedding:s1'"),
              "1:20");
  }
  // The schema's stamps are text: reading them as bytes fails rather than guessing.
  auto stamp = store_->meta_get("embedding_model");
  ASSERT_FALSE(stamp.has_value());
  EXPECT_EQ(stamp.error().message(), "sqlite: invalid column type Text at index: 0, name: value (code 20)");
}

}  // namespace tables_test
