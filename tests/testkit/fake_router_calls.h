#pragma once
// The fake embedder behind memory's router seam, in-process: no HTTP, no router, no cache; its clock is
// the test's manual clock, and a hung call waits on it (cancellation ends the wait). For the memory tests
// only (it needs corvane_memory).
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/async/sleep.h"
#include "base/clock.h"
#include "base/uuid.h"
#include "memory/router_calls.h"
#include "router/quantize_error.h"
#include "testkit/fake_embedder.h"

namespace corvane::testkit {

class FakeRouterCalls final : public memory::RouterCalls {
 public:
  FakeRouterCalls(std::shared_ptr<FakeEmbedder> embedder, std::shared_ptr<ManualClock> clock)
      : embedder_(std::move(embedder)), clock_(std::move(clock)) {}

  asio::awaitable<std::expected<router::embed::EmbedOutcome, router::RouterError>> embed(
      std::vector<std::string> inputs, std::string caller_label, std::optional<Uuid> project) const override {
    (void)caller_label;
    (void)project;
    auto held = held_or_refused("perplexity/pplx-embed-v1-0.6b");
    auto refusal = co_await std::move(held);
    if (refusal) co_return std::unexpected(std::move(*refusal));
    router::embed::EmbedOutcome out;
    out.vectors = embedder_->reply(inputs);
    out.call_id = ids::new_uuid_v7().to_string();
    co_return out;
  }

  // The router's batch step over the fake's embed: the same slot rules and texts.
  asio::awaitable<std::expected<void, router::writer::EmbedBatchError>> embed_batch(
      std::vector<std::size_t> positions, std::span<const std::string> texts,
      std::span<std::optional<std::vector<std::int8_t>>> vectors, std::span<std::string> call_ids,
      std::string caller_label, std::optional<Uuid> project) const override {
    std::vector<std::string> inputs;
    for (const std::size_t p : positions) inputs.push_back(texts[p]);
    auto call = embed(std::move(inputs), std::move(caller_label), project);
    auto outcome = co_await std::move(call);
    if (!outcome) co_return std::unexpected(router::writer::EmbedBatchError(std::move(outcome.error())));
    if (outcome->vectors.size() != positions.size()) {
      co_return std::unexpected(router::writer::EmbedBatchError(
          router::writer::EmbedBatchError::Mismatch{positions.size(), outcome->vectors.size()}));
    }
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const std::size_t p = positions[i];
      auto int8 = router::embedding::quantize_int8(outcome->vectors[i]);
      if (!int8) {
        co_return std::unexpected(router::writer::EmbedBatchError(router::writer::EmbedBatchError::Decode{
            fmt::format("embedding vector {}: {}", p, int8.error().message())}));
      }
      if (std::all_of(int8->begin(), int8->end(), [](std::int8_t v) { return v == 0; })) vectors[p].reset();
      else vectors[p] = std::move(*int8);
      call_ids[p] = outcome->call_id;
    }
    co_return std::expected<void, router::writer::EmbedBatchError>{};
  }

  asio::awaitable<std::expected<router::rerank::RerankOutcome, router::RouterError>> rerank(
      router::rerank::RerankRequest request, std::string caller_label, std::optional<Uuid> project) const override {
    (void)caller_label;
    (void)project;
    auto held = held_or_refused("voyageai/rerank-2.5-lite");
    auto refusal = co_await std::move(held);
    if (refusal) co_return std::unexpected(std::move(*refusal));
    router::rerank::RerankOutcome out;
    const auto scores = embedder_->rerank_scores(request.query, request.documents);
    for (std::size_t i = 0; i < scores.size(); ++i) out.results.push_back({static_cast<std::uint32_t>(i), scores[i]});
    out.call_id = ids::new_uuid_v7().to_string();
    co_return out;
  }

  std::shared_ptr<Clock> clock() const override { return clock_; }

 private:
  // The hang and refusal switches: a hung call waits on the clock until cancelled; a refused one answers
  // the router's unavailable error for `model`. None: answer normally.
  asio::awaitable<std::optional<router::RouterError>> held_or_refused(const char* model) const {
    const auto s = embedder_->switches();
    if (s.hang) {
      auto wait = async::sleep_for(clock_, std::chrono::hours(24 * 365));
      auto waited = co_await std::move(wait);
      (void)waited;
      co_return router::RouterError(router::RouterError::Network{"cancelled"});
    }
    if (s.error_status) co_return router::RouterError(router::RouterError::UpstreamUnavailable{model, "openrouter:auto"});
    co_return std::nullopt;
  }

  std::shared_ptr<FakeEmbedder> embedder_;
  std::shared_ptr<ManualClock> clock_;
};

}  // namespace corvane::testkit
