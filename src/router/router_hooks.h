#pragma once
// The hooks through which the router reports to the rest of the application. The router declares them;
// the application implements them (credit alert, safety-degrade state, plan engines, wake-binding
// queue) and installs them at start. Every hook is shared by reference count and may be called from any
// worker thread, concurrently: implementations guard their own state.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "router/router_error.h"
#include "settings/document/wake_directive.h"
#include "settings/secret_string.h"

namespace corvane::router {

// The ChatGPT plan's usage limits as its response headers or its stream's rate-limit event report them;
// defined with their readers.
struct RateLimitSnapshot;

// Told of the outcome of OpenRouter-bound calls.
class CreditObserver {
 public:
  virtual ~CreditObserver() = default;
  // An OpenRouter call was refused for lack of credits.
  virtual void on_out_of_credits() = 0;
  // An OpenRouter call got a success status.
  virtual void on_call_succeeded() = 0;
};

// Told of the outcome of the approval gate's review calls.
class SafetyCallObserver {
 public:
  virtual ~SafetyCallObserver() = default;
  // A review call was refused as a bad request that is not a context overflow.
  virtual void call_refused(std::string_view model, std::string_view upstream, std::string_view text) = 0;
  virtual void call_succeeded() = 0;
};

// What a plan-bound call needs to reach the plan: where its API lives and whose account it speaks for.
struct PlanCredentials {
  settings::SecretString access_token;
  std::optional<std::string> account_id;
  std::string api_base;
};

// One plan's credentials for one call. Both operations may sign in again or refresh behind the scenes;
// `refresh` asks for a token newer than the one `current` gave (after the plan refused it).
class PlanTokenSource {
 public:
  virtual ~PlanTokenSource() = default;
  virtual asio::awaitable<std::expected<PlanCredentials, RouterError>> current() = 0;
  virtual asio::awaitable<std::expected<PlanCredentials, RouterError>> refresh() = 0;
};

// One plan's receiver of usage news.
class PlanUsageObserver {
 public:
  virtual ~PlanUsageObserver() = default;
  // Merges a fresh reading of the plan's limits into what the interface shows. Never fails.
  virtual void observe_rate_limits(RateLimitSnapshot&& snapshot) = 0;
  // A prepaid balance reading in millionths: none for no reading; for the first reading none (it becomes
  // the baseline); afterwards how far the reading lies below the lowest one seen (0 when not lower).
  virtual std::optional<std::uint64_t> observe_balance(std::optional<std::uint64_t> reading_micros) = 0;
};

// Told when a session has consumed its pending wake-binding directive, so that it can be removed.
class WakeBindingSink {
 public:
  virtual ~WakeBindingSink() = default;
  virtual void settled(std::string session_key, settings::WakeBindingDirective directive) = 0;
};

}  // namespace corvane::router
