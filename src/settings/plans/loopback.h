#pragma once
// How a wait for a browser sign-in's redirect ended when it brought no code, as a PlanAuthError.
#include <cstdint>
#include <string>

#include "settings/plans/plan_auth_error.h"

namespace corvane::settings::loopback {

struct ListenerOutcome {
  enum class Kind : std::uint8_t { AcceptFailed, SignInFailed, Cancelled, TimedOut };
  Kind kind;
  std::string text;  // AcceptFailed and SignInFailed
};
PlanAuthError to_plan_error(const ListenerOutcome& outcome);

}  // namespace corvane::settings::loopback
