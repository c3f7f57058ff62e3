#include "settings/plans/openrouter_oauth.h"

#include <asio/error.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <vector>

#include "base/async/select.h"
#include "base/json/codec.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/utf8.h"
#include "net/http_body.h"
#include "settings/plans/sign_in_addresses.h"

namespace corvane::settings {

namespace openrouter_oauth {

namespace {

using Kind = OpenRouterSignInError::Kind;
using Result = std::expected<SecretString, OpenRouterSignInError>;
using tcp = asio::ip::tcp;

constexpr std::size_t kReplyCap = 65536;
constexpr std::size_t kCallbackPathBytes = 16;

constexpr json::FieldDesc KEY_RESPONSE_FIELDS[] = {json::field<&KeyResponse::key>("key")};
constexpr json::RecordDesc KEY_RESPONSE = json::record("struct KeyResponse", KEY_RESPONSE_FIELDS);
constexpr json::FieldDesc API_ERROR_DETAIL_FIELDS[] = {json::field<&ApiErrorDetail::message>("message")};
constexpr json::RecordDesc API_ERROR_DETAIL = json::record("struct ApiErrorDetail", API_ERROR_DETAIL_FIELDS);
constexpr json::FieldDesc API_ERROR_BODY_FIELDS[] = {json::field<&ApiErrorBody::error>("error")};
constexpr json::RecordDesc API_ERROR_BODY = json::record("struct ApiErrorBody", API_ERROR_BODY_FIELDS);

std::string exchange_body(std::string_view code, std::string_view verifier) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("code");
  w.string(code);
  w.comma();
  w.key("code_challenge_method");
  w.string("S256");
  w.comma();
  w.key("code_verifier");
  w.string(verifier);
  w.end_object();
  return out;
}

OpenRouterSignInError from_wait(const net::RedirectOutcome& outcome) {
  switch (outcome.kind) {
    case net::RedirectOutcome::Kind::ListenFailed:
      return OpenRouterSignInError::with_text(Kind::LocalPort, outcome.text);
    case net::RedirectOutcome::Kind::NotCompleted:
      return OpenRouterSignInError::of(Kind::Declined);
    case net::RedirectOutcome::Kind::Cancelled:
      return OpenRouterSignInError::of(Kind::Cancelled);
    case net::RedirectOutcome::Kind::TimedOut:
    case net::RedirectOutcome::Kind::Code:
      break;
  }
  return OpenRouterSignInError::of(Kind::TimedOut);
}

asio::awaitable<std::expected<Result, async::AsyncError>> as_wait(asio::awaitable<Result> op) {
  auto result = co_await std::move(op);
  co_return std::expected<Result, async::AsyncError>(std::move(result));
}

}  // namespace

KeyResponse::~KeyResponse() {
  if (key) wipe_string(*key);
}
const json::RecordDesc& KeyResponse::json_record() { return KEY_RESPONSE; }
const json::RecordDesc& ApiErrorDetail::json_record() { return API_ERROR_DETAIL; }
const json::RecordDesc& ApiErrorBody::json_record() { return API_ERROR_BODY; }

Result key_from_success(std::string body) {
  auto read = json::from_json<KeyResponse>(body);
  wipe_string(body);
  if (!read || !read->key || utf8::trim_white_space(*read->key).empty())
    return std::unexpected(OpenRouterSignInError::of(Kind::NoKey));
  return SecretString::adopt(std::move(*read->key));
}

OpenRouterSignInError rejection_from(std::string_view body, std::uint16_t status) {
  OpenRouterSignInError e = OpenRouterSignInError::of(Kind::Rejected);
  e.status = status;
  auto read = json::from_json<ApiErrorBody>(body);
  if (read && read->error && read->error->message) e.text = std::move(*read->error->message);
  else e.text = std::string(utf8::trim_white_space(body));
  return e;
}

net::RedirectWaitParams redirect_params(std::string callback_path) {
  net::RedirectWaitParams p;
  p.callback_path = std::move(callback_path);
  p.success_text = "Connected. You can close this tab and return to Brisklode.";
  p.failure_text = "Sign-in was not completed. You can close this tab.";
  p.time_limit = std::chrono::seconds(300);
  return p;
}

asio::awaitable<Result> sign_in(SignInContext context) {
  const net::PkcePair pkce = net::pkce::new_pair(context.random);

  const auto ex = co_await asio::this_coro::executor;
  tcp::acceptor listener(ex);
  const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
  std::error_code ec;
  listener.open(any_port.protocol(), ec);
  if (!ec) listener.bind(any_port, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(OpenRouterSignInError::with_text(Kind::LocalPort, ec.message()));
  const auto local = listener.local_endpoint(ec);
  if (ec) co_return std::unexpected(OpenRouterSignInError::with_text(Kind::LocalPort, ec.message()));

  std::string callback_path = "/" + net::oauth::random_token(kCallbackPathBytes, context.random);
  const std::string callback_url = "http://127.0.0.1:" + std::to_string(local.port()) + callback_path;
  const std::string authorize = authorize_url(callback_url, pkce.challenge, context.endpoints);
  if (auto opened = context.opener(authorize); !opened) {
    co_return std::unexpected(
        OpenRouterSignInError::with_text(Kind::LocalPort, "could not open your browser: " + opened.error()));
  }

  auto wait = net::oauth_callback::wait_for_redirect(std::move(listener), redirect_params(std::move(callback_path)),
                                                     context.clock);
  net::RedirectOutcome redirect = co_await std::move(wait);
  if (redirect.kind != net::RedirectOutcome::Kind::Code) co_return std::unexpected(from_wait(redirect));

  std::string base = context.endpoints.openrouter_api_base;
  while (base.ends_with('/')) base.pop_back();
  net::Request request;
  request.method = "POST";
  request.url = base + "/auth/keys";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = exchange_body(redirect.code, pkce.verifier);
  wipe_string(redirect.code);
  auto send = context.client.send(std::move(request));
  auto reply = co_await std::move(send);
  if (!reply) co_return std::unexpected(OpenRouterSignInError::with_text(Kind::Unreachable, reply.error().message()));
  const int status = reply->status();
  auto read = net::http_body::read_capped(std::move(*reply), kReplyCap);
  auto body = co_await std::move(read);
  if (!body) co_return std::unexpected(OpenRouterSignInError::with_text(Kind::Unreachable, body.error().message()));
  if (status >= 200 && status <= 299) co_return key_from_success(std::move(*body));
  co_return std::unexpected(rejection_from(*body, static_cast<std::uint16_t>(status)));
}

asio::awaitable<Result> poll_sign_in_or_cancel(asio::awaitable<Result> sign_in, async::CancellationToken token) {
  std::optional<std::expected<Result, async::AsyncError>> signed_in;
  std::optional<std::expected<void, async::AsyncError>> fired;
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(async::store_result(as_wait(std::move(sign_in)), &signed_in));
  ops.push_back(async::store_result(token.cancelled(), &fired));
  auto race = async::first_of(std::move(ops));
  const std::size_t first = co_await std::move(race);
  const bool have = signed_in && signed_in->has_value();
  // A key that came in the cancel's own turn is still delivered; a failure then is the cancel's doing.
  if (have && (first == 0 || (*signed_in)->has_value())) co_return std::move(**signed_in);
  co_return std::unexpected(OpenRouterSignInError::of(Kind::Cancelled));
}

std::string error_message(const OpenRouterSignInError& error) {
  std::string text;
  bool retry = false;
  switch (error.kind) {
    case Kind::LocalPort:
      text = "Could not open a local port to receive OpenRouter's redirect (" + error.text + ").";
      break;
    case Kind::Declined:
      text = "You declined the OpenRouter authorization.";
      break;
    case Kind::Cancelled:
      text = "The OpenRouter sign-in was cancelled.";
      break;
    case Kind::TimedOut:
      text = "The browser sign-in wasn't completed within 5 minutes.";
      retry = true;
      break;
    case Kind::Unreachable:
      text = "Could not reach OpenRouter to finish the sign-in (" + error.text + ").";
      break;
    case Kind::Rejected:
      retry = error.status == 400 || error.status == 401 || error.status == 403;
      text = retry ? std::string("OpenRouter rejected the sign-in.")
                   : "OpenRouter answered the sign-in with HTTP " + std::to_string(error.status) + ".";
      break;
    case Kind::NoKey:
      text = "OpenRouter's reply carried no key.";
      break;
  }
  text += " Nothing was saved.";
  if (retry) text += " Select Connect OpenRouter to try again.";
  return text;
}

}  // namespace openrouter_oauth
}  // namespace corvane::settings
