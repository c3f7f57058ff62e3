// Router::embed: the cache, the aux permit and the call frame around the embedding wire forms.
#include <mutex>
#include <utility>

#include "base/uuid.h"
#include "events/event_payload.h"
#include "router/embed.h"
#include "router/non_streaming.h"
#include "router/openrouter_client.h"
#include "router/resolution.h"
#include "router/router.h"

namespace corvane::router {

namespace embed {

asio::awaitable<std::expected<EmbedOutcome, RouterError>> record_cost(EmbedCostInput input) {
  auto settle = resolution::resolve_or_schedule(input.reply.usage.cost, std::move(input.client), input.call_id,
                                                std::move(input.actor_id), std::move(input.reply.id));
  auto cost = co_await std::move(settle);
  if (!cost) co_return std::unexpected(std::move(cost.error()));
  EmbedOutcome out;
  out.vectors = std::move(input.reply.vectors);
  out.prompt_tokens = input.reply.usage.prompt_tokens;
  out.total_tokens = input.reply.usage.total_tokens;
  out.cost_usd_micros = *cost;
  out.call_id = std::move(input.call_id);
  co_return out;
}

events::payload::EmbeddingCallFailed failed_record(std::string_view call_id, const RouterError& error) {
  return events::payload::EmbeddingCallFailed{std::string(call_id), error.short_text(), error.is_retryable()};
}

}  // namespace embed

namespace {

class EmbedSteps final : public non_streaming::CallSteps {
 public:
  EmbedSteps(events::payload::EmbeddingCallStarted started, std::string actor_id)
      : started_(std::move(started)), actor_id_(std::move(actor_id)) {}

  events::EventPayload started() override { return events::EventPayload{started_}; }

  std::expected<void, RouterError> read(std::string reply) override {
    auto parsed = embed::parse_response(reply, started_.input_count);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    reply_ = std::move(*parsed);
    return {};
  }

  asio::awaitable<std::expected<events::EventPayload, RouterError>> finish(OpenRouterClient client) override {
    auto step = embed::record_cost(
        embed::EmbedCostInput{std::move(reply_), std::move(client), std::string(started_.call_id.view()), actor_id_});
    auto out = co_await std::move(step);
    if (!out) co_return std::unexpected(std::move(out.error()));
    outcome_ = std::move(*out);
    co_return events::EventPayload{events::payload::EmbeddingCallCompleted{
        started_.call_id, outcome_.prompt_tokens, outcome_.total_tokens, outcome_.cost_usd_micros}};
  }

  events::EventPayload failed(const RouterError& error) const override {
    return events::EventPayload{embed::failed_record(started_.call_id.view(), error)};
  }

  embed::EmbedOutcome take_outcome() { return std::move(outcome_); }

 private:
  events::payload::EmbeddingCallStarted started_;
  std::string actor_id_;
  embed::EmbedReply reply_;
  embed::EmbedOutcome outcome_;
};

}  // namespace

asio::awaitable<std::expected<embed::EmbedOutcome, RouterError>> Router::embed(embed::EmbedRequest request,
                                                                               std::string actor_id,
                                                                               std::optional<Uuid> project_id) const {
  if (auto valid = embed::validate_request(request.inputs); !valid) co_return std::unexpected(std::move(valid.error()));
  std::string call_id = ids::new_uuid_v7().to_string();
  auto hash = embed::canonical_hash(request.inputs);
  if (!hash) co_return std::unexpected(std::move(hash.error()));
  {
    std::lock_guard lock(embed_cache_mutex());
    if (auto hit = embed::cache_get(embed_cache(), *hash)) {
      embed::EmbedOutcome cached;
      cached.vectors = std::move(hit->vectors);
      cached.cost_usd_micros = 0;
      cached.call_id = std::move(hit->call_id);
      co_return cached;
    }
  }

  events::payload::EmbeddingCallStarted started{call_id, std::string(embed::kModel),
                                                static_cast<std::uint32_t>(request.inputs.size()), *hash,
                                                project_id};
  non_streaming::CallSpec spec{call_id,
                               actor_id,
                               std::string(embed::kPath),
                               std::string(embed::kModel),
                               "openrouter:auto",
                               embed::request_body(request.inputs),
                               credit_observer()};
  request.inputs = {};

  auto wait = acquire_aux_permit();
  auto permit = co_await std::move(wait);
  if (!permit) co_return std::unexpected(std::move(permit.error()));
  auto client = openrouter_client();
  if (!client) co_return std::unexpected(std::move(client.error()));

  EmbedSteps steps(std::move(started), std::move(actor_id));
  auto run = non_streaming::call(*this, std::move(*client), std::move(spec), steps);
  auto done = co_await std::move(run);
  if (!done) co_return std::unexpected(std::move(done.error()));

  embed::EmbedOutcome out = steps.take_outcome();
  {
    std::lock_guard lock(embed_cache_mutex());
    embed::cache_put(embed_cache(), *hash, embed::EmbedEntry{out.vectors, out.call_id});
  }
  co_return out;
}

}  // namespace corvane::router
