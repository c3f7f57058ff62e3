#include "settings/http_client.h"

#include <atomic>
#include <memory>

namespace corvane::settings::http_client {

using namespace std::chrono_literals;

namespace {

using Slot = std::atomic<std::shared_ptr<const http::Client>>;

std::expected<http::Client, http::HttpError> lazily(Slot& slot, http::ClientConfig (*make)()) {
  if (auto stored = slot.load()) return *stored;
  auto built = http::Client::build(make());
  if (!built) return std::unexpected(std::move(built).error());
  auto fresh = std::make_shared<const http::Client>(std::move(*built));
  std::shared_ptr<const http::Client> winner;  // stays empty when ours is stored
  if (slot.compare_exchange_strong(winner, fresh)) return *fresh;
  return *winner;
}

Slot g_shared;
Slot g_sign_in;
Slot g_account;

}  // namespace

http::ClientConfig shared_config() {
  http::ClientConfig c;
  c.request_timeout = 30s;
  c.connect_timeout = 10s;
  c.idle_per_host = 4;
  return c;
}

http::ClientConfig sign_in_config() {
  http::ClientConfig c = shared_config();
  c.idle_per_host = 2;
  return c;
}

http::ClientConfig account_config() {
  http::ClientConfig c;
  c.request_timeout = 15s;
  c.connect_timeout = 10s;
  c.idle_per_host = 4;
  return c;
}

std::expected<http::Client, http::HttpError> shared() { return lazily(g_shared, &shared_config); }
std::expected<http::Client, http::HttpError> sign_in_base() { return lazily(g_sign_in, &sign_in_config); }
std::expected<http::Client, PlanAuthError> sign_in_client() {
  auto client = sign_in_base();
  if (!client) return std::unexpected(PlanAuthError::with_text(PlanAuthError::Kind::Network, client.error().message()));
  return std::move(*client);
}

std::expected<http::Client, http::HttpError> account_client() { return lazily(g_account, &account_config); }

}  // namespace corvane::settings::http_client
