#include "settings/plans/sign_in_client.h"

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

}  // namespace corvane::settings::sign_in_client
