#pragma once
// Cost recovery at start-up: every call whose cost is still open in the router's log (a
// CostResolutionPending with no CallCostResolved or CostResolutionAbandoned for the same call id, before
// or after it) gets a fresh resolver, told how old its Pending is, so a generation that never gets
// published is given up once it is 30 minutes old.
//
//   auto reader = events::EventReader::open(task_dir / "events.db");
//   auto spawned = cost_recovery::respawn_unresolved_costs(*router, *reader, runtime.executor());
//
// Runs once per process start, on the bootstrap's thread (the read blocks), before sessions make calls.
// It appends nothing itself; the resolvers it starts settle through the router's writer handle, at most
// CostLookups::kMaxInFlight lookups at a time.
#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "events/event_log_error.h"
#include "router/resolution.h"
#include "router/router_error.h"

namespace corvane {
class Clock;
}

namespace corvane::events {
class EventReader;
}

namespace corvane::router {
class OpenRouterClient;
class Router;
}  // namespace corvane::router

namespace corvane::router::cost_recovery {

inline constexpr std::string_view kLogTarget = "corvane_router::cost_recovery";

struct CostRecoveryError {
  // The router's client could not be built (the log was not read).
  struct Environment {
    RouterError cause;
  };
  // The log could not be read to its end: nothing was started.
  struct LogRead {
    events::EventLogError cause;
  };
  std::variant<Environment, LogRead> error;
  // "cost resolution environment: <cause>" or "event log read failed during cost-resolution recovery:
  // <the reader error's chain>".
  std::string message() const;
};

struct OpenPendingCost {
  std::string generation_id;
  std::string actor_id;
  std::int64_t created_at = 0;  // microseconds since the Unix epoch
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// What the log says about costs: the calls settled, and the last Pending of every call none of them
// settles. The settled ids (one per call of the log) live in one arena that goes with the ledger.
struct CostLedger {
  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena = std::make_unique<std::pmr::monotonic_buffer_resource>();
  std::pmr::unordered_set<std::pmr::string, TextHash, std::equal_to<>> settled{arena.get()};
  std::unordered_map<std::string, OpenPendingCost, TextHash, std::equal_to<>> pending;
};

// Reads the cost records of the whole log (each kind in ascending seq). The first row that fails to read or decode
// (a payload that is not a JSON object) fails the scan; a JSON object this build cannot decode is skipped.
std::expected<CostLedger, events::EventLogError> scan(events::EventReader& reader);

// The Pendings no settling record answers, each with its age at `now_micros` (0 for a Pending stamped in
// the future), in no particular order.
std::vector<resolution::PendingCost> unresolved(CostLedger ledger, std::int64_t now_micros);

// Builds one client with router.openrouter_client() (Environment when it cannot be), scans `reader`,
// and starts a resolver on `ex` for every unresolved Pending, each after an info record "respawning
// cost resolver for unresolved Pending row" (call_id, generation_id, actor_id, age_minutes). Ages are
// taken from the router's clock. Returns the number started.
std::expected<std::size_t, CostRecoveryError> respawn_unresolved_costs(const Router& router,
                                                                       events::EventReader& reader,
                                                                       const asio::any_io_executor& ex);

// The same with the client's outcome and the clock given.
std::expected<std::size_t, CostRecoveryError> respawn_with(std::expected<OpenRouterClient, RouterError> env,
                                                           events::EventReader& reader, const Clock& clock,
                                                           const asio::any_io_executor& ex);

}  // namespace corvane::router::cost_recovery
