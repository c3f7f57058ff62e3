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
#include "settings/plans/plan_status.h"
#include "settings/plans/plan_usage_readers.h"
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

// The reply handling of get for a request the caller built (same address check, caps and failures).
asio::awaitable<std::expected<std::string, PlanAuthError>> send_capped(net::Client client, net::Request request);

// ---- xAI ------------------------------------------------------------------------------------------

// The two reads, one after the other, through get: `base` + "/user?include=subscription", read by
// xai_usage::parse_user_json (a failure: Rejected 200 kXaiReadFailure + "user read: " + the reader's
// text), whose userId (absent or null: Rejected 200 "... the user read named no userId"; empty: used as
// it is) goes as the header "x-userid" of `base` + "/billing?format=credits"; then parse_xai_billing.
// A userId holding a control character other than tab fails as Network before the billing read is
// sent. The first failure ends the read; nothing is retried.
asio::awaitable<std::expected<PlanUsage, PlanAuthError>> read_xai_usage(net::Client client, std::string base,
                                                                        SecretString token);

}  // namespace corvane::settings::plan_usage
