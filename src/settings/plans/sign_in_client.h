#pragma once
// The HTTP client profile of the plan sign-in, refresh and connection code.
#include <expected>

#include "net/client.h"
#include "settings/plans/plan_auth_error.h"

namespace corvane::settings::sign_in_client {

// As net::http_client::shared_config, keeping 2 idle connections per host.
net::ClientConfig config();
// The shared sign-in profile (see net::http_client for how profiles are built).
std::expected<net::Client, net::HttpError> base();
// base() for the sign-in flows, whose errors are plan errors: a build failure comes back as Network
// carrying the build error's text.
std::expected<net::Client, PlanAuthError> client();

}  // namespace corvane::settings::sign_in_client
