#include "settings/plans/plan_usage.h"

#include "base/json/codec.h"
#include "net/http_body.h"
#include "net/secret_address.h"
#include "settings/plans/plan_catalog.h"
#include "settings/plans/plan_tokens.h"
#include "settings/plans/plan_usage_forms.h"
#include "settings/plans/xai_usage.h"
#include "settings/secret_string.h"

namespace corvane::settings::plan_usage {

namespace {
PlanAuthError network(std::string text) { return PlanAuthError::with_text(PlanAuthError::Kind::Network, std::move(text)); }

PlanAuthError xai_unreadable(std::string_view why) {
  return PlanAuthError::rejected(std::string(kXaiReadFailure) + std::string(why), std::nullopt, 200);
}

// The engine refuses only CR, LF and NUL in a header value; the user id comes from the network, so
// any other control byte that could bend the header is refused here, before anything is sent.
bool header_safe(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}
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
  auto sending = send_capped(client, build_request(std::move(url), token, std::move(extra)));
  co_return co_await std::move(sending);
}

asio::awaitable<std::expected<std::string, PlanAuthError>> send_capped(net::Client client, net::Request request) {
  if (!net::may_carry_secret(std::string_view(request.url))) {
    for (auto& header : request.headers) wipe_string(header.value);
    co_return std::unexpected(
        network("refusing to send the plan token to a address that may not carry it: " + request.url));
  }
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return std::unexpected(network(reply.error().message()));
  const int status = reply->status();
  const bool ok = status >= 200 && status <= 299;
  auto body = co_await net::http_body::read_capped(std::move(*reply), ok ? kBodyCap : kErrorBodyCap);
  if (!body) co_return std::unexpected(network(body.error().message()));
  if (!ok) co_return std::unexpected(plan_http::status_error(static_cast<std::uint16_t>(status), *body));
  co_return std::move(*body);
}

asio::awaitable<std::expected<PlanUsage, PlanAuthError>> read_xai_usage(net::Client client, std::string base,
                                                                         SecretString token) {
  auto user_read = get(client, base + "/user?include=subscription", std::string(token.expose()));
  auto user_body = co_await std::move(user_read);
  if (!user_body) co_return std::unexpected(std::move(user_body).error());
  auto user = xai_usage::parse_user_json(*user_body);
  if (!user) co_return std::unexpected(xai_unreadable("user read: " + user.error().message()));
  if (!user->user_id) co_return std::unexpected(xai_unreadable("the user read named no userId"));
  if (!header_safe(*user->user_id))
    co_return std::unexpected(network("the user read named a userId that cannot be sent as a header"));

  auto billing_read = get(client, base + "/billing?format=credits", std::string(token.expose()),
                          ExtraHeader{"x-userid", *user->user_id});
  auto billing_body = co_await std::move(billing_read);
  if (!billing_body) co_return std::unexpected(std::move(billing_body).error());
  co_return parse_xai_billing(*user_body, *billing_body);
}

}  // namespace corvane::settings::plan_usage
