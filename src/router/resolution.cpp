#include "router/resolution.h"

#include <asio/this_coro.hpp>

#include <memory>
#include <utility>
#include <variant>

#include "base/async/runtime.h"
#include "base/log/log.h"
#include "events/event_payload.h"
#include "events/writer_handle.h"
#include "router/cost_lookups.h"
#include "router/fetch.h"
#include "router/generation.h"
#include "router/openrouter_client.h"
#include "router/text.h"

namespace corvane::router::resolution {

namespace {

events::EventPayload abandoned(const std::string& call_id, std::string_view reason) {
  return events::EventPayload{events::payload::CostResolutionAbandoned{call_id, text::truncate_ellipsis(reason, kReasonBudget)}};
}

asio::awaitable<void> cost_resolver_task(OpenRouterClient client, PendingCost pending) {
  std::shared_ptr<CostLookups> lookups = client.cost_lookups();
  if (!lookups) {
    lookups = std::make_shared<CostLookups>(Clock::system());
    client.with_cost_lookups(lookups);
  }
  auto wait = lookups->slots().acquire();
  auto slot = co_await std::move(wait);
  if (!slot) co_return;  // the slots closed with the router: the Pending stays open for the next start
  std::string call_id = pending.call_id;
  std::string generation_id = pending.generation_id;
  auto body = resolve_pending(std::move(client), std::move(pending));
  auto guarded = run_guarded(std::move(call_id), std::move(generation_id), std::move(body));
  co_await std::move(guarded);
}

}  // namespace

asio::awaitable<void> persist_abandoned(events::WriterHandle writer, std::string call_id, std::string actor_id,
                                        std::string reason) {
  events::EventPayload payload = abandoned(call_id, reason);
  auto append = writer.append(std::move(payload), std::move(actor_id));
  auto written = co_await std::move(append);
  if (!written) log::warn(kLogTarget, "failed to persist CostResolutionAbandoned", {{"error", written.error().message()}});
}

asio::awaitable<void> begin_generation_lookup(OpenRouterClient client, std::string call_id, std::string actor_id,
                                              std::optional<std::string> generation_id) {
  // Abandonments go through a handle of their own, so that the client can be handed whole to the resolver.
  events::WriterHandle writer = client.writer();
  std::optional<std::string> refusal;
  if (!generation_id) {
    refusal = "upstream omitted usage.cost and generation id";
  } else if (auto valid = generation::validate_generation_id(*generation_id); !valid) {
    refusal = "invalid generation id: " + valid.error().message();
  }
  if (refusal) {
    auto op = persist_abandoned(std::move(writer), std::move(call_id), std::move(actor_id), std::move(*refusal));
    co_await std::move(op);
    co_return;
  }

  events::EventPayload pending{events::payload::CostResolutionPending{call_id, *generation_id}};
  auto append = client.writer().append(std::move(pending), actor_id);
  auto written = co_await std::move(append);
  if (!written) {
    std::string reason = "failed to persist CostResolutionPending: " + written.error().message();
    auto op = persist_abandoned(std::move(writer), std::move(call_id), std::move(actor_id), std::move(reason));
    co_await std::move(op);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  spawn_cost_resolver(ex, std::move(client),
                      PendingCost{std::move(call_id), std::move(*generation_id), std::move(actor_id), std::nullopt});
}

asio::awaitable<std::expected<std::optional<std::uint64_t>, RouterError>> resolve_or_schedule(
    std::optional<double> reported_cost, OpenRouterClient client, std::string call_id, std::string actor_id,
    std::optional<std::string> generation_id) {
  if (reported_cost) {
    auto micros = generation::reported_cost_micros(*reported_cost);
    if (!micros) co_return std::unexpected(std::move(micros).error());
    co_return std::optional<std::uint64_t>(*micros);
  }
  auto op = begin_generation_lookup(std::move(client), std::move(call_id), std::move(actor_id), std::move(generation_id));
  co_await std::move(op);
  co_return std::optional<std::uint64_t>();
}

void spawn_cost_resolver(const asio::any_io_executor& ex, OpenRouterClient client, PendingCost pending) {
  async::spawn(ex, "cost_resolver", [client = std::move(client), pending = std::move(pending)]() mutable {
    return cost_resolver_task(std::move(client), std::move(pending));
  });
}

asio::awaitable<void> resolve_pending(OpenRouterClient client, PendingCost pending) {
  auto run = fetch::fetch_generation_cost(client, pending.generation_id, client.cost_lookups());
  fetch::LookupOutcome outcome = co_await std::move(run);

  const std::string& call_id = pending.call_id;
  const std::string& generation_id = pending.generation_id;
  std::optional<events::EventPayload> final_record;
  if (const auto* resolved = std::get_if<fetch::Resolved>(&outcome)) {
    final_record.emplace(events::payload::CallCostResolved{call_id, resolved->cost_usd_micros});
  } else if (const auto* permanent = std::get_if<fetch::Permanent>(&outcome)) {
    const std::string error = permanent->error.message();
    log::warn(kLogTarget, "cost lookup failed permanently; emitting CostResolutionAbandoned",
              {{"call_id", call_id}, {"generation_id", generation_id}, {"error", error}});
    final_record = abandoned(call_id, error);
  } else if (const auto* exhausted = std::get_if<fetch::Exhausted>(&outcome)) {
    log::warn(kLogTarget, "cost lookup exhausted its retry budget; Pending stays open for boot recovery",
              {{"call_id", call_id}, {"generation_id", generation_id}, {"error", exhausted->error.message()}});
  } else {
    const auto attempts = std::get<fetch::NotReady>(outcome).attempts;
    // Whole seconds are compared: 29 min 59.9 s is still young.
    const auto age = pending.age ? std::chrono::duration_cast<std::chrono::seconds>(*pending.age)
                                 : std::chrono::seconds(-1);
    if (age < kAbandonAge) {
      log::info(kLogTarget, "generation metadata not ready; Pending stays open for boot recovery",
                {{"call_id", call_id}, {"generation_id", generation_id}, {"attempts", attempts}});
    } else {
      const std::int64_t age_minutes = age.count() / 60;
      log::warn(kLogTarget, "generation metadata still absent long after the call; settling as abandoned",
                {{"call_id", call_id}, {"generation_id", generation_id}, {"age_minutes", age_minutes}});
      final_record = abandoned(call_id, "generation metadata still absent " + std::to_string(age_minutes) +
                                            " minutes after the call (" + std::to_string(attempts) +
                                            " fresh attempts this boot); an aborted or never-billed "
                                            "generation publishes none");
    }
  }
  if (!final_record) co_return;
  auto append = client.writer().append(std::move(*final_record), pending.actor_id);
  auto written = co_await std::move(append);
  if (!written)
    log::warn(kLogTarget, "failed to persist terminal cost-resolution event; Pending remains open",
              {{"call_id", call_id}, {"generation_id", generation_id}, {"error", written.error().message()}});
}

asio::awaitable<void> run_guarded(std::string call_id, std::string generation_id, asio::awaitable<void> body) {
  try {
    co_await std::move(body);
  } catch (...) {
    log::error(kLogTarget, "cost resolver task panicked; Pending row stays open until boot recovery re-spawns it",
               {{"call_id", call_id}, {"generation_id", generation_id}});
  }
}

}  // namespace corvane::router::resolution
