// The embedding call end to end against a fake OpenRouter and a real task log: the records it leaves for
// each way a call can end (a log refusing chosen appends included), the refusals that leave nothing,
// the cache, the aux permit, and a caller that gives up mid-call.
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "aux_rig.h"
#include "base/async/notify.h"
#include "base/async/select.h"
#include "base/hash.h"
#include "base/log/log.h"
#include "router/embed.h"

namespace corvane::router::embed_call_test {

using namespace aux_testing;
using Result = std::expected<embed::EmbedOutcome, RouterError>;

constexpr std::string_view kCost = R"("usage":{"prompt_tokens":3,"total_tokens":4,"cost":0.000125})";

// A reply of `n` rows, each [0.5, -0.25, i/128], then `tail` (members after "data").
std::string reply(std::size_t n, std::string_view tail = kCost) {
  std::string out = R"({"data":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += R"({"embedding":[0.5,-0.25,)" + fmt::format("{}", static_cast<double>(i) / 128) +
           R"(],"index":)" + std::to_string(i) + "}";
  }
  out += "]";
  if (!tail.empty()) out += "," + std::string(tail);
  return out + "}";
}

struct EmbedCall : ::testing::Test {
  AuxRig rig;
  Result embed(std::vector<std::string> inputs, std::string actor = "memory-writer") {
    return rig.run<Result>([&]() -> asio::awaitable<Result> {
      auto op = rig.router->embed(embed::EmbedRequest{inputs}, actor, std::nullopt);
      auto r = co_await std::move(op);
      co_return r;
    });
  }
};

TEST_F(EmbedCall, AGoodReplyIsRecordedCostedAndReturnedInInputOrder) {
  rig.fake.on("POST", "/api/v1/embeddings", FakeReply::json(200, reply(2)));
  const Uuid project = ids::new_uuid_v7();
  auto r = rig.run<Result>([&]() -> asio::awaitable<Result> {
    auto op = rig.router->embed(embed::EmbedRequest{{"a", "b"}}, "memory-writer", project);
    auto out = co_await std::move(op);
    co_return out;
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->vectors, (std::vector<std::vector<float>>{{0.5f, -0.25f, 0.0f}, {0.5f, -0.25f, 1.0f / 128}}));
  EXPECT_EQ(r->prompt_tokens, 3u);
  EXPECT_EQ(r->total_tokens, 4u);
  EXPECT_EQ(r->cost_usd_micros, 125u);

  const auto sent = rig.fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"input":["a","b"],"model":"perplexity/pplx-embed-v1-0.6b"})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-or-aux");
  EXPECT_EQ(rig.credit->succeeded, 1);

  const auto rows = rig.rows();
  ASSERT_EQ(rig.kinds(), (std::vector<std::string>{"embedding.call.started", "embedding.call.completed"}));
  const auto started = only<payload::EmbeddingCallStarted>(rows);
  EXPECT_EQ(started.call_id.view(), r->call_id);
  EXPECT_EQ(started.model.view(), "perplexity/pplx-embed-v1-0.6b");
  EXPECT_EQ(started.input_count, 2u);
  EXPECT_EQ(started.request_canonical_hash, *embed::canonical_hash(std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(started.project_id, project);
  EXPECT_EQ(only<payload::EmbeddingCallCompleted>(rows),
            (payload::EmbeddingCallCompleted{r->call_id, 3, 4, std::uint64_t{125}}));
  for (const auto& row : rows) EXPECT_EQ(row.actor_id.view(), "memory-writer");
}

TEST_F(EmbedCall, EachEndLeavesItsRecordsInOrder) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::vector<std::string> kinds;  // after embedding.call.started
    std::string failure;             // the failed record's reason; empty for a success
    bool retryable = false;
    int out_of_credits = 0;
  };
  const std::string unavailable = "upstream unavailable: openrouter:auto for perplexity/pplx-embed-v1-0.6b";
  const Case cases[] = {
      {"402", FakeReply::json(402, R"({"error":{"message":"no credits"}})"),
       {"embedding.call.failed", "call.cost.resolution.abandoned"},
       "insufficient credits: openrouter HTTP 402: request rejected (no credits)", false, 1},
      {"503", FakeReply::json(503, "{}"), {"embedding.call.failed", "call.cost.resolution.abandoned"}, unavailable,
       true},
      {"cost -1", FakeReply::json(200, reply(1, R"("usage":{"cost":-1})")),
       {"embedding.call.failed", "call.cost.resolution.abandoned"}, "parse: invalid usage.cost", false},
      {"two rows for one input", FakeReply::json(200, reply(2)),
       {"embedding.call.failed", "call.cost.resolution.abandoned"}, "parse: embed data length 2 != input count 1",
       false},
      {"no cost, no id", FakeReply::json(200, reply(1, "")),
       {"call.cost.resolution.abandoned", "embedding.call.completed"}, "", false},
      {"no cost, an id", FakeReply::json(200, reply(1, R"("id":"gen-1")")),
       {"call.cost.resolution.pending", "embedding.call.completed"}, "", false},
  };
  // One log for all: each case sends its own text (nothing of an earlier case is cached) and reads the
  // rows it added. The case with a generation id comes last: its resolver may write later.
  std::size_t seen = 0;
  int n = 0;
  for (const auto& c : cases) {
    rig.fake.on("POST", "/api/v1/embeddings", c.reply, 1);
    const std::string text = "case " + std::to_string(++n);
    auto r = embed({text});
    auto rows = rig.rows();
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(seen));
    seen += rows.size();
    std::vector<std::string> kinds;
    for (const auto& row : rows) kinds.emplace_back(row.kind.view());
    std::vector<std::string> expected{"embedding.call.started"};
    expected.insert(expected.end(), c.kinds.begin(), c.kinds.end());
    EXPECT_EQ(kinds, expected) << c.name;
    EXPECT_EQ(rig.credit->out_of_credits.exchange(0), c.out_of_credits) << c.name;
    if (c.failure.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(r->cost_usd_micros, std::nullopt) << c.name;
      EXPECT_EQ(only<payload::EmbeddingCallCompleted>(rows).cost_usd_micros, std::nullopt) << c.name;
      if (c.name == "no cost, no id") {
        EXPECT_EQ(only<payload::CostResolutionAbandoned>(rows).reason.view(),
                  "upstream omitted usage.cost and generation id");
      } else {
        EXPECT_EQ(only<payload::CostResolutionPending>(rows).generation_id.view(), "gen-1");
      }
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().short_text(), c.failure) << c.name;
    const auto failed = only<payload::EmbeddingCallFailed>(rows);
    EXPECT_EQ(failed.reason.view(), c.failure) << c.name;
    EXPECT_EQ(failed.retryable, c.retryable) << c.name;
    EXPECT_EQ(failed.call_id, only<payload::EmbeddingCallStarted>(rows).call_id) << c.name;
    EXPECT_EQ(only<payload::CostResolutionAbandoned>(rows).reason.view(),
              "upstream omitted usage.cost and generation id")
        << c.name;
  }
}

