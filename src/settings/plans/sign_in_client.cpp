#include "settings/plans/sign_in_client.h"

#include "net/http_body.h"
#include "net/http_client.h"

namespace corvane::settings::sign_in_client {

net::ClientConfig config() {
  net::ClientConfig c = net::http_client::shared_config();
  c.idle_per_host = 2;
  return c;
}

std::expected<net::Client, net::HttpError> base() {
  static net::http_client::ProfileSlot slot(&config);
  return slot.get();
}

std::expected<net::Client, PlanAuthError> client() {
  auto built = base();
  if (!built) return std::unexpected(PlanAuthError::with_text(PlanAuthError::Kind::Network, built.error().message()));
  return std::move(*built);
}

asio::awaitable<std::expected<SignInReply, PlanAuthError>> send(net::Request request, bool read_success_body) {
  auto built = client();
  if (!built) co_return std::unexpected(std::move(built).error());
  auto sending = built->send(std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(PlanAuthError::with_text(PlanAuthError::Kind::Network, reply.error().message()));
  SignInReply out;
  out.status = reply->status();
  if (out.success() && !read_success_body) co_return out;
  auto reading = net::http_body::read_capped(std::move(*reply), kReplyCap);
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected(PlanAuthError::with_text(PlanAuthError::Kind::Network, body.error().message()));
  out.body = std::move(*body);
  co_return out;
}

}  // namespace corvane::settings::sign_in_client
