#pragma once
// The body of a streamed call to the MiniMax plan ("/messages" in the Anthropic-style dialect): the leading
// system messages become "system", the rest alternate user and assistant turns (adjacent turns of one
// role merged, empty ones dropped), and the plan's own thinking blocks open the assistant turn they came
// from. Keys sorted at every level, compact.
#include <expected>
#include <string>
#include <string_view>

#include "router/chat_request.h"
#include "router/router_error.h"

namespace corvane::router::anthropic_messages {

// Fails with ConfigError "a tool result must name the call it answers before it can be replayed to an
// Anthropic-wire endpoint". The request's token limit is not sent.
std::expected<std::string, RouterError> build_request(std::string_view model, const ChatRequest& request);

}  // namespace corvane::router::anthropic_messages
