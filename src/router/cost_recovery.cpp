#include "router/cost_recovery.h"

#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include "base/clock.h"
#include "base/error_chain.h"
#include "base/log/log.h"
#include "base/try.h"
#include "events/reader.h"
#include "router/openrouter_client.h"
#include "router/router.h"

namespace corvane::router::cost_recovery {

namespace {

// Only these rows say anything about a cost. Each kind is read on its own, in seq order along the
// (kind, seq) index: read together, SQLite would sort every cost row of the log to merge the kinds. The
// order between kinds carries nothing (a settling record counts wherever it stands), and the settling
// kinds go first so that Pendings already answered are never kept.
constexpr std::string_view kSettlingKinds[] = {"call.cost.resolved", "call.cost.resolution.abandoned"};
constexpr std::string_view kPendingKind = "call.cost.resolution.pending";

std::chrono::nanoseconds micros_as_duration(std::int64_t micros) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  if (micros >= kMax) return std::chrono::nanoseconds::max();
  return std::chrono::microseconds(micros);
}

}  // namespace

std::string CostRecoveryError::message() const {
  if (const auto* env = std::get_if<Environment>(&error))
    return "cost resolution environment: " + env->cause.message();
  return "event log read failed during cost-resolution recovery: " +
         error_chain::render(std::get<LogRead>(error).cause);
}

std::expected<CostLedger, events::EventLogError> scan(events::EventReader& reader) {
  CostLedger ledger;
  const events::EventReader::Visitor settling = [&ledger](events::EventRecord record) {
    auto& v = record.payload.v;
    if (auto* resolved = std::get_if<events::payload::CallCostResolved>(&v)) {
      ledger.settled.emplace(resolved->call_id.view());
    } else if (auto* abandoned = std::get_if<events::payload::CostResolutionAbandoned>(&v)) {
      ledger.settled.emplace(abandoned->call_id.view());
    }
    return events::Visit::Continue;
  };
  const events::EventReader::Visitor pending = [&ledger](events::EventRecord record) {
    auto* p = std::get_if<events::payload::CostResolutionPending>(&record.payload.v);
    if (p && !ledger.settled.contains(p->call_id.view()))
      ledger.pending.insert_or_assign(std::string(p->call_id.view()),
                                      OpenPendingCost{std::string(p->generation_id.view()),
                                                      std::string(record.actor_id.view()), record.created_at});
    return events::Visit::Continue;
  };
  constexpr auto kEnd = std::numeric_limits<std::int64_t>::max();
  for (std::string_view kind : kSettlingKinds) TRY(reader.visit_kinds_between({&kind, 1}, 1, kEnd, settling));
  TRY(reader.visit_kinds_between({&kPendingKind, 1}, 1, kEnd, pending));
  return ledger;
}

std::vector<resolution::PendingCost> unresolved(CostLedger ledger, std::int64_t now_micros) {
  std::vector<resolution::PendingCost> out;
  for (auto& [call_id, open] : ledger.pending) {
    if (ledger.settled.contains(std::string_view(call_id))) continue;
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now_micros, open.created_at, &age)) {
      age = open.created_at < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    }
    if (age < 0) age = 0;
    out.push_back(resolution::PendingCost{call_id, std::move(open.generation_id), std::move(open.actor_id),
                                          micros_as_duration(age)});
  }
  return out;
}

std::expected<std::size_t, CostRecoveryError> respawn_with(std::expected<OpenRouterClient, RouterError> env,
                                                           events::EventReader& reader, const Clock& clock,
                                                           const asio::any_io_executor& ex) {
  if (!env) return std::unexpected(CostRecoveryError{CostRecoveryError::Environment{std::move(env).error()}});
  auto ledger = scan(reader);
  if (!ledger) return std::unexpected(CostRecoveryError{CostRecoveryError::LogRead{std::move(ledger).error()}});
  const std::int64_t now = clock::micros_since_epoch_saturating(clock.now_system());
  std::size_t spawned = 0;
  for (auto& pending : unresolved(std::move(*ledger), now)) {
    const auto age_minutes =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::minutes>(*pending.age).count());
    log::info(kLogTarget, "respawning cost resolver for unresolved Pending row",
              {{"call_id", pending.call_id},
               {"generation_id", pending.generation_id},
               {"actor_id", pending.actor_id},
               {"age_minutes", age_minutes}});
    resolution::spawn_cost_resolver(ex, *env, std::move(pending));
    ++spawned;
  }
  return spawned;
}

std::expected<std::size_t, CostRecoveryError> respawn_unresolved_costs(const Router& router,
                                                                       events::EventReader& reader,
                                                                       const asio::any_io_executor& ex) {
  return respawn_with(router.openrouter_client(), reader, *router.clock(), ex);
}

}  // namespace corvane::router::cost_recovery
