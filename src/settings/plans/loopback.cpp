#include "settings/plans/loopback.h"

namespace corvane::settings {

namespace loopback {

PlanAuthError to_plan_error(const ListenerOutcome& outcome) {
  switch (outcome.kind) {
    case ListenerOutcome::Kind::SignInFailed:
      return PlanAuthError::with_text(PlanAuthError::Kind::NotCompleted, outcome.text);
    case ListenerOutcome::Kind::Cancelled:
      return PlanAuthError::of(PlanAuthError::Kind::Cancelled);
    case ListenerOutcome::Kind::TimedOut:
      return PlanAuthError::of(PlanAuthError::Kind::TimedOut);
    case ListenerOutcome::Kind::AcceptFailed:
      break;
  }
  return PlanAuthError::with_text(PlanAuthError::Kind::ListenFailed, "loopback accept failed: " + outcome.text);
}

}  // namespace loopback
}  // namespace corvane::settings
