#pragma once
// Which stored reasoning an endpoint may receive back. A model can continue from its earlier chain of
// thought only in the form its own endpoint produced and can verify, and a session may switch endpoints
// between turns; so every detail a plan call produced is marked with that plan ("brisklode_minted_by"),
// and every request builder replays only what passes may_replay_to for its endpoint.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "router/chat_request.h"

namespace corvane::settings {
enum class EndpointKind : std::uint8_t;
}

namespace corvane::router::dialect {

inline constexpr std::string_view kMintedBy = "brisklode_minted_by";
inline constexpr std::string_view kLogTarget = "corvane_router::dialect";
inline constexpr std::string_view kWithholdingMessage =
    "withholding reasoning this endpoint cannot replay; the turn goes out without that chain of thought";

// From the element's "type" text: "reasoning" (Responses), "reasoning_content" (Kimi), "thinking" or
// "redacted_thinking" (Anthropic-style), a text starting with "reasoning." (OpenRouter); anything else,
// elements that are not objects and a "type" that is not a string included, is Other.
enum class ItemClass : std::uint8_t { ResponsesReasoning, KimiReasoning, AnthropicThinking, OpenRouterDetail, Other };
ItemClass item_class(const nlohmann::json& element);

// OpenRouter takes its own details and Other, whatever their mark; each plan takes only its own class
// marked with exactly its own tag.
bool may_replay_to(settings::EndpointKind endpoint, const nlohmann::json& element);

// Marks a plan call's freshly streamed details: every object element of an array gets the endpoint's tag,
// replacing any mark it had. Nothing for OpenRouter, for non-object elements or for a non-array value.
void stamp_minted_by(settings::EndpointKind endpoint, nlohmann::json& details);

// Counts the array elements of every message's reasoning details that may not go to this endpoint and,
// when there are any, logs one WARN naming the endpoint and the count. Returns the count.
std::size_t count_withheld(settings::EndpointKind endpoint, std::span<const ChatMessage> messages);

}  // namespace corvane::router::dialect

namespace corvane::router::kimi_reasoning {

// The "reasoning_content" a Kimi request carries for one assistant message: the "text" strings of `first`
// (the first detail that passed the Kimi replay test) and of every later detail in `rest` that passes it,
// joined with nothing. Missing or non-string texts add nothing; the result may be empty.
std::string replay_text(const nlohmann::json& first, std::span<const nlohmann::json> rest);

}  // namespace corvane::router::kimi_reasoning
