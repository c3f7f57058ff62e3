#pragma once
// The process-wide HTTP client profiles. Each is built on first use and shared afterwards; a failed
// build is returned to that caller and the next call tries again; when two threads build at once the
// first stored profile wins. None sends a User-Agent of its own: callers that need one set the header
// per request.
#include <expected>

#include "settings/http/client.h"
#include "settings/plan_auth_error.h"

namespace corvane::settings::http_client {

// 30 s per request, 10 s to connect, 4 idle connections per host, redirects not followed.
http::ClientConfig shared_config();
// As shared_config, keeping 2 idle connections per host.
http::ClientConfig sign_in_config();
// 15 s per request, 10 s to connect, 4 idle connections per host, libcurl's own redirect policy
// (which is not to follow them).
http::ClientConfig account_config();

// The client of the catalogs, model pages, plan usage reads and cost resolution.
std::expected<http::Client, http::HttpError> shared();
// The client of the plan sign-in, refresh and connection code.
std::expected<http::Client, http::HttpError> sign_in_base();
// sign_in_base for the sign-in flows, whose errors are plan errors: a build failure comes back as
// Network carrying the build error's text.
std::expected<http::Client, PlanAuthError> sign_in_client();
// The client of the account back end and the update check.
std::expected<http::Client, http::HttpError> account_client();

}  // namespace corvane::settings::http_client
