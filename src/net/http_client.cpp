#include "net/http_client.h"

#include "base/try.h"

namespace corvane::net::http_client {

using namespace std::chrono_literals;

std::expected<Client, HttpError> ProfileSlot::get() {
  {
    std::lock_guard lk(mu_);
    if (client_) return *client_;
  }
  // Built outside the lock: when two threads build at once the first to store wins and the other's
  // profile is dropped.
  Client built = TRY(Client::build(make_()));
  std::lock_guard lk(mu_);
  if (!client_) client_ = std::move(built);
  return *client_;
}

ClientConfig shared_config() {
  ClientConfig c;
  c.request_timeout = 30s;
  c.connect_timeout = 10s;
  c.idle_per_host = 4;
  return c;
}

std::expected<Client, HttpError> shared() {
  static ProfileSlot slot(&shared_config);
  return slot.get();
}

}  // namespace corvane::net::http_client
