#include "base/try.h"
#include "net/http_body.h"
#include "net/http_client.h"
#include "settings/openrouter/openrouter.h"
#include "settings/openrouter/openrouter_models.h"
#include "settings/plans/plan_tokens.h"
#include "settings/secret_redact.h"
#include "settings/secret_string.h"

namespace corvane::settings {

struct ModelsCatalogAccess {
  static std::string flight_key(ModelsCatalog& c) {
    std::lock_guard lock(c.flight_mu_);
    return "models#" + std::to_string(c.generation_);
  }
  static async::SingleFlight<ModelsCatalog::FetchResult>& flight(ModelsCatalog& c) { return c.flight_; }
};

namespace models_catalog {

namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

asio::awaitable<ModelsCatalog::FetchResult> fetch_shared(std::shared_ptr<ModelsCatalog> catalog, std::string url,
                                                         std::shared_ptr<SecretString> key) {
  auto client = net::http_client::shared();
  if (!client) co_return std::unexpected(http_error::network_from_transport(client.error()));
  net::Request request;
  request.url = std::move(url);
  if (!key->empty() && openrouter::key_may_go_to(request.url)) {
    SecretString header = http_auth::bearer_header(key->expose());
    request.headers.push_back({"Authorization", std::string(header.expose())});
  }
  key->wipe();
  auto reply = co_await client->send(std::move(request));
  if (!reply) co_return std::unexpected(http_error::network_from_transport(reply.error()));
  const int status = reply->status();
  const std::size_t cap = is_success(status) ? kBodyCap : kErrorBodyCap;
  auto body = co_await net::http_body::read_capped(std::move(*reply), cap);
  if (!body) co_return std::unexpected(http_error::network_from_transport(body.error()));
  if (!is_success(status)) {
    co_return std::unexpected(EndpointsError::http(static_cast<std::uint16_t>(status), secret_redact::redact(*body)));
  }
  CO_TRY_ASSIGN(auto parsed, parse_models_response(*body));
  auto list = std::make_shared<const ModelList>(std::move(parsed));
  catalog->store(list);
  co_return list;
}

// Built outside a coroutine (see catalog_cache.cpp).
async::SingleFlight<ModelsCatalog::FetchResult>::Fetch make_flight(std::shared_ptr<ModelsCatalog> catalog,
                                                                    std::string url, std::string& key) {
  auto held = std::make_shared<SecretString>(SecretString::adopt(std::move(key)));
  return [catalog = std::move(catalog), url = std::move(url), held = std::move(held)]() {
    return fetch_shared(catalog, url, held);
  };
}

}  // namespace

asio::awaitable<std::expected<ModelList, EndpointsError>> list(std::string key, std::shared_ptr<ModelsCatalog> catalog) {
  const std::string url = openrouter::api_base() + "/models";
  if (auto hit = catalog->cached()) {
    wipe_string(key);
    co_return ModelList(*hit);
  }
  std::string flight_key = ModelsCatalogAccess::flight_key(*catalog);
  auto flight = make_flight(catalog, url, key);
  auto result = co_await ModelsCatalogAccess::flight(*catalog).run(std::move(flight_key), std::move(flight));
  if (!result) co_return std::unexpected(EndpointsError::network("the request was cancelled"));
  CO_TRY_ASSIGN(auto shared, std::move(*result));
  co_return ModelList(*shared);
}

}  // namespace models_catalog
}  // namespace corvane::settings
