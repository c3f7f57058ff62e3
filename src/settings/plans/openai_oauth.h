#pragma once
// Reading the ChatGPT sign-in service's token and error replies.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "net/client.h"
#include "settings/plans/plan_auth_error.h"
#include "settings/plans/plan_http.h"

namespace corvane::settings::openai_oauth {

// The reply's body, at most 65,536 bytes of it, as text; a body that breaks off gives Network carrying
// the read error's text. Decoding the text is the caller's.
asio::awaitable<std::expected<std::string, PlanAuthError>> read_token_response(net::Response reply);

// Expired for a refresh-dead code, else Rejected with the message or "the OpenAI sign-in service
// returned status <status>".
PlanAuthError status_error(const PlanErrorBody& body, std::uint16_t status,
                           std::span<const std::string_view> refresh_dead_codes);

}  // namespace corvane::settings::openai_oauth
