// The rerank of a pool through the router seam: relevances keyed by entry id, the router's refusal, and
// the 5 s limit on the manual clock.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "embedding_rig.h"
#include "memory/rerank_pool.h"

namespace memory_test::rerank_pool_test {

namespace tempr = corvane::memory::tempr;
using corvane::memory::CandidateRow;
using corvane::testkit::FakeEmbedder;
using Result = std::expected<tempr::Reranked, corvane::memory::MemoryError>;
using namespace std::chrono_literals;

std::vector<CandidateRow> pool() {
  std::vector<CandidateRow> out(3);
  out[0].id = 30;
  out[0].content = "parser cache";
  out[1].id = 10;
  out[1].content = "nothing shared";
  out[2].id = 20;
  out[2].content = "parser";
  return out;
}

class RerankPool : public EmbeddingTest {
 protected:
  void start(std::optional<Result>& out, bool& finished) {
    driver_.start(
        [&]() -> asio::awaitable<void> {
          auto op = tempr::rerank_pool(*calls_, "parser cache", pool(), "corvane-app::memory_search", std::nullopt);
          out.emplace(co_await std::move(op));
        },
        &finished);
  }
};

TEST_F(RerankPool, RelevancesByEntryIdOrTheRoutersError) {
  std::optional<Result> out;
  bool finished = false;
  start(out, finished);
  driver_.drive([&] { return finished; });
  ASSERT_TRUE(out->has_value()) << out->error().message();
  EXPECT_EQ((*out)->relevances, (tempr::RelevanceMap{{30, 1.0f}, {10, 0.0f}, {20, 0.5f}}));
  EXPECT_EQ((*out)->call_id.size(), 36u);
  EXPECT_EQ(embedder_->rerank_calls(), 1u);

  embedder_->set(FakeEmbedder::S().refuse(503));
  out.reset();
  finished = false;
  start(out, finished);
  driver_.drive([&] { return finished; });
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().message(), "router: upstream unavailable: openrouter:auto for model voyageai/rerank-2.5-lite");
}

TEST_F(RerankPool, AHangingRerankTimesOutAtFiveSeconds) {
  embedder_->set(FakeEmbedder::S().hanging());
  std::optional<Result> out;
  bool finished = false;
  start(out, finished);
  driver_.poll();
  clock_->advance(4999ms);
  driver_.poll();
  EXPECT_FALSE(finished);
  clock_->advance(1ms);
  driver_.drive([&] { return finished; });
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().message(), "recall rerank timed out");
}

}  // namespace memory_test::rerank_pool_test
