// Entry embedding: how texts are cut into batches, what a skipped, all-zero or refused vector leaves, and
// the errors; in-process behind the router seam and end to end through the real router and its cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../router/aux_rig.h"
#include "base/log/log.h"
#include "embedding_rig.h"
#include "memory/embed_texts.h"
#include "memory/router_calls.h"
#include "router/quantize_error.h"

namespace memory_test::embed_texts_test {

using corvane::testkit::FakeEmbedder;
namespace writer = corvane::memory::writer;
using Embedded = std::expected<writer::EmbeddedTexts, corvane::memory::MemoryError>;

std::vector<std::int8_t> expected_vector(const std::string& text) {
  return corvane::router::embedding::quantize_int8(FakeEmbedder::vector_of(text)).value();
}

Embedded embed_with(CoroDriver& driver, const corvane::memory::RouterCalls& calls, const std::vector<std::string>& texts) {
  return driver.run<Embedded>([&]() -> asio::awaitable<Embedded> {
    auto op = writer::embed_texts(calls, texts, "operator", std::nullopt);
    auto out = co_await std::move(op);
    co_return out;
  });
}

std::vector<std::string> texts_of(std::size_t n, std::size_t bytes) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string t = "text " + std::to_string(i) + " ";
    t.resize(bytes, static_cast<char>('a' + i % 26));
    out.push_back(std::move(t));
  }
  return out;
}

class EmbedTexts : public EmbeddingTest {
 protected:
  Embedded embed(const std::vector<std::string>& texts) { return embed_with(driver_, *calls_, texts); }
};

