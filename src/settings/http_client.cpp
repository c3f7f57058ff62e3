#include "settings/http_client.h"

#include <mutex>
#include <optional>

namespace corvane::settings::http_client {

using namespace std::chrono_literals;

namespace {

// A profile slot. Built outside the lock; when two threads build at once the first to store wins and
// the other's profile is dropped. (A plain mutex: libstdc++ 12's atomic shared_ptr is opaque to TSan.)
struct Slot {
  std::mutex mu;
  std::optional<http::Client> client;
};

std::expected<http::Client, http::HttpError> lazily(Slot& slot, http::ClientConfig (*make)()) {
  {
    std::lock_guard lk(slot.mu);
    if (slot.client) return *slot.client;
  }
  auto built = http::Client::build(make());
  if (!built) return std::unexpected(std::move(built).error());
  std::lock_guard lk(slot.mu);
  if (!slot.client) slot.client = std::move(*built);
  return *slot.client;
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
