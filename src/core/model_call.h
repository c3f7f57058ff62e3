#pragma once
// One streamed model call of a turn: the opening with its retries, the stream read item by item against
// the run's stop token, the operator's interrupt and the liveness window, the reply recorded in whole
// blocks at flush points, and the judgement of how the model ended. The turn driver decides what the
// outcome means.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/cancellation.h"
#include "core/run_error.h"
#include "events/enums.h"
#include "router/chat_request.h"

namespace corvane {
class Clock;
}
namespace corvane::router {
class RouterError;
}

namespace corvane::core {

class SessionIngress;
struct Session;

// Why a model call failed, as the driver retries it and `turn.failed` records it.
struct StreamFailure {
  std::string message;
  bool transient = false;
  bool throttled = false;  // Overloaded or RateLimited: the driver waits on the slow schedule
  bool context_overflow = false;
  std::optional<events::PlanProviderKind> plan_provider;
  events::TurnFailureKind kind = events::TurnFailureKind::Other;
  friend bool operator==(const StreamFailure&, const StreamFailure&) = default;
};

// How one model call ended. Declaration order is the variants' order.
struct StreamOutcome {
  // The model answered without tool calls; the answer is none when its text was blank.
  struct Reply {
    std::optional<std::string> answer;
  };
  struct ToolCalls {
    std::vector<router::ToolCall> calls;
  };
  struct Cancelled {};
  // No item arrived within the liveness window.
  struct TimedOut {};
  struct Failed {
    StreamFailure failure;
  };
  // The call gave way (input for the running turn, a nudge, the checkpoint hook): call the model again.
  struct Continue {};
  // The operator stopped the turn.
  struct Stopped {};
  std::variant<Reply, ToolCalls, Cancelled, TimedOut, Failed, Continue, Stopped> v;

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v);
  }
};

// The retries the driver has left for the failure kinds it retries itself.
struct StreamAllowances {
  std::uint32_t transient = 0;
  std::uint32_t overflow = 0;
};

inline constexpr std::string_view kFailedGeneration =
    "the model ended the turn reporting a failed generation (finish_reason=error, or a terminal with no stated "
    "reason)";
inline constexpr std::string_view kUnstreamedToolCalls =
    "the model ended the turn declaring tool calls but streamed none (finish_reason=tool_calls with an empty "
    "tool-call set)";
inline constexpr std::string_view kCancelledMidStream = "cancelled mid-stream";

namespace run {

// The failure a router error makes: message "model call failed: <display text>", transient by kind, the
// plan provider an Auth or RateLimited error names, and the `turn.failed` kind.
StreamFailure classify_failure(const router::RouterError& error);

// Network, truncated streams, unavailable upstreams, failed generations, overload, rate limits, bad tool
// arguments and permit waits: worth opening again.
bool opening_retryable(const router::RouterError& error);

// The session's clock (the system clock for a session without one), for sleeps and deadlines.
std::shared_ptr<Clock> session_clock(const Session& session);

// Sleeps `delay` on `clock` unless `stop` fires first (a stop already fired wins at once). True when the
// sleep ran out.
asio::awaitable<bool> sleep_or_cancel(std::shared_ptr<Clock> clock, std::chrono::nanoseconds delay,
                                      async::CancellationToken stop);

// One model call. `session` (and `ingress`, when given) must outlive it. Fails only when an append fails.
// A liveness window of 0 (or one too large to add to the present) sets no limit.
asio::awaitable<std::expected<StreamOutcome, RunError>> stream_model_turn(router::ChatRequest request, Session* session,
                                                                          async::CancellationToken stop,
                                                                          SessionIngress* ingress,
                                                                          std::optional<async::CancellationToken> interrupt,
                                                                          StreamAllowances allowances);

}  // namespace run

}  // namespace corvane::core
