// The embedding backfill on a real memory.db: which entries are offered, what a pass stores or counts as
// a failure, that a failing pass keeps nothing, and whole passes through the fake embedder in-process and
// through the real router.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../router/aux_rig.h"
#include "embedding_rig.h"
#include "memory/backfill.h"
#include "memory/router_calls.h"
#include "memory/vec_index.h"
#include "router/quantize_error.h"

namespace memory_test::backfill_test {

namespace sweeper = corvane::memory::sweeper;
using corvane::memory::BackfillCandidate;
using corvane::testkit::FakeEmbedder;
using Vec = std::optional<std::vector<std::int8_t>>;
using Count = std::expected<std::int64_t, corvane::memory::MemoryError>;

std::vector<std::int8_t> vector_of(const std::string& text) {
  return corvane::router::embedding::quantize_int8(FakeEmbedder::vector_of(text)).value();
}

class Backfill : public EmbeddingTest {
 protected:
  std::vector<std::int64_t> add_many(int n) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) {
      EntrySpec e = i % 3 == 0 ? short_entry("project:p", 100 + i) : EntrySpec{};
      e.content = "entry number " + std::to_string(i);
      e.event_ts = 100 + i;
      ids.push_back(add(e));
    }
    return ids;
  }
  std::vector<std::int64_t> candidate_ids() {
    auto c = sweeper::backfill_candidates(*store_);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    std::vector<std::int64_t> ids;
    for (const auto& x : *c) ids.push_back(x.id);
    return ids;
  }
  std::int64_t failures(std::int64_t id) {
    auto w = store_->lock_writer();
    return query_int(w.connection(), "SELECT embed_failures FROM entries WHERE id = " + std::to_string(id));
  }
  std::int64_t count(std::string_view sql) {
    auto w = store_->lock_writer();
    return query_int(w.connection(), sql);
  }
  Count pass(std::shared_ptr<const corvane::memory::RouterCalls> calls) {
    return driver_.run<Count>([&]() -> asio::awaitable<Count> {
      auto op = sweeper::backfill_pass(store_, calls);
      auto out = co_await std::move(op);
      co_return out;
    });
  }
};

TEST_F(Backfill, OffersTheSixtyFourLowestIdsWithoutAVectorUnderEightFailures) {
  EXPECT_TRUE(candidate_ids().empty());
  const auto ids = add_many(70);
  const auto first = candidate_ids();
  EXPECT_EQ(first, std::vector<std::int64_t>(ids.begin(), ids.begin() + 64));

  auto c = sweeper::backfill_candidates(*store_).value();
  EXPECT_EQ(c[1], (BackfillCandidate{ids[1], "entry number 1", 0, "user", "long", "session-1", 101}));
  EXPECT_EQ(c[0].scope, "project:p");
  EXPECT_EQ(c[0].tier, "short");

  auto done = pass(calls_);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(*done, 64);
  EXPECT_EQ(embedder_->batch_sizes(), (std::vector<std::size_t>{64})) << "one request for a pass";
  EXPECT_EQ(candidate_ids(), std::vector<std::int64_t>(ids.begin() + 64, ids.end()));
}

TEST_F(Backfill, AnEntryAtSevenFailuresFailsOnceMoreAndIsNeverOfferedAgain) {
  const auto id = add(EntrySpec{});
  exec("UPDATE entries SET embed_failures = 7 WHERE id = " + std::to_string(id));
  embedder_->set(FakeEmbedder::S().all_zero());
  auto done = pass(calls_);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(*done, 0);
  EXPECT_EQ(failures(id), 8);
  EXPECT_TRUE(candidate_ids().empty());
  embedder_->set(FakeEmbedder::S());
  EXPECT_EQ(pass(calls_).value(), 0);
  EXPECT_EQ(embedder_->calls(), 1u) << "nothing offered, nothing embedded";
}

