#pragma once
// The body of a streamed call to a plan that serves the Responses interface (ChatGPT and xAI plans): the
// leading system messages become the instructions, everything else an input item list in which the
// plan's own earlier reasoning items precede the message they belong to. Nothing is stored upstream: the
// body asks for the encrypted reasoning back instead. Keys sorted at every level, compact.
#include <cstdint>
#include <expected>
#include <string>

#include "router/chat_request.h"
#include "router/router_error.h"

namespace corvane::settings {
struct ModelBinding;
struct RequestTraits;
enum class EndpointKind : std::uint8_t;
}  // namespace corvane::settings

namespace corvane::router::responses {

// `endpoint` is OpenAiPlan or XaiPlan; `binding` gives the model and effort; `traits` are the model's
// catalog flags (all false when the catalog does not list it). The xAI body carries "prompt_cache_key",
// the version-5 UUID of the request's session key; only the ChatGPT body carries "parallel_tool_calls".
// Fails with ConfigError "a tool result must name the call it answers before it can be replayed to the
// ChatGPT-plan endpoint" (both plans) or "tool call `<name>` arguments could not be re-serialized: " and
// the reason.
std::expected<std::string, RouterError> build_request(settings::EndpointKind endpoint,
                                                      const settings::ModelBinding& binding,
                                                      const ChatRequest& request,
                                                      const settings::RequestTraits& traits);

}  // namespace corvane::router::responses
