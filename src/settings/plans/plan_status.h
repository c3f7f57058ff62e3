#pragma once
// What the interface is shown of a provider plan: its state, account label, usage and pending device
// code, with the JSON forms the interface reads (written member by member, absent values as null).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "settings/plans/plan_auth_error.h"

namespace corvane::json {
class Writer;
}

namespace corvane::settings {

// One rate-limit window of a plan.
struct UsageWindow {
  double used_percent = 0;                     // 0 to 100
  std::optional<std::uint64_t> window_minutes;
  std::optional<std::int64_t> resets_at;       // Unix seconds
  friend bool operator==(const UsageWindow&, const UsageWindow&) = default;
};

// A further named limit that applies to a family of models.
struct UsageFamily {
  std::string label;
  bool limit_reached = false;
  std::optional<UsageWindow> primary;
  std::optional<UsageWindow> secondary;
  friend bool operator==(const UsageFamily&, const UsageFamily&) = default;
};

struct PlanCredits {
  bool has_credits = false;
  bool unlimited = false;
  bool overage_limit_reached = false;
  std::optional<double> balance;  // the provider's unit (US dollars for xAI)
  friend bool operator==(const PlanCredits&, const PlanCredits&) = default;
};

// One provider's usage at one moment; a value, copied into the status whole.
struct PlanUsage {
  std::optional<std::string> plan_type;
  bool allowed = false;
  bool limit_reached = false;
  std::optional<std::string> limit_reached_type;
  std::optional<UsageWindow> primary;
  std::optional<UsageWindow> secondary;
  std::vector<UsageFamily> families;
  PlanCredits credits;
  friend bool operator==(const PlanUsage&, const PlanUsage&) = default;
};

namespace plan_usage {
// {"planType","allowed","limitReached","limitReachedType","primary","secondary","families","credits"}, no
// white space; floats in their shortest round-trip form (100.0 keeps its ".0"), not finite ones as null.
void write_json(json::Writer& w, const PlanUsage& usage);
std::string to_json(const PlanUsage& usage);
}  // namespace plan_usage

// In this order; the names are the JSON names.
enum class PlanState : std::uint8_t {
  Disconnected,         // "disconnected"
  PendingBrowser,       // "pendingBrowser"
  PendingDevice,        // "pendingDevice"
  Connected,            // "connected"
  NeedsReauth,          // "needsReauth"
  KeychainUnavailable,  // "keychainUnavailable"
};
std::string_view plan_state_name(PlanState state);

// A device-code sign-in waiting for the user.
struct DeviceCodePrompt {
  std::string user_code;
  std::string verification_url;
  std::optional<std::string> verification_url_complete;
  std::int64_t expires_at = 0;  // Unix seconds
  friend bool operator==(const DeviceCodePrompt&, const DeviceCodePrompt&) = default;

  // From a device authorization reply (RFC 8628 or MiniMax): the plain address, or the complete one in
  // its place when it is missing; the complete address only when it differs from the plain one byte for
  // byte. BadResponse when the reply has neither.
  static std::expected<DeviceCodePrompt, PlanAuthError> from_reply(std::string user_code,
                                                                  std::optional<std::string> verification_uri,
                                                                  std::optional<std::string> verification_uri_complete,
                                                                  std::int64_t expires_at);
};

struct PlanStatus {
  PlanState state = PlanState::Disconnected;
  std::optional<std::string> label;
  std::optional<PlanUsage> usage;
  std::optional<DeviceCodePrompt> device;
  std::optional<std::string> detail;
  bool usable = false;        // derived by the engine
  bool browser_flow = false;  // derived from the provider
  friend bool operator==(const PlanStatus&, const PlanStatus&) = default;

  // {"state","label","usage","device","detail","usable","browserFlow"}, every member always written.
  void write_json(json::Writer& w) const;
  std::string to_json() const;
  // The same as an in-memory value (its objects' keys then come out sorted).
  nlohmann::json to_json_value() const;
};

}  // namespace corvane::settings
