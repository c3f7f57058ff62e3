#include "account/account_client.h"

#include "net/http_client.h"

namespace corvane::account {

using namespace std::chrono_literals;

net::ClientConfig client_config() {
  net::ClientConfig c;
  c.request_timeout = 15s;
  c.connect_timeout = 10s;
  c.idle_per_host = 4;
  return c;
}

std::expected<net::Client, net::HttpError> client() {
  static net::http_client::ProfileSlot slot(&client_config);
  return slot.get();
}

}  // namespace corvane::account
