#pragma once
// The one authorized GET that the provider plans' usage and billing reads share. Interpreting the body
// is the caller's.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/client.h"
#include "settings/plans/plan_auth_error.h"
#include "settings/secret_string.h"

namespace corvane::settings::plan_usage {

inline constexpr std::size_t kBodyCap = 262'144;
inline constexpr std::size_t kErrorBodyCap = 65'536;

using ExtraHeader = std::pair<std::string, std::string>;

// The request: "User-Agent: brisklode/1.2.3", "Authorization: Bearer <token>", then `extra` when given;
// nothing else. The token is wiped from `token` once copied.
net::Request build_request(std::string url, std::string& token, std::optional<ExtraHeader> extra);

// Sends the GET and gives the 2xx body cut at 262,144 bytes. A url that is not https is refused
// (Network) before anything is sent; a transport or body failure is Network; another status is the
// provider's error read from the first 65,536 bytes of its body.
asio::awaitable<std::expected<std::string, PlanAuthError>> get(net::Client client, std::string url,
                                                               std::string token,
                                                               std::optional<ExtraHeader> extra = std::nullopt);

// ---- xAI ------------------------------------------------------------------------------------------

// What the xAI plan's billing says about its credits: the part that prices xAI plan calls.
struct XaiCredits {
  // US dollars: the prepaid balance in cents divided by 100, present only from one cent up.
  std::optional<double> balance;
  // Metered: a prepaid balance of at least one cent, or an on-demand cap above 0.
  bool has_credits = false;
  friend bool operator==(const XaiCredits&, const XaiCredits&) = default;
};

// Every failure to understand an xAI usage reply starts with this.
inline constexpr std::string_view kXaiReadFailure = "Brisklode could not read your xAI plan usage: ";

// Reads the user reply (RawXaiUser) and the billing reply (RawXaiBilling) into the credits. Failures are
// Rejected with status 200: kXaiReadFailure followed by "user read: " or "billing read: " and the JSON
// reader's message, or by "no config in the billing response".
std::expected<XaiCredits, PlanAuthError> parse_xai_billing(std::string_view user_body, std::string_view billing_body);

// The two reads, one after the other, through get: `base` + "/user?include=subscription", whose userId
// (absent or null: Rejected 200 "... the user read named no userId"; empty: used as it is) goes as the
// header "x-userid" of `base` + "/billing?format=credits"; then parse_xai_billing. A userId holding a
// control character other than tab fails as Network before the billing read is sent. The first failure
// ends the read; nothing is retried.
asio::awaitable<std::expected<XaiCredits, PlanAuthError>> read_xai_usage(net::Client client, std::string base,
                                                                         SecretString token);

}  // namespace corvane::settings::plan_usage
