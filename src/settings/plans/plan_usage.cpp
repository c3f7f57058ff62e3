#include "settings/plans/plan_usage.h"

#include "net/http_body.h"
#include "net/secret_address.h"
#include "settings/plans/plan_catalog.h"
#include "settings/plans/plan_tokens.h"
#include "settings/secret_string.h"

namespace corvane::settings::plan_usage {

namespace {
PlanAuthError network(std::string text) { return PlanAuthError::with_text(PlanAuthError::Kind::Network, std::move(text)); }
}  // namespace

net::Request build_request(std::string url, std::string& token, std::optional<ExtraHeader> extra) {
  net::Request request;
  request.url = std::move(url);
  request.headers.push_back({"User-Agent", std::string(plan_catalog::kUserAgent)});
  {
    SecretString bearer = http_auth::bearer_header(token);
    request.headers.push_back({"Authorization", std::string(bearer.expose())});
  }
  wipe_string(token);
  if (extra) request.headers.push_back({std::move(extra->first), std::move(extra->second)});
  return request;
}

asio::awaitable<std::expected<std::string, PlanAuthError>> get(net::Client client, std::string url, std::string token,
                                                               std::optional<ExtraHeader> extra) {
  if (!net::may_carry_secret(std::string_view(url))) {
    wipe_string(token);
    co_return std::unexpected(network("refusing to send the plan token to a address that may not carry it: " + url));
  }
  auto reply = co_await client.send(build_request(std::move(url), token, std::move(extra)));
  if (!reply) co_return std::unexpected(network(reply.error().message()));
  const int status = reply->status();
  const bool ok = status >= 200 && status <= 299;
  auto body = co_await net::http_body::read_capped(std::move(*reply), ok ? kBodyCap : kErrorBodyCap);
  if (!body) co_return std::unexpected(network(body.error().message()));
  if (!ok) co_return std::unexpected(plan_http::status_error(static_cast<std::uint16_t>(status), *body));
  co_return std::move(*body);
}

}  // namespace corvane::settings::plan_usage
