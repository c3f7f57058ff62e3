// The registry's pass over the claim tables of every project scope.
#include <mutex>

#include "runtime/claims.h"
#include "runtime/standard_coordinator_registry.h"

namespace corvane::runtime {

ClaimSweep StandardCoordinatorRegistry::sweep_lapsed_claims(std::chrono::steady_clock::time_point now) {
  ClaimSweep out;
  std::lock_guard lk(state_mu_);
  for (const auto& [project, scope] : state_.project_scopes) {
    for (const auto& table : scope->claims()->tables_for_sweep()) {
      auto report = table->sweep_lapsed(now);
      out.reclaimed += report.reclaimed;
      for (auto& g : report.grants) out.grants.push_back({project, std::move(g.path), std::move(g.grantee)});
    }
  }
  return out;
}

}  // namespace corvane::runtime
