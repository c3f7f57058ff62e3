#pragma once
// The four providers' usage readers: pure functions from reply bodies to one PlanUsage. Each body is one
// JSON value (white space around it, 128 levels), unknown members skipped, a member named twice refused.
// Every failure is Rejected with status 200 and no code, its text "Brisklode could not read your
// <provider> plan usage: " and the cause; the one exception is MiniMax's refusal of the quota read.
// Every used percentage is clamped into 0 to 100, lengths in seconds or milliseconds become minutes
// rounded up, and reset times given as text are RFC 3339 timestamps (none when they do not parse).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "settings/plans/plan_auth_error.h"
#include "settings/plans/plan_status.h"

namespace corvane::settings::plan_usage_forms {
struct RawAdditionalLimit;
struct RawKimiDetail;
struct RawKimiLimit;
struct RawWindow;
}  // namespace corvane::settings::plan_usage_forms

namespace corvane::settings::plan_usage {

// Every failure to understand an xAI usage reply starts with this.
inline constexpr std::string_view kXaiReadFailure = "Brisklode could not read your xAI plan usage: ";

// ChatGPT's usage reply (RawUsage).
std::expected<PlanUsage, PlanAuthError> parse_chatgpt(std::string_view body);

// The xAI user reply (for the tier, through xai_usage::parse_user_json) and billing reply: the credit
// share used in the current period as the primary window, the prepaid balance in dollars. Failures:
// kXaiReadFailure followed by "user read: " or "billing read: " and the JSON reader's message, or by
// "no config in the billing response".
std::expected<PlanUsage, PlanAuthError> parse_xai_billing(std::string_view user_body, std::string_view billing_body);

// Kimi's usage reply; relative reset times count from `now` (Unix seconds), or from the system clock
// read once.
std::expected<PlanUsage, PlanAuthError> parse_kimi(std::string_view body);
std::expected<PlanUsage, PlanAuthError> parse_kimi(std::string_view body, std::int64_t now);

// MiniMax's remains reply, its "general" row only. A non-zero status code is "MiniMax refused the quota
// read: <status_msg or "no reason given">" with the code as text.
std::expected<PlanUsage, PlanAuthError> parse_minimax(std::string_view body);

// ---- pieces the readers share, open for their tests ----------------------------------------------

// Whole seconds of an RFC 3339 timestamp (date, "T", time with an optional fraction, "Z" or an offset);
// none for anything else.
std::optional<std::int64_t> rfc3339_seconds(std::string_view text);

// A ChatGPT window: the percentage clamped (0 when absent), the seconds as minutes rounded up.
UsageWindow chatgpt_window(const plan_usage_forms::RawWindow& raw);
// An additional limit as a family: labelled by limit_name (even empty), else metered_feature; none
// with neither.
std::optional<UsageFamily> chatgpt_family(const plan_usage_forms::RawAdditionalLimit& raw);

// False for none, null, false, 0, "", [] and {}; true for anything else.
bool truthy(const std::optional<nlohmann::json>& value);
// The first truthy of the three, or null.
const nlohmann::json* first_truthy(const nlohmann::json* a, const nlohmann::json* b, const nlohmann::json* c);
// A number cut to a 64-bit integer (saturating), or a text of an optional sign and decimal digits only
// (trimmed; beyond 64 bits none); anything else none.
std::optional<std::int64_t> lenient_integer(const nlohmann::json* value);

struct KimiNumbers {
  std::int64_t used = 0;
  std::int64_t limit = 0;
  std::optional<std::int64_t> resets_at;
  friend bool operator==(const KimiNumbers&, const KimiNumbers&) = default;
};
// Used and limit of a Kimi detail (used from limit − remaining when missing), and its reset: the first
// truthy absolute stamp decides alone; else the first non-zero of reset_in, resetIn, ttl and `window`
// counted from `now` (saturating). None without used and limit.
std::optional<KimiNumbers> kimi_numbers(const plan_usage_forms::RawKimiDetail& detail, const nlohmann::json* window,
                                        std::int64_t now);
// Used over limit as a clamped percentage; 100 for a limit below 1.
double kimi_percent(const KimiNumbers& numbers);
// The family of the limits entry at `index` (counted over every entry), or none without numbers.
std::optional<UsageFamily> kimi_family(std::size_t index, const plan_usage_forms::RawKimiLimit& entry,
                                       std::int64_t now);

// One MiniMax window of the general row: status 3 is no window; a missing status, percentage, start or
// end is a failure naming what is missing ("the general entry states no <name> <what>").
std::expected<std::optional<UsageWindow>, PlanAuthError> minimax_window(
    std::string_view name, std::optional<std::int64_t> status, std::optional<double> remaining_percent,
    std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms);

}  // namespace corvane::settings::plan_usage
