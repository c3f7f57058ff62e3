#pragma once
// The operator's one-line text for an upstream that answered a model call with an HTTP error:
//
//   openrouter HTTP 429: rate limited (Provider returned error — Anthropic: overloaded)
//
// the endpoint's name, the status, what kind of refusal the status is, and what the provider said, taken
// from the error body with control characters dropped, secrets masked and at most 300 characters kept.
// Nothing here fails: a body that yields no words gives the text without its parenthesis.
//
// Also how a refused reply becomes a RouterError (error_from_response), with the two readings of its
// headers that go into a rate-limit error: how long to wait (parse_retry_after) and when the exhausted
// ChatGPT-plan limit resets (plan_limit_exhaustion); and the capped read of a good reply's body.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "net/client.h"
#include "router/router_error.h"

namespace corvane::settings {
enum class EndpointKind : std::uint8_t;
}

namespace corvane::router::upstream_http {

// The failed-call text, at most 512 bytes. `body` is the error body as the caller read it (capped).
// OpenRouter bodies are read by openrouter_error_detail, plan bodies by their own error-body form.
std::string classify_status(settings::EndpointKind kind, std::uint16_t status, std::string_view body);

// The provider's words in an OpenRouter error body: "/error/message" (the top-level "message" only when
// that pointer leads nowhere), followed by " — " and the raw upstream text of "/error/metadata/raw" when
// that is not blank (its own inner message when it is a JSON error body itself), the raw text prefixed by
// "/error/metadata/provider_name" and ": " when that is not blank. None when the body is not JSON or has
// no message string; the result is sanitize_detail's.
std::optional<std::string> openrouter_error_detail(std::string_view body);

// Drops the control characters (U+0000..U+001F, U+007F..U+009F), masks secrets, keeps the first 300
// characters; none when nothing is left.
std::optional<std::string> sanitize_detail(std::string_view text);

// Body caps: a good reply is read up to 16 MiB, a refused one up to 64 KiB; bytes past a cap are never
// pulled from the connection.
inline constexpr std::size_t kSuccessBodyCap = 16u << 20;
inline constexpr std::size_t kErrorBodyCap = 64u << 10;

// The fixed sign-in text of a 401 from the endpoint ("openrouter rejected api key", "xAI session expired
// — reconnect your account in Settings", ...).
std::string_view auth_detail(settings::EndpointKind kind);

// The wait a "retry-after" value asks for, between 1 s and 300 s: whole seconds ("0" counts as 1 s, one
// leading "+" allowed, more than 300 is 300), or an HTTP date measured from `now` (a date not after
// now, or less than a second ahead, is 1 s; the fraction of a date within range is kept). None when the
// header is absent, holds a byte other than tab or visible ASCII, or is neither form ("-1", "soon").
std::optional<std::chrono::nanoseconds> parse_retry_after(std::optional<std::string_view> value,
                                                          Clock::system_time now);

// When the ChatGPT-plan limit that refused the call resets (Unix seconds); none for any other endpoint
// and when the headers name no exhausted window with a reset time. Without an
// "x-codex-rate-limit-reached-type" only windows at 100 % count; with it, the fullest windows do. Among
// the limits that qualify, the one named like `model` (ASCII case, "-" and "_" ignored) wins, then
// "codex", then the earliest reset.
std::optional<std::int64_t> plan_limit_exhaustion(settings::EndpointKind kind, std::string_view model,
                                                  const net::Headers& headers);

// A good reply's body as text (invalid UTF-8 replaced), cut at kSuccessBodyCap without error.
// Network with the rendered transport error when the body breaks off.
asio::awaitable<std::expected<std::string, RouterError>> read_success_body(net::Response reply);

// The RouterError standing for a reply whose status is outside 200..299. Never fails itself:
//   401          Auth with the endpoint's fixed detail; the body is drained (64 KiB) and dropped, and
//                nothing is logged;
//   402          InsufficientCredits(reason);
//   403          Auth wrapping the reason for the ChatGPT plan, BadRequest(reason) for the others;
//   429          RateLimited with parse_retry_after and plan_limit_exhaustion of the headers;
//   500..599     UpstreamUnavailable{model, upstream};
//   any other    BadRequest(reason) (redirects included: they are never followed here).
// `reason` is classify_status of the first 64 KiB of the body. Every status but 401 logs the WARN
// "upstream HTTP error" (status, endpoint, model, upstream, body_len, reason) under "corvane_router",
// preceded by "failed to drain upstream error body" (status, error) when the body broke off; the
// mapping then goes on with an empty body. `clock` dates a Retry-After given as an HTTP date.
asio::awaitable<RouterError> error_from_response(net::Response reply, std::string model, std::string upstream,
                                                 settings::EndpointKind kind,
                                                 std::shared_ptr<Clock> clock = Clock::system());

}  // namespace corvane::router::upstream_http
