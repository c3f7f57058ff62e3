#include "settings/openrouter/endpoints.h"

#include "base/try.h"
#include "net/http_body.h"
#include "net/http_client.h"
#include "settings/models.h"
#include "settings/openrouter/openrouter.h"
#include "settings/plans/plan_tokens.h"
#include "settings/secret_redact.h"
#include "settings/secret_string.h"

namespace corvane::settings::endpoints {

namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

// Built outside a coroutine (see catalog_cache.cpp).
CatalogCache::Fetch make_fetch(std::string slug, std::string& key, std::shared_ptr<AliasCache> aliases) {
  auto held = std::make_shared<SecretString>(SecretString::adopt(std::move(key)));
  return [slug = std::move(slug), held = std::move(held), aliases = std::move(aliases)]() {
    return fetch_uncached(openrouter::api_base(), slug, std::string(held->expose()), aliases);
  };
}

}  // namespace

asio::awaitable<std::expected<EndpointList, EndpointsError>> fetch_uncached(std::string api_base, std::string slug,
                                                                            std::string key,
                                                                            std::shared_ptr<AliasCache> aliases) {
  SecretString held_key = SecretString::adopt(std::move(key));
  CO_TRY_MAP(models::validate_slug(slug),
             [](const models::ModelSlugError& e) { return EndpointsError::parse(e.message()); });
  std::string concrete = slug;
  if (alias::is_alias_slug(slug)) {
    CO_TRY_ASSIGN(auto resolved,
                  co_await alias::resolve(openrouter::site_base(api_base), slug, aliases));
    concrete = std::move(resolved);
  }
  auto client = net::http_client::shared();
  if (!client) co_return std::unexpected(http_error::network_from_transport(client.error()));
  net::Request request;
  request.url = api_base + "/models/" + concrete + "/endpoints";
  if (openrouter::key_may_go_to(request.url)) {
    SecretString header = http_auth::bearer_header(held_key.expose());
    request.headers.push_back({"Authorization", std::string(header.expose())});
  }
  held_key.wipe();
  auto reply = co_await client->send(std::move(request));
  if (!reply) co_return std::unexpected(http_error::network_from_transport(reply.error()));
  const int status = reply->status();
  auto body = co_await net::http_body::read_capped(std::move(*reply), is_success(status) ? kBodyCap : kErrorBodyCap);
  if (!body) co_return std::unexpected(http_error::network_from_transport(body.error()));
  if (!is_success(status)) {
    co_return std::unexpected(EndpointsError::http(static_cast<std::uint16_t>(status), secret_redact::redact(*body)));
  }
  co_return parse_response(*body);
}

asio::awaitable<std::expected<EndpointList, EndpointsError>> list_cached(std::string slug, std::string key,
                                                                         std::shared_ptr<CatalogCache> cache,
                                                                         std::shared_ptr<AliasCache> aliases) {
  auto fetch = make_fetch(slug, key, std::move(aliases));
  CO_TRY_ASSIGN(auto shared, co_await catalog_cache::get_or_fetch(std::move(slug), std::move(fetch), std::move(cache)));
  co_return EndpointList(*shared);
}

asio::awaitable<std::expected<EndpointList, EndpointsError>> list(std::string api_base, std::string slug,
                                                                  std::string key, std::shared_ptr<CatalogCache> cache,
                                                                  std::shared_ptr<AliasCache> aliases) {
  if (api_base == openrouter::api_base()) {
    auto rows = co_await list_cached(std::move(slug), std::move(key), std::move(cache), std::move(aliases));
    co_return std::move(rows);
  }
  auto rows = co_await fetch_uncached(std::move(api_base), std::move(slug), std::move(key), std::move(aliases));
  co_return std::move(rows);
}

}  // namespace corvane::settings::endpoints
