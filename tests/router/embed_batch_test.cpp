// The memory writer's embedding step: the INT8 conversion with its exact texts, and the step end to end
// (one embedding call against a fake OpenRouter, slots written by position).
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aux_rig.h"
#include "router/embed_batch.h"
#include "router/quantize_error.h"

namespace corvane::router::embed_batch_test {

using namespace aux_testing;
using embedding::QuantizeError;
using writer::EmbedBatchError;
using Int8 = std::vector<std::int8_t>;

TEST(QuantizeInt8, GridValuesScaleAndTheFirstOffenderIsNamed) {
  struct Case {
    std::vector<float> in;
    std::optional<Int8> out;
    std::string error;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {{0.5f, -1.0f, 0.9921875f, 0.0f, -0.0078125f}, Int8{64, -128, 127, 0, -1}, ""},
      {{0.0f, 0.0f, 0.0f, 1.0f, 2.0f}, std::nullopt, "coordinate 3 is outside OpenRouter's scaled signed-INT8 range: 1"},
      {{0.3f}, std::nullopt, "coordinate 0 is not on OpenRouter's 1/128 signed-INT8 grid: 0.3"},
      {{0.5f, nan, 3.0f}, std::nullopt, "coordinate 1 is not finite: NaN"},
      {{-1.0078125f}, std::nullopt, "coordinate 0 is outside OpenRouter's scaled signed-INT8 range: -1.0078125"},
      {{0.00390625f}, std::nullopt, "coordinate 0 is not on OpenRouter's 1/128 signed-INT8 grid: 0.00390625"},
  };
  for (const auto& c : cases) {
    const auto r = embedding::quantize_int8(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

struct EmbedBatch : ::testing::Test {
  AuxRig rig;
  std::vector<std::string> texts;
  std::vector<std::optional<Int8>> vectors;
  std::vector<std::string> call_ids;

  void rows(std::size_t n) {
    texts.clear();
    for (std::size_t i = 0; i < n; ++i) texts.push_back("row " + std::to_string(i));
    vectors.assign(n, std::nullopt);
    call_ids.assign(n, "");
  }
  // The fake answers with these vectors, in order.
  void answer(const std::vector<std::string>& embeddings) {
    std::string body = R"({"data":[)";
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
      if (i > 0) body += ',';
      body += R"({"embedding":)" + embeddings[i] + R"(,"index":)" + std::to_string(i) + "}";
    }
    rig.fake.on("POST", "/api/v1/embeddings", FakeReply::json(200, body + R"(],"usage":{"cost":0}})"), 1);
  }
  std::expected<void, EmbedBatchError> embed(std::vector<std::size_t> positions) {
    return rig.run<std::expected<void, EmbedBatchError>>(
        [&]() -> asio::awaitable<std::expected<void, EmbedBatchError>> {
          auto op = writer::embed_batch(*rig.router, positions, texts, vectors, call_ids, "memory-writer", std::nullopt);
          auto out = co_await std::move(op);
          co_return out;
        });
  }
  std::string last_call_id() {
    std::string id;
    for (const auto& row : rig.rows())
      if (const auto* s = std::get_if<payload::EmbeddingCallStarted>(&row.payload.v)) id = std::string(s->call_id.view());
    return id;
  }
};

TEST_F(EmbedBatch, TextsGoOutInPositionOrderAndVectorsLandInTheirRows) {
  rows(6);
  answer({"[0.5,-1]", "[0,0]"});
  ASSERT_TRUE(embed({4, 1}).has_value());
  EXPECT_EQ(rig.fake.requests().at(0).body, R"({"input":["row 4","row 1"],"model":"perplexity/pplx-embed-v1-0.6b"})");
  const std::string id = last_call_id();
  EXPECT_EQ(vectors[4], (Int8{64, -128}));
  EXPECT_EQ(vectors[1], std::nullopt) << "an all-zero vector is no vector";
  EXPECT_EQ(call_ids[4], id);
  EXPECT_EQ(call_ids[1], id) << "the id is set even without a vector";
  for (std::size_t p : {0, 2, 3, 5}) EXPECT_TRUE(call_ids[p].empty()) << p;

  // The same texts in the same order: the cache answers with the earlier call's id, nothing is sent.
  vectors.assign(6, std::nullopt);
  call_ids.assign(6, "");
  ASSERT_TRUE(embed({4, 1}).has_value());
  EXPECT_EQ(rig.fake.requests().size(), 1u);
  EXPECT_EQ(call_ids[4], id);
  EXPECT_EQ(vectors[4], (Int8{64, -128}));
}

TEST_F(EmbedBatch, AVectorOffTheGridStopsTheStepAtItsRow) {
  rows(9);
  answer({"[0.5]", "[0,0,0,1.0]", "[0.25]"});
  const auto r = embed({2, 7, 8});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "decode: embedding vector 7: coordinate 3 is outside OpenRouter's scaled signed-INT8 range: 1");
  EXPECT_EQ(vectors[2], (Int8{64}));
  EXPECT_FALSE(call_ids[2].empty());
  EXPECT_EQ(vectors[7], std::nullopt);
  EXPECT_TRUE(call_ids[7].empty());
  EXPECT_TRUE(call_ids[8].empty());

  rows(2);
  answer({"[0.3]"});
  const auto grid = embed({1});
  ASSERT_FALSE(grid.has_value());
  EXPECT_EQ(grid.error().message(), "decode: embedding vector 1: coordinate 0 is not on OpenRouter's 1/128 signed-INT8 grid: 0.3");
}

TEST_F(EmbedBatch, APositionPastTheSlotsIsRefusedBeforeAnythingIsSent) {
  rows(3);
  call_ids.resize(2);  // the shortest slot array bounds the batch
  const auto r = embed({0, 2});
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().get_if<EmbedBatchError::Decode>(), nullptr);
  EXPECT_EQ(r.error().message(), "decode: embedding vector 2: position outside the batch of 2 rows");
  EXPECT_TRUE(rig.fake.requests().empty());
  EXPECT_TRUE(rig.rows().empty());
}

TEST_F(EmbedBatch, RouterFailuresAndShortRepliesTouchNoSlot) {
  rows(3);
  rig.fake.on("POST", "/api/v1/embeddings", FakeReply::json(503, "{}"), 1);
  const auto failed = embed({0, 1});
  ASSERT_FALSE(failed.has_value());
  ASSERT_NE(failed.error().get_if<RouterError>(), nullptr);
  EXPECT_EQ(failed.error().message(),
            "router: upstream unavailable: openrouter:auto for model perplexity/pplx-embed-v1-0.6b");
  EXPECT_EQ(vectors, std::vector<std::optional<Int8>>(3));
  EXPECT_EQ(call_ids, std::vector<std::string>(3));

  const auto empty = embed({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "router: configuration error: embed request requires at least one input");
  EXPECT_EQ(EmbedBatchError(EmbedBatchError::Mismatch{4, 3}).message(), "embed returned 3 vectors for 4 inputs");
}

}  // namespace corvane::router::embed_batch_test
