#pragma once
// What one call to OpenRouter needs, bundled: where to send it, with which HTTP client, on whose key,
// and where to record it. Made afresh per call (Router::openrouter_client) or per background job, so
// that each call sees the key current at its start; a key stored later never reaches an existing client.
//
//   CO_TRY_ASSIGN(auto client, router.openrouter_client());
//   ... non_streaming::send(client.client(), client.base_url(), "/api/v1/embeddings", client.api_key(), ...)
//
// make refuses a base URL that would take the key anywhere but OpenRouter, or over plain http; no
// request can be built from a client that was not made. Copies share the HTTP client, the key and the
// writer; the base URL text is copied. No lock, no I/O.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "events/writer_handle.h"
#include "net/client.h"
#include "router/router_error.h"
#include "settings/secret_string.h"

namespace corvane::router {

class CostLookups;

class OpenRouterClient {
 public:
  // The host the key belongs to; subdomains at any depth are OpenRouter's too.
  static constexpr std::string_view kApiDomain = "openrouter.ai";

  // Checks `base_url` and takes the four parts. The check parses the text as an absolute URL (failure:
  // ConfigError "invalid api_base_url: <the parser's description>"), requires the scheme https
  // ("api_base_url must use https") and a host that is kApiDomain or ends in "." + kApiDomain, compared
  // after the parser lower-cased and IDNA-mapped it ("api_base_url host <host> is not openrouter.ai", an
  // IPv6 host written in brackets). Port, path, query and user information are not examined. On
  // failure every part is released before the error is returned. The client keeps `base_url` exactly as
  // given, not the parser's form.
  static std::expected<OpenRouterClient, RouterError> make(net::Client client, std::string base_url,
                                                           std::shared_ptr<const settings::SecretString> api_key,
                                                           events::WriterHandle writer);

  // Callers append "/api/v1/..." to it.
  const std::string& base_url() const { return base_url_; }
  const net::Client& client() const { return client_; }
  const std::shared_ptr<const settings::SecretString>& api_key() const { return api_key_; }
  const events::WriterHandle& writer() const { return writer_; }
  // The router's cost-resolver clock and slots (cost_lookups.h); none for a client not made by a router.
  const std::shared_ptr<CostLookups>& cost_lookups() const { return lookups_; }
  OpenRouterClient& with_cost_lookups(std::shared_ptr<CostLookups> lookups) {
    lookups_ = std::move(lookups);
    return *this;
  }

 private:
  OpenRouterClient(std::string base_url, net::Client client, std::shared_ptr<const settings::SecretString> api_key,
                   events::WriterHandle writer)
      : base_url_(std::move(base_url)),
        client_(std::move(client)),
        api_key_(std::move(api_key)),
        writer_(std::move(writer)) {}

  std::string base_url_;
  net::Client client_;
  std::shared_ptr<const settings::SecretString> api_key_;
  events::WriterHandle writer_;
  std::shared_ptr<CostLookups> lookups_;
};

}  // namespace corvane::router
