#include "settings/openrouter/alias.h"

#include "base/json/codec.h"
#include "settings/openrouter/data_policy_page.h"
#include "settings/openrouter/openrouter_forms.h"

namespace corvane::settings::alias {

bool is_alias_slug(std::string_view slug) { return !slug.empty() && slug.front() == '~'; }

std::shared_ptr<AliasCache> make_cache(std::shared_ptr<const Clock> clock) {
  return std::make_shared<AliasCache>(std::move(clock), std::chrono::seconds(300), 64);
}

const std::shared_ptr<AliasCache>& process_cache() {
  static const auto cache = make_cache(Clock::system());
  return cache;
}

std::optional<std::string> cached_target(std::string_view alias, AliasCache& cache) { return cache.get_fresh(alias); }

void cache_target(std::string alias, std::string target, AliasCache& cache) {
  cache.insert_now(std::move(alias), std::move(target));
}

std::optional<std::string> parse_alias_page(std::string_view page) {
  const std::string text = data_policy::unescape_page(page);
  constexpr std::string_view kMarker = "\"aliasTarget\":";
  const std::size_t at = text.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  auto object = data_policy::object_after(text, at);
  if (!object) return std::nullopt;
  auto record = json::from_json<openrouter_forms::PageAliasTarget>(*object);
  if (!record || record->target_slug.empty()) return std::nullopt;
  return std::move(record->target_slug);
}

}  // namespace corvane::settings::alias
