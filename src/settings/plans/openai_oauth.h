#pragma once
// Reading the ChatGPT sign-in service's token replies.
#include <asio/awaitable.hpp>
#include <expected>
#include <string>

#include "net/client.h"
#include "settings/plans/plan_auth_error.h"

namespace corvane::settings::openai_oauth {

// The reply's body, at most 65,536 bytes of it, as text; a body that breaks off gives Network carrying
// the read error's text. Decoding the text is the caller's.
asio::awaitable<std::expected<std::string, PlanAuthError>> read_token_response(net::Response reply);

}  // namespace corvane::settings::openai_oauth