TEST_F(EmbedCall, ARefusedStartedRecordSendsNothingAndLeavesTheFallbackAndTheAbandonment) {
  rig.fake.on("POST", "/api/v1/embeddings", FakeReply::json(200, reply(1)));
  rig.refuse("embedding.call.started");
  const auto r = embed({"x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "event log persist failed: sqlite: refused by test (code 1811)");
  EXPECT_EQ(rig.fake.requests().size(), 0u);
  const auto rows = rig.rows();
  ASSERT_EQ(rig.kinds(), (std::vector<std::string>{"embedding.call.failed", "call.cost.resolution.abandoned"}));
  const auto failed = only<payload::EmbeddingCallFailed>(rows);
  EXPECT_EQ(failed.reason.view(), "event log: sqlite: refused by test (code 1811)");
  EXPECT_FALSE(failed.retryable);
}

TEST_F(EmbedCall, ARefusedCompletedRecordFailsTheCallAndCachesNothing) {
  rig.fake.on("POST", "/api/v1/embeddings", FakeReply::json(200, reply(1)));
  rig.refuse("embedding.call.completed");
  const auto r = embed({"x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RouterError::Kind::EventLog);
  EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"embedding.call.started", "embedding.call.failed",
                                                   "call.cost.resolution.abandoned"}));
  const auto again = embed({"x"});
  EXPECT_FALSE(again.has_value());
  EXPECT_EQ(rig.fake.requests().size(), 2u) << "nothing was cached, so the same texts are sent again";
}

TEST_F(EmbedCall, ALogRefusingEverythingWarnsOnceForTheFallbackAndOnceForTheAbandonment) {
  rig.fake.on("POST", "/api/v1/embeddings", FakeReply::json(200, reply(1)));
  rig.refuse();
  log::Capture capture;
  const auto r = embed({"x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RouterError::Kind::EventLog);
  EXPECT_EQ(rig.fake.requests().size(), 0u);
  EXPECT_TRUE(rig.rows().empty());
  EXPECT_EQ(capture.count("corvane_router", "best-effort terminal failed after append_then_async error"), 1u);
  EXPECT_EQ(capture.count("corvane_router::cost_resolver", "failed to persist CostResolutionAbandoned"), 1u);
  for (const auto& rec : capture.records()) {
    if (rec.message != "best-effort terminal failed after append_then_async error") continue;
    EXPECT_EQ(*rec.field("error"), "sqlite: refused by test (code 1811)");
    EXPECT_EQ(rec.field("call_id")->size(), 36u);
  }
}

TEST_F(EmbedCall, RequestsOutsideTheLimitsAreRefusedWithoutARecordOrARequest) {
  struct Case {
    std::vector<std::string> inputs;
    std::string error;  // empty: accepted
  };
  const std::string two_byte = "\xC3\xA9";
  std::string many_two_byte;
  for (int i = 0; i < 600'000; ++i) many_two_byte += two_byte;
  const Case cases[] = {
      {{}, "configuration error: embed request requires at least one input"},
      {std::vector<std::string>(257, "t"), "configuration error: embed batch exceeds max 256 inputs"},
      {{"a", "b", "c", std::string(1'048'577, 'x')},
       "configuration error: embed input 3 is 1048577 bytes, exceeds max 1048576"},
      {{many_two_byte}, "configuration error: embed input 0 is 1200000 bytes, exceeds max 1048576"},
      {std::vector<std::string>(256, "t"), ""},
      {{"a", "b", "c", std::string(1'048'576, 'x')}, ""},
  };
  rig.fake.on("POST", "/api/v1/embeddings", [](const FakeRequest& q) {
    const bool big = q.body.size() > 1'000'000;
    return FakeReply::json(200, reply(big ? 4 : 256));
  });
  std::size_t sent = 0;
  for (const auto& c : cases) {
    const auto r = embed(c.inputs);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->vectors.size(), c.inputs.size());
      ++sent;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(rig.fake.requests().size(), sent);
    EXPECT_EQ(rig.rows().size(), 2 * sent);
  }
}

TEST_F(EmbedCall, ARepeatedBatchIsAnsweredFromTheCacheWithoutAPermitARecordOrARequest) {
  rig.fake.on("POST", "/api/v1/embeddings", FakeReply::json(200, reply(2)));
  const auto first = embed({"a", "b"});
  ASSERT_TRUE(first.has_value());

  // Every aux permit is taken: only an answer that needs none can come back.
  std::vector<async::SemaphorePermit> held;
  for (std::size_t i = 0; i < Router::kAuxPermits; ++i) {
    auto p = rig.run<std::expected<async::SemaphorePermit, RouterError>>(
        [&]() { return rig.router->acquire_aux_permit(); });
    ASSERT_TRUE(p.has_value());
    held.push_back(std::move(*p));
  }
  const auto rows_before = rig.rows().size();
  const auto hit = embed({"a", "b"}, "someone-else");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->call_id, first->call_id);
  EXPECT_EQ(hit->vectors, first->vectors);
  EXPECT_EQ(hit->prompt_tokens, 0u);
  EXPECT_EQ(hit->total_tokens, 0u);
  EXPECT_EQ(hit->cost_usd_micros, 0u);
  EXPECT_EQ(rig.rows().size(), rows_before);
  EXPECT_EQ(rig.fake.requests().size(), 1u);
  held.clear();

  const auto reordered = embed({"b", "a"});
  ASSERT_TRUE(reordered.has_value());
  EXPECT_NE(reordered->call_id, first->call_id);
  EXPECT_EQ(rig.fake.requests().size(), 2u);
}

TEST_F(EmbedCall, TwoConcurrentIdenticalCallsBothGoOutAndTheFirstToFinishKeepsTheEntry) {
  std::atomic<int> served{0};
  rig.fake.on("POST", "/api/v1/embeddings", [&](const FakeRequest&) {
    const int n = ++served;
    return FakeReply::json(200, R"({"data":[{"embedding":[)" + std::to_string(n) + R"(.0],"index":0}]})");
  });
  std::optional<Result> a, b;
  bool a_done = false, b_done = false;
  rig.start(
      [&]() -> asio::awaitable<void> {
        auto op = rig.router->embed({{"same"}}, "a", std::nullopt);
        a.emplace(co_await std::move(op));
      },
      &a_done);
  rig.start(
      [&]() -> asio::awaitable<void> {
        auto op = rig.router->embed({{"same"}}, "b", std::nullopt);
        b.emplace(co_await std::move(op));
      },
      &b_done);
  rig.drive([&] { return a_done && b_done; });
  ASSERT_TRUE(a->has_value() && b->has_value());
  EXPECT_EQ(rig.fake.requests().size(), 2u);
  EXPECT_NE((*a)->call_id, (*b)->call_id);

  std::string first_completed;
  for (const auto& row : rig.rows())
    if (const auto* c = std::get_if<payload::EmbeddingCallCompleted>(&row.payload.v); c && first_completed.empty())
      first_completed = std::string(c->call_id.view());
  const auto third = embed({"same"});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->call_id, first_completed);
  EXPECT_EQ(third->vectors, (first_completed == (*a)->call_id ? (*a)->vectors : (*b)->vectors));
  EXPECT_EQ(rig.fake.requests().size(), 2u);
}

TEST_F(EmbedCall, ACallerThatGivesUpAfterTheStartedRecordLeavesNoTerminalAndReturnsThePermit) {
  async::Notify request_arrived;
  std::latch release(1);
  rig.fake.on("POST", "/api/v1/embeddings", [&](const FakeRequest&) {
    request_arrived.notify_one();
    release.wait();
    return FakeReply::json(200, reply(1));
  });
  bool finished = false;
  std::optional<Result> result;
  rig.start(
      [&]() -> asio::awaitable<void> {
        auto call = [&]() -> asio::awaitable<void> {
          auto op = rig.router->embed({{"x"}}, "a", std::nullopt);
          result.emplace(co_await std::move(op));
        };
        auto arrival = [&]() -> asio::awaitable<void> {
          auto wait = request_arrived.wait();
          (void)co_await std::move(wait);
        };
        std::vector<asio::awaitable<void>> ops;
        ops.push_back(call());
        ops.push_back(arrival());
        const std::size_t first = co_await async::first_of(std::move(ops));
        EXPECT_EQ(first, 1u) << "the caller stopped waiting before the reply";
      },
      &finished);
  rig.drive([&] { return finished; });
  release.count_down();

  EXPECT_TRUE(!result || !result->has_value());
  EXPECT_EQ(rig.router->available_permits(Pool::Aux), Router::kAuxPermits);
  EXPECT_EQ(rig.kinds(), std::vector<std::string>{"embedding.call.started"});
  EXPECT_EQ(embed::cache_get(rig.router->embed_cache(), *embed::canonical_hash(std::vector<std::string>{"x"})),
            std::nullopt);
}

TEST_F(EmbedCall, AFullAuxPoolEndsTheCallAfterItsWaitWithAWarningAndNoRecord) {
  std::vector<async::SemaphorePermit> held;
  for (std::size_t i = 0; i < Router::kAuxPermits; ++i) {
    auto p = rig.run<std::expected<async::SemaphorePermit, RouterError>>(
        [&]() { return rig.router->acquire_aux_permit(); });
    ASSERT_TRUE(p.has_value());
    held.push_back(std::move(*p));
  }
  log::Capture capture;
  std::optional<Result> result;
  bool finished = false;
  rig.start(
      [&]() -> asio::awaitable<void> {
        auto op = rig.router->embed({{"x"}}, "a", std::nullopt);
        result.emplace(co_await std::move(op));
      },
      &finished);
  rig.io.restart();
  rig.io.poll();
  EXPECT_FALSE(finished);
  rig.clock->advance(Router::kPermitWait);
  rig.drive([&] { return finished; });

  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(), "router queue saturated; waited 120s for a concurrency permit");
  EXPECT_EQ(capture.count("corvane_router", "router concurrency pool saturated; permit acquire timed out"), 1u);
  for (const auto& rec : capture.records())
    if (rec.message == "router concurrency pool saturated; permit acquire timed out") {
      EXPECT_EQ(*rec.field("pool"), "aux");
      EXPECT_EQ(*rec.field("waited_secs"), "120");
    }
  EXPECT_TRUE(rig.rows().empty());
  EXPECT_EQ(rig.fake.requests().size(), 0u);
}

}  // namespace corvane::router::embed_call_test

