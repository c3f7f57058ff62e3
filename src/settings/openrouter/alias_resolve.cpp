#include "base/try.h"
#include "settings/models.h"
#include "settings/openrouter/alias.h"
#include "settings/openrouter/data_policy_page.h"

namespace corvane::settings::alias {

asio::awaitable<std::expected<std::string, EndpointsError>> resolve(std::string site, std::string alias,
                                                                    std::shared_ptr<AliasCache> cache) {
  if (auto hit = cache->get_fresh(alias)) co_return std::move(*hit);
  CO_TRY_ASSIGN(auto page, co_await data_policy::fetch_model_page(std::move(site), alias));
  auto target = parse_alias_page(page);
  if (!target) co_return std::unexpected(EndpointsError::alias_unresolved(alias));
  CO_TRY_MAP(models::validate_slug(*target), [&](const models::ModelSlugError& e) {
    return EndpointsError::parse(alias + " resolved to an invalid slug: " + e.message());
  });
  cache->insert_now(alias, *target);
  co_return std::move(*target);
}

}  // namespace corvane::settings::alias
