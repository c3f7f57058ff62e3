#pragma once
// The HTTP client profile of the plan sign-in, refresh and connection code, and the one way the sign-in
// flows send a request and read its reply.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "net/client.h"
#include "settings/plans/plan_auth_error.h"

namespace corvane::settings {

// A sign-in service's reply: its status and at most the first 65,536 bytes of its body as text.
struct SignInReply {
  int status = 0;
  std::string body;
  bool success() const { return status >= 200 && status <= 299; }
};

// Sends one sign-in request and reads its reply. With `read_success_body` off a 2xx body is left unread
// (empty). Failures are Network carrying the transport's text. Engines take the real one by default;
// tests script their own (PlanEngineOptions::sign_in_send).
using SignInSend =
    std::function<asio::awaitable<std::expected<SignInReply, PlanAuthError>>(net::Request request, bool read_success_body)>;

namespace sign_in_client {

inline constexpr std::size_t kReplyCap = 65536;

// As net::http_client::shared_config, keeping 2 idle connections per host.
net::ClientConfig config();
// The shared sign-in profile (see net::http_client for how profiles are built).
std::expected<net::Client, net::HttpError> base();
// base() for the sign-in flows, whose errors are plan errors: a build failure comes back as Network
// carrying the build error's text.
std::expected<net::Client, PlanAuthError> client();

// The real SignInSend: the shared sign-in client fetched anew for every request, the body read through
// the capped reader (a body that breaks off is Network, the bytes read so far dropped).
asio::awaitable<std::expected<SignInReply, PlanAuthError>> send(net::Request request, bool read_success_body = true);

}  // namespace sign_in_client

}  // namespace corvane::settings
