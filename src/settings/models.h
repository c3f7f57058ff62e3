#pragma once
// The grammar of model slugs ("~deepseek/deepseek-v4-flash-latest", "openai/gpt-5.6-luna:free") and of
// upstream endpoint tags ("novita/fp8"). Every name a binding, a saved setup or an endpoint fetch uses is
// checked here first: a name that passes is safe to place in a URL path segment or a provider order.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::settings::models {

inline constexpr std::size_t kMaxSlugBytes = 256;
inline constexpr std::size_t kMaxUpstreamBytes = 128;

struct ModelSlugError {
  enum class Kind : std::uint8_t { InvalidSlug, InvalidUpstream };
  Kind kind = Kind::InvalidSlug;

  // The rule the name broke, never the name itself; callers that show the name add it.
  std::string message() const;
};

// 1 to 256 bytes: an optional leading "~", a first character that is an ASCII letter or digit, then
// letters, digits, "-", ".", "_" and "/" in segments none of which is empty, "." or ".."; then optionally
// one ":" and a variant (a letter or digit, then letters, digits, "-", "." or "_"). ".." is refused
// anywhere in the slug, inside a segment too.
std::expected<void, ModelSlugError> validate_slug(std::string_view slug);

// 1 to 128 bytes: a first character that is an ASCII letter or digit, then letters, digits, "-", ".",
// "_" and "/" in segments none of which is empty or "."; ".." nowhere.
std::expected<void, ModelSlugError> validate_upstream(std::string_view tag);

// Whether the slug's provider part (before the first "/", one leading "~" dropped) is "anthropic" in any
// ASCII case.
bool is_anthropic_model(std::string_view slug);

}  // namespace corvane::settings::models
