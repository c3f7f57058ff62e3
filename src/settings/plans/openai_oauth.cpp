#include "settings/plans/openai_oauth.h"

#include <algorithm>

#include "net/http_body.h"

namespace corvane::settings::openai_oauth {

asio::awaitable<std::expected<std::string, PlanAuthError>> read_token_response(net::Response reply) {
  auto body = co_await net::http_body::read_capped(std::move(reply), 65536);
  if (!body) co_return std::unexpected(PlanAuthError::with_text(PlanAuthError::Kind::Network, body.error().message()));
  co_return std::move(*body);
}

PlanAuthError status_error(const PlanErrorBody& body, std::uint16_t status,
                           std::span<const std::string_view> refresh_dead_codes) {
  const bool dead =
      body.code && std::find(refresh_dead_codes.begin(), refresh_dead_codes.end(), *body.code) != refresh_dead_codes.end();
  if (dead) return PlanAuthError::of(PlanAuthError::Kind::Expired);
  std::string message =
      body.message ? *body.message : "the OpenAI sign-in service returned status " + std::to_string(status);
  return PlanAuthError::rejected(std::move(message), body.code, status);
}

}  // namespace corvane::settings::openai_oauth