TEST_F(EmbedTexts, BatchesAreCutByCountAndBytesGreedilyInIndexOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<std::size_t> batches;
  };
  const std::size_t mib = writer::EMBED_MAX_INPUT_BYTES;
  const Case cases[] = {
      {"none", {}, {}},
      {"257 of 10 bytes", texts_of(257, 10), {256, 1}},
      {"two of 600,000 bytes", texts_of(2, 600'000), {1, 1}},
      {"two of 524,288 bytes", texts_of(2, 524'288), {2}},
      {"one of exactly 1 MiB then a small one", {texts_of(1, mib)[0], "small"}, {1, 1}},
      {"empty texts count towards 256 only", std::vector<std::string>(3, ""), {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = std::make_shared<FakeEmbedder>();
    corvane::testkit::FakeRouterCalls calls(e, clock_);
    auto r = embed_with(driver_, calls, c.texts);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(e->batch_sizes(), c.batches);
    ASSERT_EQ(r->vectors.size(), c.texts.size());
    ASSERT_EQ(r->call_ids.size(), c.texts.size());
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(r->vectors[i], expected_vector(c.texts[i])) << i;
      EXPECT_EQ(r->call_ids[i].size(), 36u) << i;
    }
  }
}

TEST_F(EmbedTexts, AnOversizedTextIsSkippedWithAWarningAndTheRestEmbedded) {
  const std::size_t mib = writer::EMBED_MAX_INPUT_BYTES;
  const std::vector<std::string> texts = {"first", std::string(mib + 1, 'x'), std::string(mib, 'y')};
  corvane::log::Capture capture;
  auto r = embed(texts);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(embedder_->batch_sizes(), (std::vector<std::size_t>{1, 1}));
  EXPECT_TRUE(r->vectors[0].has_value());
  EXPECT_FALSE(r->vectors[1].has_value());
  EXPECT_EQ(r->call_ids[1], "");
  EXPECT_EQ(r->vectors[2], expected_vector(texts[2]));

  std::size_t warnings = 0;
  for (const auto& rec : capture.records()) {
    if (rec.message != "embed input exceeds the per-input ceiling; skipped without a vector") continue;
    ++warnings;
    EXPECT_EQ(rec.level, corvane::log::Level::warn);
    EXPECT_EQ(rec.target, "corvane_memory::writer");
    EXPECT_EQ(*rec.field("index"), "1");
    EXPECT_EQ(*rec.field("bytes"), "1048577");
    EXPECT_EQ(*rec.field("max"), "1048576");
  }
  EXPECT_EQ(warnings, 1u);

  auto only_big = embed({std::string(mib + 1, 'z'), std::string(mib + 2, 'z')});
  ASSERT_TRUE(only_big.has_value());
  EXPECT_EQ(embedder_->calls(), 2u) << "a list of oversized texts makes no call";
  EXPECT_EQ(only_big->vectors, (std::vector<std::optional<std::vector<std::int8_t>>>(2)));
  EXPECT_EQ(only_big->call_ids, (std::vector<std::string>(2)));
}

TEST_F(EmbedTexts, AnAllZeroVectorLeavesNoVectorButTheCallId) {
  embedder_->set(FakeEmbedder::S().all_zero());
  auto r = embed({"a", "b"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->vectors[0].has_value());
  EXPECT_FALSE(r->vectors[1].has_value());
  EXPECT_EQ(r->call_ids[0].size(), 36u);
  EXPECT_EQ(r->call_ids[0], r->call_ids[1]);
}

TEST_F(EmbedTexts, TheFirstFailingBatchEndsTheCallWithItsError) {
  struct Case {
    const char* name;
    FakeEmbedder::Switches switches;
    std::string message;
    std::size_t calls;  // requests made before the failure ended the call
  };
  const std::string grid = "is not on OpenRouter's 1/128 signed-INT8 grid: 0.50390625";
  const Case cases[] = {
      {"3 vectors for 4 inputs", FakeEmbedder::S().with_count(3), "embed returned 3 vectors for 4 inputs", 1},
      // Text 12 is the 12th of the second batch: the error names its index in the whole list.
      {"off the grid", FakeEmbedder::S().tamper(11, 7, 0.50390625f), "decode: embedding vector 12: coordinate 7 " + grid, 2},
      {"out of range", FakeEmbedder::S().tamper(0, 3, 1.0f),
       "decode: embedding vector 0: coordinate 3 is outside OpenRouter's scaled signed-INT8 range: 1", 1},
      {"not finite", FakeEmbedder::S().tamper(0, 2, std::numeric_limits<float>::quiet_NaN()),
       "decode: embedding vector 0: coordinate 2 is not finite: NaN", 1},
      {"router refusal", FakeEmbedder::S().refuse(503),
       "router: upstream unavailable: openrouter:auto for model perplexity/pplx-embed-v1-0.6b", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = std::make_shared<FakeEmbedder>();
    corvane::testkit::FakeRouterCalls calls(e, clock_);
    std::vector<std::string> texts;
    if (std::string_view(c.name) == "off the grid") {
      texts.push_back(std::string(writer::EMBED_MAX_INPUT_BYTES, 'q'));
      for (int i = 1; i < 20; ++i) texts.push_back("text " + std::to_string(i));
    } else {
      texts = {"a", "b", "c", "d"};
    }
    e->set(c.switches);
    auto r = embed_with(driver_, calls, texts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(e->batch_sizes().size(), c.calls);
  }
}

TEST(EmbedBatchErrors, MapOneToOneOntoTheMemoryError) {
  using corvane::router::writer::EmbedBatchError;
  using K = corvane::memory::MemoryError::Kind;
  const auto router = writer::from_embed_batch_error(
      EmbedBatchError(corvane::router::RouterError(corvane::router::RouterError::ParseError{"x"})));
  EXPECT_EQ(router.kind(), K::Router);
  const auto mismatch = writer::from_embed_batch_error(EmbedBatchError(EmbedBatchError::Mismatch{4, 3}));
  EXPECT_EQ(mismatch.kind(), K::EmbedMismatch);
  EXPECT_EQ(mismatch.message(), "embed returned 3 vectors for 4 inputs");
  const auto decode = writer::from_embed_batch_error(EmbedBatchError(EmbedBatchError::Decode{"embedding vector 1: y"}));
  EXPECT_EQ(decode.kind(), K::Decode);
  EXPECT_EQ(decode.message(), "decode: embedding vector 1: y");
}

// The same loop over the real router and the fake provider: its batches become requests, and its cache
// answers a repeated batch.
class EmbedTextsViaRouter : public ::testing::Test {
 protected:
  corvane::router::aux_testing::AuxRig rig;
  FakeEmbedder embedder;
  std::shared_ptr<const corvane::memory::RouterCalls> calls = corvane::memory::router_calls(*rig.router);

  void SetUp() override { embedder.serve(rig.fake); }
  Embedded embed(const std::vector<std::string>& texts) {
    return rig.run<Embedded>([&]() -> asio::awaitable<Embedded> {
      auto op = writer::embed_texts(*calls, texts, "corvane-app::sweeper", std::nullopt);
      auto out = co_await std::move(op);
      co_return out;
    });
  }
};

TEST_F(EmbedTextsViaRouter, BatchesBecomeRequestsAndARepeatedBatchIsAnsweredFromTheCache) {
  const auto texts = texts_of(257, 10);
  auto first = embed(texts);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(rig.hits("/api/v1/embeddings"), 2u);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(first->vectors[i], expected_vector(texts[i])) << i;
  EXPECT_EQ(first->call_ids[0], first->call_ids[255]);
  EXPECT_NE(first->call_ids[0], first->call_ids[256]);

  auto again = embed(texts);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(rig.hits("/api/v1/embeddings"), 2u) << "both batches came from the cache";
  EXPECT_EQ(again->call_ids, first->call_ids);
  EXPECT_EQ(again->vectors, first->vectors);
}

TEST_F(EmbedTextsViaRouter, ProviderFaultsArriveAsTheirMemoryErrors) {
  struct Case {
    const char* name;
    FakeEmbedder::Switches switches;
    std::string message;
  };
  const Case cases[] = {
      {"off the grid", FakeEmbedder::S().tamper(1, 7, 0.50390625f),
       "decode: embedding vector 1: coordinate 7 is not on OpenRouter's 1/128 signed-INT8 grid: 0.50390625"},
      {"out of range", FakeEmbedder::S().tamper(0, 0, -1.0078125f),
       "decode: embedding vector 0: coordinate 0 is outside OpenRouter's scaled signed-INT8 range: -1.0078125"},
      {"refused", FakeEmbedder::S().refuse(503),
       "router: upstream unavailable: openrouter:auto for model perplexity/pplx-embed-v1-0.6b"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    embedder.set(c.switches);
    auto r = embed({"case " + std::to_string(++n), "second"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  embedder.set(FakeEmbedder::S().all_zero());
  auto zeros = embed({"all zero"});
  ASSERT_TRUE(zeros.has_value()) << zeros.error().message();
  EXPECT_FALSE(zeros->vectors[0].has_value());
  EXPECT_EQ(zeros->call_ids[0].size(), 36u);
}

}  // namespace memory_test::embed_texts_test
