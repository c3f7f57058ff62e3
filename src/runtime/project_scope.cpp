#include "runtime/project_scope.h"

#include <utility>

#include "base/clock.h"
#include "runtime/bus_hub.h"
#include "runtime/claims.h"

namespace corvane::runtime {

ProjectScope::ProjectScope(const Uuid& project, std::shared_ptr<Clock> clock)
    : project_(project),
      key_("project:" + project.to_string()),
      claims_(claims::ProjectClaims::make(clock ? std::move(clock) : Clock::system())),
      bus_hub_(BusHub::make(project)) {}

}  // namespace corvane::runtime
