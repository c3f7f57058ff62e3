#include "router/non_streaming.h"

#include <utility>

#include "base/error_chain.h"
#include "router/router_hooks.h"
#include "router/upstream_http.h"
#include "settings/endpoint_kind.h"
#include "settings/plans/plan_tokens.h"

namespace corvane::router::non_streaming {

namespace {

// Built outside the coroutine: the bearer text lives here only as long as it takes to copy it into the
// request, whose copy the engine wipes once libcurl has its header lines.
net::Request post_request(std::string url, const settings::SecretString& key, std::string json_body) {
  net::Request request;
  request.method = "POST";
  request.url = std::move(url);
  settings::SecretString bearer = settings::http_auth::bearer_header(key.expose());
  request.headers.push_back({"Authorization", std::string(bearer.expose())});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(json_body);
  return request;
}

}  // namespace

asio::awaitable<std::expected<std::string, RouterError>> send(net::Client client, std::string base_url,
                                                              std::string path,
                                                              std::shared_ptr<const settings::SecretString> api_key,
                                                              std::string json_body, std::string model,
                                                              std::string upstream, settings::EndpointKind kind,
                                                              std::shared_ptr<CreditObserver> observer,
                                                              std::shared_ptr<Clock> clock) {
  static const settings::SecretString kNoKey;
  net::Request request = post_request(base_url + path, api_key ? *api_key : kNoKey, std::move(json_body));
  api_key.reset();  // the request holds the only copy the call still needs

  auto sent = client.send(std::move(request));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(RouterError(RouterError::Network{error_chain::render(reply.error())}));

  const int status = reply->status();
  if (status >= 200 && status <= 299) {
    if (observer) observer->on_call_succeeded();
    auto read = upstream_http::read_success_body(std::move(*reply));
    auto body = co_await std::move(read);
    co_return body;
  }

  auto mapping = upstream_http::error_from_response(std::move(*reply), std::move(model), std::move(upstream), kind,
                                                    std::move(clock));
  RouterError error = co_await std::move(mapping);
  if (observer && error.kind() == RouterError::Kind::InsufficientCredits) observer->on_out_of_credits();
  co_return std::unexpected(std::move(error));
}

}  // namespace corvane::router::non_streaming
