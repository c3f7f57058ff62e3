#pragma once
// The body of a streamed chat-completions call to OpenRouter, and the text forms the plan dialects take
// from the same request.
//
// Bodies are compact JSON whose objects list their members in ascending byte order of the keys, at every
// level, e.g. (no tools, not an Anthropic model, reasoning off):
//
//   {"messages":[{"content":"hi","role":"user"}],"model":"openai/gpt-5","provider":{"allow_fallbacks":false,
//    "order":["openai"]},"reasoning":{"enabled":false,"exclude":false},"stream":true}
//
// Builders are pure and bounded by their input; they may run on any thread.
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "router/chat_request.h"
#include "router/router_error.h"

namespace corvane::settings {
struct ModelBinding;
}

namespace corvane::router::chat {

// ConfigError "chat request requires at least one message" for an empty request; every call runs it
// first, whatever its endpoint.
std::expected<void, RouterError> ensure_messages(const ChatRequest& request);

// The OpenRouter body. Stored reasoning details go back filtered to those OpenRouter may replay (a value
// that is not an array goes back unchanged, a stored null as null); the details it may not take are
// counted in one warning. `allow_fallbacks` is the call's provider-fallback permission. Fails with
// ConfigError "openrouter request serialize: " and the reason when a tool call's args hold text that is
// not UTF-8.
std::expected<std::string, RouterError> openrouter_body(const settings::ModelBinding& binding,
                                                        const ChatRequest& request, bool allow_fallbacks);

}  // namespace corvane::router::chat

namespace corvane::router::dialect {

// The plain text of a content: Text unchanged; Blocks as the non-empty block texts joined with "\n".
std::string content_text(const MessageContent& content);
// The texts of the blocks whose text is not empty, in order.
std::vector<std::string> non_empty_block_texts(std::span<const ContentBlock> blocks);
// The plain texts of the messages, in order, empty ones left out.
std::vector<std::string> message_texts(std::span<const ChatMessage> messages);

}  // namespace corvane::router::dialect
