#pragma once
// Handing out a plan's access for each model call, refreshing it when needed: a token more than an
// hour from expiry is used as it is (no lock, no request); within its last hour the first caller that
// finds the refresh lock free refreshes while the others go on with the current token; an expired
// token, or a call after the provider refused one (force), waits for the lock. Any number of
// concurrent callers cause at most one request: a caller that waited while another's attempt finished
// takes that attempt's outcome (the new token, or its failure) instead of sending again.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "settings/plans/plan_auth_error.h"
#include "settings/plans/plan_engine.h"
#include "settings/plans/plan_tokens.h"

namespace corvane::settings::plan {

// A token more than this far from expiry is fresh.
inline constexpr std::int64_t kRefreshMargin = 3600;

// The call's access, or the failure: Expired with no tokens at all; RefreshFailed with the recorded
// text when another caller's refresh failed and the token is expired; the request's own failure.
// The status is changed only after the refresh lock is released.
asio::awaitable<std::expected<PlanCallAuth, PlanAuthError>> refresh_plan_tokens(std::shared_ptr<PlanEngine> engine,
                                                                              bool force);

// The provider's refresh request for `current` (ChatGPT JSON, xAI and Kimi RFC 8628 forms, MiniMax's
// own), through the sign-in client; replies are read up to 65,536 bytes.
asio::awaitable<std::expected<PlanTokens, PlanAuthError>> provider_refresh_request(
    std::shared_ptr<const PlanEngine> engine, std::shared_ptr<const PlanTokens> current);

}  // namespace corvane::settings::plan
