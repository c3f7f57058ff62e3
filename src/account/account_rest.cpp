#include "account/account_rest.h"

#include <initializer_list>
#include <utility>

#include "account/account_client.h"
#include "base/json/writer.h"
#include "net/client.h"
#include "net/http_body.h"

namespace corvane::account {
namespace {

struct Member {
  std::string_view name;
  std::string_view value;
};

std::string json_body(std::initializer_list<Member> members) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  bool first = true;
  for (const Member& m : members) {
    if (!first) w.comma();
    first = false;
    w.key(m.name);
    w.string(m.value);
  }
  w.end_object();
  return out;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// The request as it will be sent, or why none may be.
std::expected<net::Request, AccountError> prepare(const AccountBackendSettings& settings, Method method,
                                                  std::string_view path, const platform::SecretString* access_token,
                                                  std::string body) {
  if (auto refusal = backend_refusal(settings)) return std::unexpected(AccountError::from_transport(*refusal));
  net::Request request;
  request.method = method == Method::Put ? "PUT" : "POST";
  request.url = settings.base_url;
  request.url += path;
  request.headers.push_back({"apikey", api_key(settings)});
  if (access_token != nullptr) {
    std::string bearer;
    bearer.reserve(7 + access_token->size());
    bearer += "Bearer ";
    bearer += access_token->expose();
    request.headers.push_back({"Authorization", std::move(bearer)});  // the engine wipes header strings
  }
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  return request;
}

asio::awaitable<std::expected<net::Response, AccountError>> send_prepared(
    std::expected<net::Request, AccountError> request) {
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto client = account::client();
  if (!client) co_return std::unexpected(AccountError::from_transport(client.error()));
  auto reply = co_await client->send(std::move(*request));
  if (!reply) co_return std::unexpected(AccountError::from_transport(reply.error()));
  co_return std::move(*reply);
}

// The failure body as text: at most BODY_CAP bytes, invalid UTF-8 replaced, empty when unreadable.
asio::awaitable<std::string> failure_text(net::Response reply) {
  auto body = co_await net::http_body::read_capped(std::move(reply), BODY_CAP);
  co_return body ? std::move(*body) : std::string();
}

asio::awaitable<AccountError> auth_failure(net::Response reply) {
  const auto status = static_cast<std::uint16_t>(reply.status());
  std::string text = co_await failure_text(std::move(reply));
  co_return parse_error_reply(status, text);
}

asio::awaitable<AccountError> function_failure(net::Response reply) {
  const auto status = static_cast<std::uint16_t>(reply.status());
  std::string text = co_await failure_text(std::move(reply));
  co_return parse_function_error(status, text);
}

SessionReply session_exchange(std::expected<net::Request, AccountError> request, std::shared_ptr<Clock> clock) {
  auto reply = co_await send_prepared(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto session = co_await read_session(std::move(*reply), std::move(clock));
  co_return session;
}

Done ok_exchange(std::expected<net::Request, AccountError> request) {
  auto reply = co_await send_prepared(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto done = co_await expect_ok(std::move(*reply));
  co_return done;
}

Done function_exchange(std::expected<net::Request, AccountError> request) {
  auto reply = co_await send_prepared(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto done = co_await expect_ok_function(std::move(*reply));
  co_return done;
}

Done heartbeat_exchange(std::expected<net::Request, AccountError> request) {
  auto reply = co_await send_prepared(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The procedure answers 401 for a token it no longer accepts, in a body of its own making.
  if (reply->status() == 401) co_return std::unexpected(AccountError::of(AccountError::Kind::NotSignedIn));
  auto done = co_await expect_ok_function(std::move(*reply));
  co_return done;
}

}  // namespace

asio::awaitable<std::expected<net::Response, AccountError>> send(const AccountBackendSettings& settings,
                                                                 Method method, std::string_view path,
                                                                 const platform::SecretString* access_token,
                                                                 std::string body) {
  return send_prepared(prepare(settings, method, path, access_token, std::move(body)));
}

SessionReply read_session(net::Response reply, std::shared_ptr<Clock> clock) {
  if (!is_success(reply.status())) {
    AccountError failure = co_await auth_failure(std::move(reply));
    co_return std::unexpected(std::move(failure));
  }
  auto body = co_await net::http_body::read_capped(std::move(reply), BODY_CAP);
  if (!body) co_return std::unexpected(AccountError::from_transport(body.error()));
  auto decoded = read_token_response(*body);
  platform::wipe_string(*body);
  if (!decoded) co_return std::unexpected(AccountError::from_transport(withheld_decode_text(decoded.error())));
  co_return StoredSession::from_token_response(std::move(*decoded), *clock);
}

Done expect_ok(net::Response reply) {
  if (is_success(reply.status())) co_return std::expected<void, AccountError>{};
  AccountError failure = co_await auth_failure(std::move(reply));
  co_return std::unexpected(std::move(failure));
}

Done expect_ok_function(net::Response reply) {
  if (is_success(reply.status())) co_return std::expected<void, AccountError>{};
  AccountError failure = co_await function_failure(std::move(reply));
  co_return std::unexpected(std::move(failure));
}

Done sign_up(const AccountBackendSettings& settings, std::string_view email, std::string_view password) {
  return ok_exchange(prepare(settings, Method::Post, "/auth/v1/signup", nullptr,
                             json_body({{"email", email}, {"password", password}})));
}

Done resend_signup_code(const AccountBackendSettings& settings, std::string_view email) {
  return ok_exchange(
      prepare(settings, Method::Post, "/auth/v1/resend", nullptr, json_body({{"type", "signup"}, {"email", email}})));
}

SessionReply verify_code(const AccountBackendSettings& settings, std::string_view email, std::string_view code,
                         VerifyKind kind) {
  std::string_view type = kind == VerifyKind::Signup ? "signup" : "recovery";
  return session_exchange(prepare(settings, Method::Post, "/auth/v1/verify", nullptr,
                                  json_body({{"type", type}, {"email", email}, {"token", code}})),
                          settings.clock);
}

SessionReply sign_in_password(const AccountBackendSettings& settings, std::string_view email,
                              std::string_view password) {
  return session_exchange(prepare(settings, Method::Post, "/auth/v1/token?grant_type=password", nullptr,
                                  json_body({{"email", email}, {"password", password}})),
                          settings.clock);
}

SessionReply refresh(const AccountBackendSettings& settings, std::string_view refresh_token) {
  return session_exchange(prepare(settings, Method::Post, "/auth/v1/token?grant_type=refresh_token", nullptr,
                                  json_body({{"refresh_token", refresh_token}})),
                          settings.clock);
}

Done logout(const AccountBackendSettings& settings, const platform::SecretString& access_token) {
  return ok_exchange(prepare(settings, Method::Post, "/auth/v1/logout", &access_token, "{}"));
}

Done recover(const AccountBackendSettings& settings, std::string_view email) {
  return ok_exchange(prepare(settings, Method::Post, "/auth/v1/recover", nullptr, json_body({{"email", email}})));
}

Done update_password(const AccountBackendSettings& settings, const platform::SecretString& access_token,
                     std::string_view new_password) {
  return ok_exchange(
      prepare(settings, Method::Put, "/auth/v1/user", &access_token, json_body({{"password", new_password}})));
}

Done touch_activity(const AccountBackendSettings& settings, const platform::SecretString& access_token) {
  return heartbeat_exchange(prepare(settings, Method::Post, "/rest/v1/rpc/touch_activity", &access_token, "{}"));
}

Done delete_account(const AccountBackendSettings& settings, const platform::SecretString& access_token) {
  return function_exchange(prepare(settings, Method::Post, "/functions/v1/delete-account", &access_token, "{}"));
}

}  // namespace corvane::account
