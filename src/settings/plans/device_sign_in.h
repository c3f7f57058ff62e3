#pragma once
// Device-code sign-in to a plan: the start request that gets the user a code (ChatGPT's own, RFC 8628
// for xAI and Kimi, MiniMax's with PKCE and a state), and the poll that waits for the user's approval
// and gives the plan's tokens. The plan connection runs the start in its command and the poll in the
// attempt's sign-in task (sign_in_task.h).
//
//   auto start = co_await plan::request_device_start(engine);     // the code is not shown yet
//   auto prompt = plan::device_record(*start);                    // what the interface shows
//   auto tokens = co_await plan::poll_device_sign_in(engine, std::move(*start));
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "settings/plans/plan_auth_error.h"
#include "settings/plans/plan_http.h"
#include "settings/plans/plan_status.h"
#include "settings/plans/plan_tokens.h"
#include "settings/secret_string.h"

namespace corvane::settings {

class PlanEngine;

// ChatGPT's device variant: polled by its device_auth_id and user code, ended by a code exchange.
struct ChatGptDeviceStart {
  std::string device_auth_id;
  std::string user_code;
  std::string verification_url;  // the sign-in base + "/codex/device"
  std::uint64_t interval_secs = 1;
  std::int64_t expires_at = 0;  // Unix seconds
};

// RFC 8628 (xAI, Kimi).
struct Rfc8628DeviceStart {
  plan_http::DeviceFlowConfig config;
  SecretString device_code;
  std::string user_code;
  std::optional<std::string> verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t interval_secs = 5;
  std::int64_t expires_at = 0;
};

// MiniMax: polled by the user code and the verifier of the PKCE pair whose challenge went with the start.
struct MiniMaxDeviceStart {
  std::string user_code;
  std::optional<std::string> verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t interval_millis = 5000;
  std::int64_t expires_at = 0;
  SecretString code_verifier;
};

// A started device sign-in, as the poll receives it.
using DeviceStart = std::variant<ChatGptDeviceStart, Rfc8628DeviceStart, MiniMaxDeviceStart>;

namespace plan {

// The RFC 8628 settings of the engine's provider: its sign-in base, paths, client id, scopes, refresh-dead
// codes and, for Kimi with a device id, Kimi's device headers. NotCompleted "<display name> does not use
// the RFC device flow" for a provider with another flow.
std::expected<plan_http::DeviceFlowConfig, PlanAuthError> device_flow_config(const PlanEngine& engine);

// What the interface shows of a start: ChatGPT's own address; else verification_uri, or the complete
// one in its place, the complete one only when it differs (BadResponse with neither).
std::expected<DeviceCodePrompt, PlanAuthError> device_record(const DeviceStart& start);

// The numbers of the start replies, `now_secs` taken after the reply was decoded.
namespace device_numbers {
// ChatGPT's interval text: trimmed, one leading "+" allowed, then decimal digits that fit 64 bits; 0 and
// anything else (absent, empty, a sign alone, "-3", "5s", overflow) give 1.
std::uint64_t chatgpt_interval(const std::optional<std::string>& text);
// ChatGPT's RFC 3339 expires_at in Unix seconds, else now + 900.
std::int64_t chatgpt_expiry(const std::optional<std::string>& text, std::int64_t now_secs);
}  // namespace device_numbers

// Sends the provider's start request through the engine's sign-in transport and reads its reply into a
// start record. Failures: Network; Rejected (or Expired for ChatGPT's refresh-dead codes) for a non-2xx
// reply; BadResponse for a 2xx reply that does not read, MiniMax's expired_in of 0 or less;
// VerificationFailed when MiniMax does not echo the state sent; NotCompleted when the provider's sign-in
// is not configured.
asio::awaitable<std::expected<DeviceStart, PlanAuthError>> request_device_start(std::shared_ptr<const PlanEngine> engine);

// Polls the provider until the user approves (the tokens), refuses, the record's expiry or 1,200 s of
// the engine's clock pass (TimedOut, checked before each request), or a reply ends it. The first request
// goes out at once; later ones wait the interval, which grows by 5 s at each "slow_down". A cancelled
// wait or request ends the poll with Cancelled and sends nothing more.
asio::awaitable<std::expected<PlanTokens, PlanAuthError>> poll_device_sign_in(std::shared_ptr<const PlanEngine> engine,
                                                                             DeviceStart start);
asio::awaitable<std::expected<PlanTokens, PlanAuthError>> poll_chatgpt_device(std::shared_ptr<const PlanEngine> engine,
                                                                             ChatGptDeviceStart start);
asio::awaitable<std::expected<PlanTokens, PlanAuthError>> poll_rfc8628_device(std::shared_ptr<const PlanEngine> engine,
                                                                             Rfc8628DeviceStart start);
asio::awaitable<std::expected<PlanTokens, PlanAuthError>> poll_minimax_device(std::shared_ptr<const PlanEngine> engine,
                                                                             MiniMaxDeviceStart start);

}  // namespace plan
}  // namespace corvane::settings
