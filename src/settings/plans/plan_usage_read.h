#pragma once
// Reading a connected plan's usage into its status: after a sign-in, and from the status poll at most
// every 30 s. Each provider answers its own request; the reply goes to the provider's reader
// (plan_usage_readers.h). A failed read logs one warning and leaves everything the user sees alone.
//
//   PlanEngineOptions o;
//   o.usage_reader = plan::usage_reader(runtime.executor());   // kick_usage_poll now reads
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "net/client.h"
#include "settings/plans/plan_auth_error.h"
#include "settings/plans/plan_engine.h"
#include "settings/plans/plan_status.h"
#include "settings/plans/plan_tokens.h"

namespace corvane::settings {

namespace plan_usage {

// A balance in its unit as micro-units: none when absent, not finite, below zero, or above 2^64 once
// rounded (halves away from zero); -0 is 0; exactly 2^64 is held at 2^64 − 1.
std::optional<std::uint64_t> credit_micros(std::optional<double> balance);

// The ChatGPT usage request: GET <backend base>/usage with "Authorization", "originator: brisklode" and
// "ChatGPT-Account-Id" when the access has an account id, in that order.
net::Request chatgpt_request(const std::string& backend_base, const PlanCallAuth& access);

// One provider's usage with the given access: ChatGPT's own request, Kimi's "<api base>/usages",
// MiniMax's "<api origin>/v1/token_plan/remains", xAI's two reads; bodies capped and read by the
// provider's reader.
asio::awaitable<std::expected<PlanUsage, PlanAuthError>> fetch(std::shared_ptr<const PlanEngine> engine,
                                                               net::Client client, PlanCallAuth access);

}  // namespace plan_usage

namespace plan {

// Reads the engine's usage once: no access (not connected, refresh failed) ends silently; a failed
// read warns "could not read the plan usage meter" {provider, error} under corvane_app::plan; a usage
// raises the credit mark (ChatGPT and xAI, usable balances only) and is published with set_usage, which
// wakes watchers only when the status changed.
asio::awaitable<void> read_usage(std::shared_ptr<PlanEngine> engine);

// Starts read_usage on `ex` as a detached task holding the engine until it ends.
void usage_read_task(const asio::any_io_executor& ex, std::shared_ptr<PlanEngine> engine);

// The engine's usage seam: every poll the engine lets through starts usage_read_task on `ex`.
UsageReader usage_reader(asio::any_io_executor ex);

}  // namespace plan

}  // namespace corvane::settings
