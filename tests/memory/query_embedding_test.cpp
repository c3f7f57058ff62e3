// The query side of a recall: the one embedding call with its 5 s limit on the manual clock, the checks
// on its reply, and the repeat test against the session's stored last query embedding.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "../router/aux_rig.h"
#include "embedding_rig.h"
#include "memory/query_embedding.h"
#include "memory/router_calls.h"
#include "memory/vec_index.h"
#include "router/quantize_error.h"

namespace memory_test::query_embedding_test {

using corvane::testkit::FakeEmbedder;
using Query = std::expected<corvane::memory::tempr::QueryEmbedding, corvane::memory::MemoryError>;
namespace tempr = corvane::memory::tempr;
namespace meta = corvane::memory::meta;
using namespace std::chrono_literals;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct QueryCase {
  const char* name;
  FakeEmbedder::Switches switches;
  std::string error;             // empty: succeeds
  std::optional<std::int8_t> first = std::nullopt;  // on success, the first coordinate's stored value
};

// Each case's first coordinate is tampered; "ok" cases check what it became.
const std::vector<QueryCase>& query_cases() {
  static const std::vector<QueryCase> cases = {
      {"1023 values", FakeEmbedder::S().of_width(1023), "embed returned 1023 vectors for 1024 inputs"},
      {"no vector", FakeEmbedder::S().with_count(0), "embed returned 0 vectors for 1024 inputs"},
      {"two vectors: the first is used", FakeEmbedder::S().tamper(0, 0, 0.5f).with_count(2), "", 64},
      {"1.0 is out of range", FakeEmbedder::S().tamper(0, 0, 1.0f),
       "decode: query embedding: coordinate 0 is outside OpenRouter's scaled signed-INT8 range: 1"},
      {"-1.0 becomes -128", FakeEmbedder::S().tamper(0, 0, -1.0f), "", -128},
      {"0.5 becomes 64", FakeEmbedder::S().tamper(0, 0, 0.5f), "", 64},
      {"0.004 is off the grid", FakeEmbedder::S().tamper(0, 0, 0.004f),
       "decode: query embedding: coordinate 0 is not on OpenRouter's 1/128 signed-INT8 grid: 0.004"},
      {"0.50390625 is off the grid", FakeEmbedder::S().tamper(0, 0, 0.50390625f),
       "decode: query embedding: coordinate 0 is not on OpenRouter's 1/128 signed-INT8 grid: 0.50390625"},
      {"NaN at 7 before an out-of-range value", FakeEmbedder::S().tamper(0, 7, kNaN).tamper(0, 9, 2.0f),
       "decode: query embedding: coordinate 7 is not finite: NaN"},
      {"all zeros", FakeEmbedder::S().all_zero(), "decode: query embedding is an all-zero vector"},
      {"router refusal", FakeEmbedder::S().refuse(503),
       "router: upstream unavailable: openrouter:auto for model perplexity/pplx-embed-v1-0.6b"},
  };
  return cases;
}

void expect_case(const QueryCase& c, const Query& q, const std::string& query_text) {
  if (!c.error.empty()) {
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(q.has_value()) << q.error().message();
  ASSERT_EQ(q->vector.size(), 1024u);
  EXPECT_EQ(q->vector[0], *c.first);
  auto rest = corvane::router::embedding::quantize_int8(FakeEmbedder::vector_of(query_text)).value();
  rest[0] = *c.first;
  EXPECT_EQ(q->vector, rest);
  EXPECT_EQ(q->literal, corvane::memory::embedding::int8_vector_literal(rest));
  EXPECT_EQ(q->embed_call_id.size(), 36u);
}

class QueryEmbedding : public EmbeddingTest {
 protected:
  Query embed(std::string text) {
    return driver_.run<Query>([&]() -> asio::awaitable<Query> {
      auto op = tempr::embed_query(*calls_, text, "corvane-app::memory_search", std::nullopt);
      auto out = co_await std::move(op);
      co_return out;
    });
  }
};

TEST_F(QueryEmbedding, ReplyChecksTable) {
  for (const auto& c : query_cases()) {
    SCOPED_TRACE(c.name);
    embedder_->set(c.switches);
    expect_case(c, embed("why does the parser fail"), "why does the parser fail");
  }
  EXPECT_EQ(embedder_->batch_sizes(), std::vector<std::size_t>(query_cases().size() - 1, 1))
      << "one text per call; a refused call answers nothing";
}

TEST_F(QueryEmbedding, AHangingCallTimesOutAtFiveSecondsOnTheClock) {
  embedder_->set(FakeEmbedder::S().hanging());
  std::optional<Query> out;
  bool finished = false;
  driver_.start(
      [&]() -> asio::awaitable<void> {
        auto op = tempr::embed_query(*calls_, "q", "label", std::nullopt);
        out.emplace(co_await std::move(op));
      },
      &finished);
  driver_.poll();
  clock_->advance(4999ms);
  driver_.poll();
  EXPECT_FALSE(finished);
  clock_->advance(1ms);
  driver_.drive([&] { return finished; });
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().message(), "recall embed timed out");
  EXPECT_EQ(out->error().kind(), corvane::memory::MemoryError::Kind::RecallTimedOut);
}

TEST(RepeatQuery, CosineAtOrAboveEightTenthsRepeats) {
  auto vec = [](std::initializer_list<int> head, std::size_t n = 1024) {
    std::vector<std::int8_t> v(n, 0);
    std::size_t i = 0;
    for (int x : head) v[i++] = static_cast<std::int8_t>(x);
    return v;
  };
  auto bytes = [](const std::vector<std::int8_t>& v) {
    return std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.data()),
                                     reinterpret_cast<const std::uint8_t*>(v.data()) + v.size());
  };
  struct Case {
    const char* name;
    std::vector<std::int8_t> stored;
    std::vector<std::int8_t> fresh;
    bool repeat;
  };
  const Case cases[] = {
      {"identical", vec({7, -3, 127, -128}), vec({7, -3, 127, -128}), true},
      {"opposite", vec({7, -3, 100}), vec({-7, 3, -100}), false},
      {"exactly 0.8 (20 / (5 x 5))", vec({5}), vec({4, 3}), true},
      {"just under (20 / (5 x sqrt 26))", vec({5, 0, 1}), vec({4, 3}), false},
      {"stored of 512 bytes", vec({7}, 512), vec({7}), false},
      {"stored all zero", vec({}), vec({7}), false},
      {"new all zero", vec({7}), vec({}), false},
      {"both empty", {}, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(meta::is_repeat(bytes(c.stored), c.fresh), c.repeat) << c.name;
}

TEST_F(QueryEmbedding, TheStoredLastQueryIsComparedPerSession) {
  std::vector<std::int8_t> v(1024, 0);
  v[0] = 5;
  EXPECT_FALSE(meta::matches_last_query_embedding(*store_, "s1", v).value()) << "nothing stored yet";
  ASSERT_TRUE(meta::put_last_query_embedding(*store_, "s1", v, 42).has_value());
  EXPECT_TRUE(meta::matches_last_query_embedding(*store_, "s1", v).value());
  EXPECT_FALSE(meta::matches_last_query_embedding(*store_, "s2", v).value());
  auto w = store_->lock_writer();
  EXPECT_EQ(query_text(w.connection(), "SELECT hex(value) || '/' || updated_at FROM meta "
                                       "WHERE key = 'last_query_embedding:s1'"),
            "05" + std::string(2046, '0') + "/42");
}

// The same checks on what the real router parses from the fake provider, and the limit while a request
// hangs at the provider.
class QueryEmbeddingViaRouter : public ::testing::Test {
 protected:
  corvane::router::aux_testing::AuxRig rig;
  FakeEmbedder embedder;
  std::shared_ptr<const corvane::memory::RouterCalls> calls = corvane::memory::router_calls(*rig.router);

  void SetUp() override { embedder.serve(rig.fake); }
};

TEST_F(QueryEmbeddingViaRouter, ReplyChecksAndTheTimeLimit) {
  int n = 0;
  for (const auto& c : query_cases()) {
    const std::string name = c.name;
    // JSON has no NaN, and the router refuses a reply whose row count is not the input count.
    if (name.starts_with("NaN") || name.starts_with("two vectors") || name.starts_with("no vector")) continue;
    SCOPED_TRACE(name);
    embedder.set(c.switches);
    const std::string text = "query number " + std::to_string(++n);
    auto q = rig.run<Query>([&]() -> asio::awaitable<Query> {
      auto op = tempr::embed_query(*calls, text, "corvane-app::memory_search", std::nullopt);
      auto out = co_await std::move(op);
      co_return out;
    });
    expect_case(c, q, text);
  }

  embedder.set(FakeEmbedder::S().hanging());
  const auto before = rig.fake.requests().size();
  std::optional<Query> out;
  bool finished = false;
  rig.start(
      [&]() -> asio::awaitable<void> {
        auto op = tempr::embed_query(*calls, "a hanging query", "label", std::nullopt);
        out.emplace(co_await std::move(op));
      },
      &finished);
  rig.drive([&] { return rig.fake.requests().size() > before; });
  rig.clock->advance(5s);
  rig.drive([&] { return finished; });
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().message(), "recall embed timed out");
  embedder.release();
}

}  // namespace memory_test::query_embedding_test
