#pragma once
// RouterError: the one failure of a model call, with its three renderings.
//
//   message()             the display text, for people ("rate limited until 2026-01-01T00:00:00Z");
//   short_text()          the compact one-line text that call records carry as their reason, at most 512
//                         bytes ("rate limited [openai_plan] (retry after 1s)");
//   is_retryable()        whether the failed call may be tried again as it was;
//   is_context_overflow() whether a refusal says the prompt did not fit the model's context window.
//
// An error is a plain value: copying it is cheap enough that the stream pump hands one copy to its caller
// and records the other. None of the four operations fails.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane::settings {
enum class EndpointKind : std::uint8_t;
}

namespace corvane::router {

class RouterError {
 public:
  // The transport failure's chain rendered as one line.
  struct Network {
    std::string text;
    friend bool operator==(const Network&, const Network&) = default;
  };
  // The stream stopped before the dialect's terminal event (a fixed name such as "[DONE]").
  struct StreamEndedWithoutTerminator {
    std::string_view terminator;  // static text
    friend bool operator==(const StreamEndedWithoutTerminator&, const StreamEndedWithoutTerminator&) = default;
  };
  struct Auth {
    settings::EndpointKind kind;
    std::string detail;
    friend bool operator==(const Auth&, const Auth&) = default;
  };
  struct UpstreamUnavailable {
    std::string model;
    std::string upstream;
    friend bool operator==(const UpstreamUnavailable&, const UpstreamUnavailable&) = default;
  };
  struct GenerationFailed {
    std::string text;
    friend bool operator==(const GenerationFailed&, const GenerationFailed&) = default;
  };
  struct Overloaded {
    std::string text;
    friend bool operator==(const Overloaded&, const Overloaded&) = default;
  };
  struct RateLimited {
    settings::EndpointKind kind;
    std::optional<std::chrono::nanoseconds> retry_after;
    std::optional<std::int64_t> reset_at;  // Unix seconds; may be negative
    friend bool operator==(const RateLimited&, const RateLimited&) = default;
  };
  struct BadRequest {
    std::string text;
    friend bool operator==(const BadRequest&, const BadRequest&) = default;
  };
  struct InsufficientCredits {
    std::string text;
    friend bool operator==(const InsufficientCredits&, const InsufficientCredits&) = default;
  };
  struct ParseError {
    std::string text;
    friend bool operator==(const ParseError&, const ParseError&) = default;
  };
  // A tool call whose arguments are not JSON: its position in the reply, its name and the parser's text.
  struct InvalidToolCallArgs {
    std::uint64_t index = 0;
    std::string name;
    std::string detail;
    friend bool operator==(const InvalidToolCallArgs&, const InvalidToolCallArgs&) = default;
  };
  struct ConfigError {
    std::string text;
    friend bool operator==(const ConfigError&, const ConfigError&) = default;
  };
  // No concurrency permit within the wait allowance.
  struct QueueExhausted {
    std::chrono::nanoseconds waited{};
    friend bool operator==(const QueueExhausted&, const QueueExhausted&) = default;
  };
  // An event the call had to record could not be appended: the event log error's text.
  struct EventLog {
    std::string text;
    friend bool operator==(const EventLog&, const EventLog&) = default;
  };

  // The variants in their declared order; Kind's values are the variant indices.
  enum class Kind : std::uint8_t {
    Network,
    StreamEndedWithoutTerminator,
    Auth,
    UpstreamUnavailable,
    GenerationFailed,
    Overloaded,
    RateLimited,
    BadRequest,
    InsufficientCredits,
    ParseError,
    InvalidToolCallArgs,
    ConfigError,
    QueueExhausted,
    EventLog,
  };

  using Variant = std::variant<Network, StreamEndedWithoutTerminator, Auth, UpstreamUnavailable, GenerationFailed,
                               Overloaded, RateLimited, BadRequest, InsufficientCredits, ParseError,
                               InvalidToolCallArgs, ConfigError, QueueExhausted, EventLog>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  RouterError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: an error is its variant

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }

  // The display text: "network error: ...", "rate limited until <RFC 3339 UTC>", "router queue saturated;
  // waited 120s for a concurrency permit", ...
  std::string message() const;
  // The compact text, cut to kShortTextBudget bytes with a closing "…" when longer.
  std::string short_text() const;
  // Transport trouble, upstream trouble, rate limits, truncated streams, malformed tool arguments and
  // permit waits may pass on a retry; refusals, parse and configuration failures and log failures do not.
  bool is_retryable() const;
  // True only for BadRequest and GenerationFailed whose text matches one of the providers' known
  // context-overflow phrasings (case-insensitive; one multi-pattern match compiled once per process).
  bool is_context_overflow() const;

  static constexpr std::size_t kShortTextBudget = 512;

  friend bool operator==(const RouterError&, const RouterError&) = default;

 private:
  Variant v_;
};

// "1.5s", "120s", "250ms", "1.000001ms", "12µs", "0ns": the number in the largest unit that keeps it at
// least 1, with as many fraction digits as it needs. A negative duration reads as 0ns.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace corvane::router
