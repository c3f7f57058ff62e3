#pragma once
// The ChatGPT plan's usage limits, read from its "x-codex-" response headers or from a "codex.rate_limits"
// stream event into one snapshot for the plan's usage observer. The readers are pure and never fail:
// whatever cannot be read is absent, and a source with nothing readable gives no snapshot.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/engine.h"

namespace corvane::router {

// News about which limit has been reached: Keep (nothing said), Clear (none reached), Set (this one).
struct ReachedTypeUpdate {
  struct Keep {
    friend bool operator==(const Keep&, const Keep&) = default;
  };
  struct Clear {
    friend bool operator==(const Clear&, const Clear&) = default;
  };
  struct Set {
    std::string type;
    friend bool operator==(const Set&, const Set&) = default;
  };
  std::variant<Keep, Clear, Set> v;
  friend bool operator==(const ReachedTypeUpdate&, const ReachedTypeUpdate&) = default;
};

struct CreditsSnapshot {
  bool has_credits = false;
  bool unlimited = false;
  std::optional<std::uint64_t> balance_micros;  // the balance × 1,000,000, rounded half away from zero
  friend bool operator==(const CreditsSnapshot&, const CreditsSnapshot&) = default;
};

struct RateLimitWindow {
  std::optional<std::int64_t> window_minutes;
  std::optional<std::int64_t> reset_at;  // Unix seconds
  double used_percent = 0;               // as reported: neither clamped nor rounded
  friend bool operator==(const RateLimitWindow&, const RateLimitWindow&) = default;
};

// Always holds at least one window. "codex" is the plan's main limit.
struct MeteredLimit {
  std::string id;
  std::optional<std::string> name;
  std::optional<RateLimitWindow> primary;
  std::optional<RateLimitWindow> secondary;
  friend bool operator==(const MeteredLimit&, const MeteredLimit&) = default;
};

struct RateLimitSnapshot {
  std::optional<CreditsSnapshot> credits;
  std::vector<MeteredLimit> limits;
  std::optional<std::string> plan_type;
  std::optional<std::string> active_limit;  // from headers only
  ReachedTypeUpdate reached_type;
  friend bool operator==(const RateLimitSnapshot&, const RateLimitSnapshot&) = default;
};

namespace rate_limits {

// The snapshot of a ChatGPT-plan response's headers (names compared ignoring case, first value only),
// or none when they report nothing.
std::optional<RateLimitSnapshot> from_headers(const net::Headers& headers);

// The snapshot of one stream event whose "type" is "codex.rate_limits", or none.
std::optional<RateLimitSnapshot> from_stream_event(const nlohmann::json& event);

// A balance text in millionths: finite, not below zero, at most 2^64 once rounded; else none.
std::optional<std::uint64_t> balance_micros(std::string_view text);

}  // namespace rate_limits

}  // namespace corvane::router
