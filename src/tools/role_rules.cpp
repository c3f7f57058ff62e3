#include "tools/role_rules.h"

#include <algorithm>
#include <initializer_list>

namespace corvane::tools::role_rules {

namespace {

bool one_of(std::string_view caller, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), caller) != names.end();
}

}  // namespace

bool may_target(events::AgentType target, std::string_view caller) {
  using T = events::AgentType;
  switch (target) {
    case T::Verifier:
      return one_of(caller, {"inspector"});
    case T::PlanVerifierGaps:
    case T::PlanVerifierScopeCreep:
    case T::PlanReviewerOverengineering:
    case T::PlanReviewerGaps:
    case T::PlanReviewerContracts:
    case T::PlanReviewerIndustryStandards:
      return one_of(caller, {"leader", "all-rounder"});
    case T::DesignVerifierGaps:
    case T::DesignVerifierScopeCreep:
    case T::DesignReviewer:
      return one_of(caller, {"leader"});
    case T::AuditRunner:
      return one_of(caller, {"auditor", "all-rounder"});
    case T::Researcher:
    case T::PartyPooper:
      return one_of(caller, {"orchestrator", "leader", "planner", "auditor", "designer", "ui-designer", "all-rounder",
                             "oru"});
    case T::Detective:
      return one_of(caller, {"orchestrator", "leader", "planner", "auditor", "designer", "ui-designer", "all-rounder",
                             "oru", "inspector"});
    case T::BugHunter:
      return one_of(caller, {"leader", "orchestrator", "all-rounder"});
    default:
      return true;
  }
}

}  // namespace corvane::tools::role_rules
