#pragma once
// The body of a streamed call to the Kimi plan ("/chat/completions" in its own chat dialect): messages as
// they are, the plan's own reasoning handed back as each assistant message's "reasoning_content", a
// thinking switch and a prompt cache key stable per session. Keys sorted at every level, compact.
#include <expected>
#include <string>
#include <string_view>

#include "router/chat_request.h"
#include "router/router_error.h"

namespace corvane::router::kimi_chat {

// Fails with ConfigError "a tool result must name the call it answers before it can be replayed to the
// Kimi endpoint" for a tool message without tool_call_id, or "tool call `<name>` arguments could not be
// re-serialized: " and the reason for args holding text that is not UTF-8. The request's token limit is
// not sent.
std::expected<std::string, RouterError> build_request(std::string_view model, const ChatRequest& request);

}  // namespace corvane::router::kimi_chat