namespace corvane::router::embed_call_test {

// A writer whose thread is gone refuses every append. A handle inherited through fork() is such a
// writer, so the call runs in a forked child: the two warnings are its only trace.
TEST(EmbedCallDeathTest, AClosedWriterLeavesNoRecordAndTheTwoWarnings) {
  GTEST_FLAG_SET(death_test_style, "fast");
  AuxRig rig;
  EXPECT_EXIT(
      {
        log::Capture capture;
        const auto r = rig.run<Result>([&]() -> asio::awaitable<Result> {
          auto op = rig.router->embed(embed::EmbedRequest{{"x"}}, "a", std::nullopt);
          auto out = co_await std::move(op);
          co_return out;
        });
        const std::string closed = "writer-actor channel closed unexpectedly";
        bool ok = !r.has_value() && r.error().message() == "event log persist failed: " + closed;
        std::size_t warns = 0;
        for (const auto& rec : capture.records()) {
          if (rec.message == "best-effort terminal failed after append_then_async error" &&
              rec.target == "corvane_router") {
            ok = ok && *rec.field("error") == closed && rec.field("call_id")->size() == 36;
            ++warns;
          }
          if (rec.message == "failed to persist CostResolutionAbandoned" &&
              rec.target == "corvane_router::cost_resolver") {
            ok = ok && *rec.field("error") == closed;
            ++warns;
          }
        }
        std::fprintf(stderr, "result=%s warns=%zu\n", r ? "ok" : r.error().message().c_str(), warns);
        std::_Exit(ok && warns == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "warns=2");
  EXPECT_TRUE(rig.rows().empty());
  EXPECT_TRUE(rig.fake.requests().empty());
}

}  // namespace corvane::router::embed_call_test
