#pragma once
// The one background task of each plan sign-in attempt (browser or device code): it waits for the
// flow's result or the attempt's cancellation, then completes the attempt. Only the current attempt
// (still the engine's pending one) changes anything: its tokens are checked (MiniMax's coding plan),
// kept in memory and the credential store and followed by a usage read, or its failure is shown. A
// stale attempt publishes nothing; tokens it got anyway are given back (ChatGPT) and dropped.
//
//   auto [cancel, attempt] = *engine->begin_sign_in();
//   ... the connect command's own work ...
//   plan::device_task(ex, engine, std::move(start), cancel, attempt);   // spawned and attached
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>

#include "base/async/cancellation.h"
#include "settings/plans/device_sign_in.h"
#include "settings/plans/plan_auth_error.h"
#include "settings/plans/plan_engine.h"
#include "settings/plans/plan_tokens.h"

namespace corvane::settings::plan {

using SignInResult = std::expected<PlanTokens, PlanAuthError>;

// Runs `flow` against `cancel` (Cancelled when the token fires first; tokens that arrived in the same
// turn are still taken, so finish_sign_in can give them back), then finish_sign_in.
asio::awaitable<void> sign_in_task(std::shared_ptr<PlanEngine> engine, asio::awaitable<SignInResult> flow,
                                   async::CancellationToken cancel, std::uint64_t attempt);

// Completes attempt `attempt` with its result. Current with a failure: a warning "plan sign-in did not
// complete" {provider, error} and "disconnected" with the failure's text (none for Cancelled). Current
// with tokens: MiniMax's coding plan checked (a transient failure warns and keeps the sign-in, a refusal
// warns and ends "disconnected" with its text); then the tokens are installed, the catalog dropped, the
// tokens stored ("connected", or "keychainUnavailable" when the store fails) and the usage read once.
// Stale: nothing is published; tokens are revoked where the provider allows it and dropped.
asio::awaitable<void> finish_sign_in(std::shared_ptr<PlanEngine> engine, std::uint64_t attempt, SignInResult result);

// Asks MiniMax whether the account has the coding plan: GET <API origin>/v1/token_plan/remains with the
// new access token. Confirmed unless a 2xx reply's base_resp.status_code is a non-zero whole number
// (Rejected "MiniMax refused the coding plan for this account: <status_msg or 'the coding plan refused
// the account'>", code = that number, status 200); a non-2xx reply is plan_http::status_error.
asio::awaitable<std::expected<void, PlanAuthError>> verify_coding_plan(std::shared_ptr<const PlanEngine> engine,
                                                                      SecretString access_token);

// Gives a refresh token back to providers that take it (ChatGPT) within 10 s of the engine's clock;
// every failure is only a warning ("…; forgetting it locally anyway"). Other providers: nothing is sent.
asio::awaitable<void> revoke_refresh_token(std::shared_ptr<const PlanEngine> engine, SecretString refresh_token);

// Keeps `task` (what stops a sign-in task) with the engine's pending sign-in while it is still attempt
// `attempt`; otherwise stops the task at once (the attempt was cancelled or replaced meanwhile).
void attach_browser_flow_task(PlanEngine& engine, std::uint64_t attempt, async::CancellationToken task);

// Spawns the device-code sign-in task of `attempt` on `ex` (the poll of `start`, then completion) and
// attaches it to the engine's pending sign-in.
void device_task(const asio::any_io_executor& ex, std::shared_ptr<PlanEngine> engine, DeviceStart start,
                 async::CancellationToken cancel, std::uint64_t attempt);

}  // namespace corvane::settings::plan
