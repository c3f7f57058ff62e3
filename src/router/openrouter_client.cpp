#include "router/openrouter_client.h"

#include "net/url.h"

namespace corvane::router {

namespace {

RouterError config_error(std::string text) { return RouterError(RouterError::ConfigError{std::move(text)}); }

std::expected<void, RouterError> check_base_url(std::string_view text) {
  auto url = net::Url::parse(text);
  if (!url) return std::unexpected(config_error("invalid api_base_url: " + url.error().message));
  if (url->scheme() != "https") return std::unexpected(config_error("api_base_url must use https"));
  const std::string_view host = url->host();
  const std::string_view domain = OpenRouterClient::kApiDomain;
  const bool ours = url->host_kind() == net::Url::HostKind::domain &&
                    (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                        host[host.size() - domain.size() - 1] == '.'));
  if (!ours) {
    return std::unexpected(
        config_error("api_base_url host " + std::string(host) + " is not " + std::string(domain)));
  }
  return {};
}

}  // namespace

std::expected<OpenRouterClient, RouterError> OpenRouterClient::make(net::Client client, std::string base_url,
                                                                    std::shared_ptr<const settings::SecretString> api_key,
                                                                    events::WriterHandle writer) {
  // The parts are this function's own: on a refusal they are released as it returns.
  if (auto checked = check_base_url(base_url); !checked) return std::unexpected(std::move(checked).error());
  return OpenRouterClient(std::move(base_url), std::move(client), std::move(api_key), std::move(writer));
}

}  // namespace corvane::router
