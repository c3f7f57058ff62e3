// Router::rerank: the aux permit and the call frame around the rerank wire forms. No cache: every call
// that passes its checks reaches OpenRouter.
#include <limits>
#include <utility>

#include "base/uuid.h"
#include "events/event_payload.h"
#include "router/non_streaming.h"
#include "router/openrouter_client.h"
#include "router/rerank.h"
#include "router/resolution.h"
#include "router/router.h"

namespace corvane::router {

namespace rerank {

asio::awaitable<std::expected<RerankOutcome, RouterError>> record_cost(RerankCostInput input) {
  auto settle = resolution::resolve_or_schedule(input.reply.usage.cost, std::move(input.client), input.call_id,
                                                std::move(input.actor_id), std::move(input.reply.id));
  auto cost = co_await std::move(settle);
  if (!cost) co_return std::unexpected(std::move(cost.error()));
  RerankOutcome out;
  out.cost_usd_micros = *cost;
  out.total_tokens = input.reply.usage.total_tokens;
  out.results = std::move(input.reply.results);
  out.call_id = std::move(input.call_id);
  co_return out;
}

events::payload::RerankCallFailed failed_record(std::string_view call_id, const RouterError& error) {
  return events::payload::RerankCallFailed{std::string(call_id), error.short_text(), error.is_retryable()};
}

}  // namespace rerank

namespace {

class RerankSteps final : public non_streaming::CallSteps {
 public:
  RerankSteps(events::payload::RerankCallStarted started, std::string actor_id)
      : started_(std::move(started)), actor_id_(std::move(actor_id)) {}

  events::EventPayload started() override { return events::EventPayload{started_}; }

  std::expected<void, RouterError> read(std::string reply) override {
    auto parsed = rerank::parse_response(reply, started_.document_count);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    reply_ = std::move(*parsed);
    return {};
  }

  asio::awaitable<std::expected<events::EventPayload, RouterError>> finish(OpenRouterClient client) override {
    auto step = rerank::record_cost(rerank::RerankCostInput{std::move(reply_), std::move(client),
                                                            std::string(started_.call_id.view()), actor_id_});
    auto out = co_await std::move(step);
    if (!out) co_return std::unexpected(std::move(out.error()));
    outcome_ = std::move(*out);
    co_return events::EventPayload{
        events::payload::RerankCallCompleted{started_.call_id, outcome_.total_tokens, outcome_.cost_usd_micros}};
  }

  events::EventPayload failed(const RouterError& error) const override {
    return events::EventPayload{rerank::failed_record(started_.call_id.view(), error)};
  }

  rerank::RerankOutcome take_outcome() { return std::move(outcome_); }

 private:
  events::payload::RerankCallStarted started_;
  std::string actor_id_;
  rerank::RerankReply reply_;
  rerank::RerankOutcome outcome_;
};

}  // namespace

asio::awaitable<std::expected<rerank::RerankOutcome, RouterError>> Router::rerank(rerank::RerankRequest request,
                                                                                  std::string actor_id,
                                                                                  std::optional<Uuid> project_id) const {
  if (auto valid = rerank::validate_request(request.query, request.documents); !valid)
    co_return std::unexpected(std::move(valid.error()));
  std::string call_id = ids::new_uuid_v7().to_string();
  auto hash = rerank::canonical_hash(request.query, request.documents, request.top_n);
  if (!hash) co_return std::unexpected(std::move(hash.error()));
  constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t query_chars = rerank::scalar_count(request.query);
  if (query_chars > kMaxCount) co_return std::unexpected(RouterError(RouterError::ConfigError{"query length overflow"}));
  if (request.documents.size() > kMaxCount)
    co_return std::unexpected(RouterError(RouterError::ConfigError{"document count overflow"}));

  events::payload::RerankCallStarted started{call_id,
                                             std::string(rerank::kModel),
                                             static_cast<std::uint32_t>(query_chars),
                                             static_cast<std::uint32_t>(request.documents.size()),
                                             *hash,
                                             project_id};
  non_streaming::CallSpec spec{call_id,
                               actor_id,
                               std::string(rerank::kPath),
                               std::string(rerank::kModel),
                               "openrouter:auto",
                               rerank::request_body(request.query, request.documents, request.top_n),
                               credit_observer()};
  request = {};

  auto wait = acquire_aux_permit();
  auto permit = co_await std::move(wait);
  if (!permit) co_return std::unexpected(std::move(permit.error()));
  auto client = openrouter_client();
  if (!client) co_return std::unexpected(std::move(client.error()));

  RerankSteps steps(std::move(started), std::move(actor_id));
  auto run = non_streaming::call(*this, std::move(*client), std::move(spec), steps);
  auto done = co_await std::move(run);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return steps.take_outcome();
}

}  // namespace corvane::router
