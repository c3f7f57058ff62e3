#include <utility>

#include "base/clock.h"
#include "net/form_encoding.h"
#include "settings/plans/plan_catalog.h"
#include "settings/plans/rfc8628.h"

namespace corvane::settings::rfc8628 {

asio::awaitable<std::expected<PlanTokens, PlanAuthError>> exchange_authorization_code(
    SignInSend send, plan_http::DeviceFlowConfig config, std::shared_ptr<Clock> clock, std::string code,
    std::string redirect_uri, std::string verifier) {
  net::Request request;
  request.method = "POST";
  request.url = plan_http::code_exchange_url(config);
  request.headers = std::move(config.extra_headers);
  request.headers.push_back({"User-Agent", std::string(plan_catalog::kUserAgent)});
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  const net::FormPair form[] = {{"grant_type", "authorization_code"},
                                {"code", code},
                                {"redirect_uri", redirect_uri},
                                {"client_id", config.client_id},
                                {"code_verifier", verifier}};
  request.body = net::form_urlencoded(form);
  wipe_string(code);
  wipe_string(verifier);
  auto sending = send(std::move(request), true);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (!reply->success()) {
    co_return std::unexpected(status_error(parse_rfc_error(reply->body), static_cast<std::uint16_t>(reply->status), {}));
  }
  auto tokens = plan_tokens::from_token_response(reply->body, nullptr, *clock);
  wipe_string(reply->body);
  co_return tokens;
}

}  // namespace corvane::settings::rfc8628
