#include "settings/models.h"

#include <fmt/format.h>

namespace corvane::settings::models {

namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A first letter or digit, then letters, digits and the given punctuation.
bool word(std::string_view s, std::string_view punctuation) {
  if (s.empty() || !alnum(s.front())) return false;
  for (char c : s.substr(1)) {
    if (!alnum(c) && punctuation.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// No empty, "." or ".." segment between slashes, so a checked name cannot climb out of a URL path.
bool segments_ok(std::string_view s) {
  for (;;) {
    const std::size_t slash = s.find('/');
    const std::string_view seg = s.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    s.remove_prefix(slash + 1);
  }
}

std::unexpected<ModelSlugError> refuse(ModelSlugError::Kind kind) { return std::unexpected(ModelSlugError{kind}); }

}  // namespace

std::string ModelSlugError::message() const {
  if (kind == Kind::InvalidSlug) {
    return fmt::format(
        "model slug must be 1\u2013{} characters matching provider/model-id format, with at most one trailing "
        ":variant suffix",
        kMaxSlugBytes);
  }
  return fmt::format(
      "upstream must be 1\u2013{} characters (letters, digits, ., _, -, /) \u2014 the routable endpoint tag, e.g. "
      "openai/flex or novita/fp8",
      kMaxUpstreamBytes);
}

std::expected<void, ModelSlugError> validate_slug(std::string_view slug) {
  constexpr auto kind = ModelSlugError::Kind::InvalidSlug;
  if (slug.empty() || slug.size() > kMaxSlugBytes) return refuse(kind);
  // ".." anywhere, not only as a whole segment: a slug goes into URL paths, and no real one has it.
  if (slug.find("..") != std::string_view::npos) return refuse(kind);
  std::string_view base = slug;
  if (const std::size_t colon = slug.find(':'); colon != std::string_view::npos) {
    base = slug.substr(0, colon);
    // A second ":" is no variant character, so it fails here.
    if (!word(slug.substr(colon + 1), "-._")) return refuse(kind);
  }
  if (base.empty()) return refuse(kind);
  if (base.front() == '~') base.remove_prefix(1);
  if (!word(base, "-./_") || !segments_ok(base)) return refuse(kind);
  return {};
}

std::expected<void, ModelSlugError> validate_upstream(std::string_view tag) {
  constexpr auto kind = ModelSlugError::Kind::InvalidUpstream;
  if (tag.empty() || tag.size() > kMaxUpstreamBytes) return refuse(kind);
  if (tag.find("..") != std::string_view::npos) return refuse(kind);
  if (!word(tag, "-./_") || !segments_ok(tag)) return refuse(kind);
  return {};
}

bool is_anthropic_model(std::string_view slug) {
  std::string_view provider = slug.substr(0, slug.find('/'));
  if (provider.empty()) return false;
  if (provider.front() == '~') provider.remove_prefix(1);
  constexpr std::string_view kWord = "anthropic";
  if (provider.size() != kWord.size()) return false;
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    char c = provider[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return true;
}

}  // namespace corvane::settings::models
