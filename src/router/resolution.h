#pragma once
// Settling what a call cost when its reply did not say: the durable promise of a lookup (a
// CostResolutionPending in the router's log), the background resolver that keeps it, and the record of
// giving up (CostResolutionAbandoned). Every record goes to the log of the writer handle the caller
// passes or the client carries, under the caller's actor id; none of these operations fails its caller.
//
//   auto op = resolution::begin_generation_lookup(std::move(client), call_id, actor, generation_id);
//   co_await std::move(op);   // the Pending is written and its resolver started (or the cost abandoned)
//
// A resolver's final record never precedes its Pending: the resolver is started only once the Pending's
// append has been answered. A Pending a resolver could not settle stays open for cost_recovery at the
// next start. Log records: target kLogTarget.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "router/router_error.h"

namespace corvane::events {
class WriterHandle;
}

namespace corvane::router {
class OpenRouterClient;
}

namespace corvane::router::resolution {

inline constexpr std::string_view kLogTarget = "corvane_router::cost_resolver";
// Abandonment reasons are cut to this many bytes, ending in "…".
inline constexpr std::size_t kReasonBudget = 200;
// A generation still unpublished this long after its call will never be.
inline constexpr std::chrono::seconds kAbandonAge{1800};

// What a resolver settles: the call, the generation to look up, the actor of its final record, and how
// old the Pending is (none for a call that has just ended; cost recovery sets it).
struct PendingCost {
  std::string call_id;
  std::string generation_id;
  std::string actor_id;
  std::optional<std::chrono::nanoseconds> age;
  friend bool operator==(const PendingCost&, const PendingCost&) = default;
};

// Appends CostResolutionAbandoned {call_id, reason cut to kReasonBudget bytes} under `actor_id`. A
// refused append leaves one warn record "failed to persist CostResolutionAbandoned" (error) and nothing
// else: no retry, the caller is not told.
asio::awaitable<void> persist_abandoned(events::WriterHandle writer, std::string call_id, std::string actor_id,
                                        std::string reason);

// The lookup path of a call whose reply reported no cost, through the client's writer handle:
//   no generation id         abandoned "upstream omitted usage.cost and generation id";
//   an invalid id            abandoned "invalid generation id: <the ParseError's display text>";
//   else                     CostResolutionPending {call_id, generation_id}; once it is written, one
//                            resolver is started on the calling coroutine's executor; a refused
//                            Pending is abandoned "failed to persist CostResolutionPending: <error>"
//                            and starts none.
asio::awaitable<void> begin_generation_lookup(OpenRouterClient client, std::string call_id, std::string actor_id,
                                              std::optional<std::string> generation_id);

// The end of a request/reply call: a reported cost (the reply's usage.cost) is converted and returned,
// nothing written, the generation id unused (an unusable one is returned as ParseError "invalid
// usage.cost" or "usage.cost overflow", never replaced by a lookup). Without one, begin_generation_lookup
// runs to its end and the result is an empty optional.
asio::awaitable<std::expected<std::optional<std::uint64_t>, RouterError>> resolve_or_schedule(
    std::optional<double> reported_cost, OpenRouterClient client, std::string call_id, std::string actor_id,
    std::optional<std::string> generation_id);

// Starts one detached resolver task on `ex` and returns at once; nothing waits for it or cancels it.
// The task waits for one of the client's lookup slots (CostLookups::kMaxInFlight at a time, queued in
// arrival order), runs resolve_pending under run_guarded, and lets the slot go.
void spawn_cost_resolver(const asio::any_io_executor& ex, OpenRouterClient client, PendingCost pending);

// One resolver run: fetch::fetch_generation_cost, then, under the pending's actor id:
//   Resolved                  CallCostResolved {call_id, cost};
//   Permanent                 warn "cost lookup failed permanently; emitting CostResolutionAbandoned"
//                             (error) and CostResolutionAbandoned with the error's display text;
//   Exhausted                 warn "cost lookup exhausted its retry budget; Pending stays open for boot
//                             recovery" (error), nothing written;
//   NotReady, age < 1800 s    info "generation metadata not ready; Pending stays open for boot recovery"
//   or none                   (attempts), nothing written;
//   NotReady, older           warn "generation metadata still absent long after the call; settling as
//                             abandoned" (age_minutes) and CostResolutionAbandoned saying so.
// Every record carries call_id and generation_id first. A refused final record: warn "failed to persist
// terminal cost-resolution event; Pending remains open" (call_id, generation_id, error).
asio::awaitable<void> resolve_pending(OpenRouterClient client, PendingCost pending);

// Runs `body`; an exception escaping it ends only this task, with the error record "cost resolver task
// panicked; Pending row stays open until boot recovery re-spawns it" (call_id, generation_id).
asio::awaitable<void> run_guarded(std::string call_id, std::string generation_id, asio::awaitable<void> body);

}  // namespace corvane::router::resolution