TEST_F(Backfill, ApplyStoresUsableVectorsAndCountsTheRestAsFailures) {
  struct Case {
    const char* name;
    Vec vector;
    bool embedded;
  };
  const Case cases[] = {
      {"1024 values", std::vector<std::int8_t>(1024, 3), true},
      {"none", std::nullopt, false},
      {"1023 values", std::vector<std::int8_t>(1023, 3), false},
      {"1025 values", std::vector<std::int8_t>(1025, 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntrySpec e = short_entry("project:p", 77);
    e.session_id = "s-9";
    const auto id = add(e);
    auto candidates = sweeper::backfill_candidates(*store_).value();
    ASSERT_EQ(candidates.size(), 1u);
    const std::vector<Vec> vectors = {c.vector};
    const std::vector<std::string> call_ids = {"call-" + std::to_string(id)};
    auto n = sweeper::apply_backfill(*store_, candidates, vectors, call_ids);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, c.embedded ? 1 : 0);
    const std::string where = " WHERE id = " + std::to_string(id);
    EXPECT_EQ(count("SELECT embedding_present FROM entries" + where), c.embedded ? 1 : 0);
    EXPECT_EQ(failures(id), c.embedded ? 0 : 1);
    EXPECT_EQ(count("SELECT count(*) FROM vec_index WHERE rowid = " + std::to_string(id)), c.embedded ? 1 : 0);
    if (c.embedded) {
      auto w = store_->lock_writer();
      EXPECT_EQ(query_text(w.connection(), "SELECT embed_call_id FROM entries" + where), "call-" + std::to_string(id));
      EXPECT_EQ(query_text(w.connection(), "SELECT scope || '|' || tier || '|' || session_id || '|' || event_ts "
                                           "FROM vec_index WHERE rowid = " + std::to_string(id)),
                "project:p|short|s-9|77");
    }
    exec("DELETE FROM entries");
  }
}

TEST_F(Backfill, ThreeCandidatesWithVectorsForTheFirstAndThirdEmbedTwo) {
  const auto ids = add_many(3);
  auto candidates = sweeper::backfill_candidates(*store_).value();
  const std::vector<Vec> vectors = {vector_of("a"), std::nullopt, vector_of("c")};
  const std::vector<std::string> call_ids = {"c1", "", "c3"};
  EXPECT_EQ(sweeper::apply_backfill(*store_, candidates, vectors, call_ids).value(), 2);
  EXPECT_EQ(candidate_ids(), (std::vector<std::int64_t>{ids[1]}));
  EXPECT_EQ(failures(ids[1]), 1);
  EXPECT_EQ(count("SELECT count(*) FROM vec_index"), 2);
}

TEST_F(Backfill, AFailingVectorInsertRollsBackTheWholePassFailureCountsIncluded) {
  const auto ids = add_many(3);
  auto candidates = sweeper::backfill_candidates(*store_).value();
  // The third entry already has a vector row: its insert meets the existing rowid.
  {
    auto w = store_->lock_writer();
    ASSERT_TRUE(corvane::memory::vec_index::insert_row(w.connection(), ids[2], vector_of("x"), "user", "long", "s", 1)
                    .has_value());
  }
  const std::vector<Vec> vectors = {std::nullopt, vector_of("b"), vector_of("c")};
  const std::vector<std::string> call_ids = {"", "c2", "c3"};
  auto n = sweeper::apply_backfill(*store_, candidates, vectors, call_ids);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind(), corvane::memory::MemoryError::Kind::Sqlite);
  EXPECT_EQ(failures(ids[0]), 0);
  EXPECT_EQ(count("SELECT count(*) FROM entries WHERE embedding_present = 1"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM vec_index"), 1);
}

TEST_F(Backfill, APassWhoseEmbeddingFailsChangesNothing) {
  const auto ids = add_many(2);
  embedder_->set(FakeEmbedder::S().tamper(1, 0, 0.004f));
  auto done = pass(calls_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(),
            "decode: embedding vector 1: coordinate 0 is not on OpenRouter's 1/128 signed-INT8 grid: 0.004");
  EXPECT_EQ(candidate_ids(), ids);
  EXPECT_EQ(failures(ids[0]), 0);
}

TEST(BackfillViaRouter, APassStoresTheRoutersVectorsAndCallId) {
  register_vec();
  corvane::router::aux_testing::AuxRig rig;
  FakeEmbedder embedder;
  embedder.serve(rig.fake);
  corvane::testkit::TempDir dir;
  auto store = open_store(dir / "memory.db");
  ASSERT_TRUE(store);
  std::int64_t id = 0;
  const std::string text = "the parser fails on nested tables";
  {
    auto w = store->lock_writer();
    EntrySpec e;
    e.content = text;
    id = insert_entry(w.connection(), e);
  }
  auto calls = corvane::memory::router_calls(*rig.router);
  auto done = rig.run<Count>([&]() -> asio::awaitable<Count> {
    auto op = sweeper::backfill_pass(store, calls);
    auto out = co_await std::move(op);
    co_return out;
  });
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(*done, 1);
  const auto started = corvane::router::aux_testing::only<corvane::events::payload::EmbeddingCallStarted>(rig.rows());
  auto w = store->lock_writer();
  EXPECT_EQ(query_text(w.connection(), "SELECT embed_call_id FROM entries WHERE id = " + std::to_string(id)),
            std::string(started.call_id.view()));
  const auto stored = vector_of(text);
  EXPECT_EQ(query_text(w.connection(), "SELECT lower(hex(embedding)) FROM vec_index WHERE rowid = " + std::to_string(id)),
            corvane::hash::to_hex(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()));
}

}  // namespace memory_test::backfill_test
