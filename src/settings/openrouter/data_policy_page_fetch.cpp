#include "net/http_body.h"
#include "net/http_client.h"
#include "settings/openrouter/data_policy_page.h"

namespace corvane::settings::data_policy {

asio::awaitable<std::expected<std::string, EndpointsError>> fetch_model_page(std::string site, std::string slug) {
  auto client = net::http_client::shared();
  if (!client) co_return std::unexpected(http_error::network_from_transport(client.error()));
  net::Request request;
  request.url = site + "/" + slug;
  request.headers.push_back({"User-Agent", std::string(kBrowserUserAgent)});
  auto reply = co_await client->send(std::move(request));
  if (!reply) co_return std::unexpected(http_error::network_from_transport(reply.error()));
  const int status = reply->status();
  if (status < 200 || status > 299) co_return std::unexpected(EndpointsError::http(static_cast<std::uint16_t>(status), {}));
  auto body = co_await net::http_body::read_capped(std::move(*reply), kPageCap);
  if (!body) co_return std::unexpected(http_error::network_from_transport(body.error()));
  co_return std::move(*body);
}

}  // namespace corvane::settings::data_policy
