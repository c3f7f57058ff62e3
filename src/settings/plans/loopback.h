#pragma once
// How a wait for a browser sign-in's redirect ended when it brought no code, as a PlanAuthError.
#include "net/oauth_callback.h"
#include "settings/plans/plan_auth_error.h"

namespace corvane::settings::loopback {

// NotCompleted with the provider's text, Cancelled, TimedOut, or ListenFailed "loopback accept failed:
// <reason>". A Code outcome is no failure; passed here it reads as BadResponse.
PlanAuthError to_plan_error(const net::RedirectOutcome& outcome);

}  // namespace corvane::settings::loopback
