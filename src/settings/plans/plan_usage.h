#pragma once
// The one authorized GET that the provider plans' usage and billing reads share. Interpreting the body
// is the caller's.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "net/client.h"
#include "settings/plans/plan_auth_error.h"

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

}  // namespace corvane::settings::plan_usage
