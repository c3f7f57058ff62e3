#pragma once
// A session's streamed model turn, from the request to the running stream pump: the body in the
// binding's dialect, a "chat" permit, llm.call.started, the send (for plans: one credential refresh and
// resend after a 401, and for Kimi and MiniMax a check that the 200 reply really is an event stream),
// then either the refusal (recorded as llm.call.failed, its cost settled) or the pump over the reply.
//
//   auto op = chat::open_stream(router, "orchestrator", binding, std::move(request), project, false);
//   auto stream = co_await std::move(op);   // expected<ChatStream, RouterError>
//
// Nothing before the permit is recorded. A plan's API base comes from its credential source; a base
// that may not carry the token (net::may_carry_secret) is refused with ConfigError before anything is
// sent, also after a refresh.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "net/client.h"
#include "router/chat_request.h"
#include "router/chat_stream.h"
#include "router/router_error.h"
#include "router/router_hooks.h"
#include "settings/document/model_binding.h"
#include "settings/plans/plan_provider.h"

namespace corvane::events {
enum class EndpointKind : std::uint8_t;
}

namespace corvane::router {
class Router;
}

namespace corvane::router::chat {

inline constexpr std::string_view kOpenRouterChatPath = "/api/v1/chat/completions";
// A Kimi or MiniMax 2xx reply that is not an event stream is read this far to find out why.
inline constexpr std::size_t kReplyCheckCap = 65'536;
inline constexpr std::size_t kReplyExcerptBudget = 256;
inline constexpr std::string_view kDefaultRefusal = "the endpoint refused the call";
inline constexpr std::string_view kSafetyRole = "auto_mode_safety";

// The whole call (see the top of this file). `role` is the role's snake-case name, recorded as given.
// Errors, in the order they can arise: ConfigError (no message; no credential source for the plan; the
// plan's base may not carry a token; a body builder's; the canonical hash), the credential source's,
// QueueExhausted, EventLog (llm.call.started refused: nothing more is recorded), and after the started
// record every refusal of the send (recorded "llm.network") or of the upstream (recorded
// "llm.upstream_http").
asio::awaitable<std::expected<ChatStream, RouterError>> open_stream(const Router& router, std::string role,
                                                                   settings::ModelBinding binding,
                                                                   ChatRequest request,
                                                                   std::optional<Uuid> project_id,
                                                                   bool allow_fallbacks);

// The ChatGPT plan's request on the cookie-carrying plan client: "Authorization", "originator",
// "session-id" (the version-5 UUID of `session_key`), the JSON content type, and "ChatGPT-Account-Id"
// only when the credentials carry an account id; the jar's cookies for the address, and the reply's
// Cloudflare cookies kept. Any status is a reply; Network when none arrives.
asio::awaitable<std::expected<net::Response, RouterError>> send_chatgpt_plan(const Router& router, std::string body,
                                                                             PlanCredentials credentials,
                                                                             std::string session_key);
// The xAI, Kimi and MiniMax requests on the plain plan client (its user agent): "Authorization" and the
// JSON content type, to the credentials' base and the plan's chat path.
asio::awaitable<std::expected<net::Response, RouterError>> send_plan(const Router& router, std::string body,
                                                                     PlanCredentials credentials,
                                                                     settings::PlanProviderId plan);

// A Kimi or MiniMax reply passes untouched when its status is not 2xx or its Content-Type says
// "text/event-stream"; otherwise its body (at most kReplyCheckCap bytes) says why it is no stream:
// refused_stream_reply. Network when that body breaks off.
asio::awaitable<std::expected<net::Response, RouterError>> check_stream_reply(net::Response reply,
                                                                              settings::PlanProviderId plan);
// True when `content_type` is there, every byte is a tab or visible ASCII or space, and it contains
// "text/event-stream" ignoring ASCII case.
bool is_event_stream(std::optional<std::string_view> content_type);
// What a 2xx reply without an event stream stands for: its "base_resp" status, its "error", or a
// GenerationFailed quoting the body.
RouterError refused_stream_reply(std::string_view body, settings::PlanProviderId plan);

// ConfigError when `base` + the plan's chat path may not carry the plan's token.
std::expected<void, RouterError> check_plan_base(settings::PlanProviderId plan, std::string_view base);

// The event vocabulary's endpoint kind for the settings' one.
events::EndpointKind event_endpoint_kind(settings::EndpointKind kind);

}  // namespace corvane::router::chat
