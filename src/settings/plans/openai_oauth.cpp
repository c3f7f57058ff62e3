#include "settings/plans/openai_oauth.h"

#include "net/http_body.h"

namespace corvane::settings::openai_oauth {

asio::awaitable<std::expected<std::string, PlanAuthError>> read_token_response(net::Response reply) {
  auto body = co_await net::http_body::read_capped(std::move(reply), 65536);
  if (!body) co_return std::unexpected(PlanAuthError::with_text(PlanAuthError::Kind::Network, body.error().message()));
  co_return std::move(*body);
}

}  // namespace corvane::settings::openai_oauth
