#pragma once
// The operator's one-line text for an upstream that answered a model call with an HTTP error:
//
//   openrouter HTTP 429: rate limited (Provider returned error — Anthropic: overloaded)
//
// the endpoint's name, the status, what kind of refusal the status is, and what the provider said, taken
// from the error body with control characters dropped, secrets masked and at most 300 characters kept.
// Nothing here fails: a body that yields no words gives the text without its parenthesis.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace corvane::router::upstream_http
