#include "settings/plans/loopback.h"

namespace corvane::settings {

namespace loopback {

PlanAuthError to_plan_error(const net::RedirectOutcome& outcome) {
  using Kind = net::RedirectOutcome::Kind;
  switch (outcome.kind) {
    case Kind::NotCompleted:
      return PlanAuthError::with_text(PlanAuthError::Kind::NotCompleted, outcome.text);
    case Kind::Cancelled:
      return PlanAuthError::of(PlanAuthError::Kind::Cancelled);
    case Kind::TimedOut:
      return PlanAuthError::of(PlanAuthError::Kind::TimedOut);
    case Kind::ListenFailed:
      return PlanAuthError::with_text(PlanAuthError::Kind::ListenFailed, "loopback accept failed: " + outcome.text);
    case Kind::Code:
      break;
  }
  return PlanAuthError::of(PlanAuthError::Kind::BadResponse);
}

}  // namespace loopback
}  // namespace corvane::settings
