// The start requests of the device-code sign-ins and the records made of their replies.
#include <charconv>
#include <chrono>
#include <limits>
#include <utility>

#include "base/utf8.h"
#include "base/clock.h"
#include "base/json/writer.h"
#include "base/time_fmt.h"
#include "net/form_encoding.h"
#include "net/pkce.h"
#include "settings/plans/device_sign_in.h"
#include "settings/plans/endpoints.h"
#include "settings/plans/minimax_tokens.h"
#include "settings/plans/openai_oauth.h"
#include "settings/plans/plan_catalog.h"
#include "settings/plans/plan_engine.h"
#include "settings/plans/plan_headers.h"
#include "settings/plans/plan_token_forms.h"
#include "settings/plans/rfc8628.h"
#include "settings/plans/sign_in_replies.h"

namespace corvane::settings {

namespace {

constexpr std::int64_t kDefaultLifetime = 900;

using Started = std::expected<DeviceStart, PlanAuthError>;

std::int64_t unix_seconds(const Clock& clock) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.now_system().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::int64_t plus(std::int64_t now, std::int64_t secs) {
  std::int64_t out = 0;
  return __builtin_add_overflow(now, secs, &out) ? std::numeric_limits<std::int64_t>::max() : out;
}

// A verification address that is blank counts as none.
std::optional<std::string> non_blank(std::optional<std::string> text) {
  if (!text || utf8::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

net::Request post(std::string url, net::Headers headers, std::string content_type, std::string body) {
  net::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.headers.push_back({"Content-Type", std::move(content_type)});
  request.body = std::move(body);
  return request;
}

asio::awaitable<Started> chatgpt_start(std::shared_ptr<const PlanEngine> engine) {
  const PlanProvider& p = engine->provider();
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("client_id");
  w.string(p.client_id);
  w.end_object();
  auto send = engine->sign_in_send();
  auto sending = send(post(p.auth_base() + p.device_start_path, {}, "application/json", std::move(body)), true);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (!reply->success()) {
    co_return std::unexpected(openai_oauth::status_error(plan_http::parse_error_body(reply->body),
                                                         static_cast<std::uint16_t>(reply->status), p.refresh_dead_codes));
  }
  auto read = openai::read_user_code(reply->body);
  if (!read) co_return std::unexpected(std::move(read).error());
  const std::int64_t now = unix_seconds(*engine->clock());
  ChatGptDeviceStart start;
  start.device_auth_id = std::move(read->device_auth_id);
  start.user_code = std::move(read->user_code);
  start.verification_url = p.auth_base() + "/codex/device";
  start.interval_secs = plan::device_numbers::chatgpt_interval(read->interval);
  start.expires_at = plan::device_numbers::chatgpt_expiry(read->expires_at, now);
  co_return DeviceStart(std::move(start));
}

asio::awaitable<Started> rfc8628_start(std::shared_ptr<const PlanEngine> engine) {
  auto config = plan::device_flow_config(*engine);
  if (!config) co_return std::unexpected(std::move(config).error());
  net::Headers headers = config->extra_headers;
  headers.push_back({"User-Agent", std::string(plan_catalog::kUserAgent)});
  std::vector<net::FormPair> form = {{"client_id", config->client_id}};
  if (config->scopes) form.emplace_back("scope", *config->scopes);
  auto send = engine->sign_in_send();
  auto sending = send(
      post(plan_http::device_url(*config), std::move(headers), "application/x-www-form-urlencoded", net::form_urlencoded(form)),
      true);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (!reply->success()) {
    co_return std::unexpected(
        rfc8628::status_error(rfc8628::parse_rfc_error(reply->body), static_cast<std::uint16_t>(reply->status), {}));
  }
  auto read = rfc8628::read_device_auth(reply->body);
  wipe_string(reply->body);
  if (!read) co_return std::unexpected(std::move(read).error());
  const std::int64_t now = unix_seconds(*engine->clock());
  Rfc8628DeviceStart start;
  start.config = std::move(*config);
  start.device_code = SecretString::adopt(std::move(read->device_code));
  start.user_code = std::move(read->user_code);
  start.verification_uri = non_blank(std::move(read->verification_uri));
  start.verification_uri_complete = non_blank(std::move(read->verification_uri_complete));
  const auto lifetime = plan_tokens::positive_seconds(read->expires_in ? &*read->expires_in : nullptr);
  start.expires_at = plus(now, lifetime ? *lifetime : kDefaultLifetime);
  const auto interval = plan_tokens::positive_seconds(read->interval ? &*read->interval : nullptr);
  start.interval_secs = interval ? std::max<std::uint64_t>(static_cast<std::uint64_t>(*interval), 1) : 5;
  co_return DeviceStart(std::move(start));
}

asio::awaitable<Started> minimax_start(std::shared_ptr<const PlanEngine> engine) {
  const PlanProvider& p = engine->provider();
  net::PkcePair pkce = net::pkce::new_pair();
  const std::string state = net::oauth::random_state();
  const std::string scope(p.scopes.value_or(""));
  const net::FormPair form[] = {{"client_id", p.client_id},
                                {"scope", scope},
                                {"code_challenge", pkce.challenge},
                                {"code_challenge_method", "S256"},
                                {"state", state}};
  auto send = engine->sign_in_send();
  auto sending = send(post(p.auth_base() + p.device_start_path, {{"User-Agent", std::string(plan_catalog::kUserAgent)}},
                           "application/x-www-form-urlencoded", net::form_urlencoded(form)),
                      true);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (!reply->success()) {
    co_return std::unexpected(
        rfc8628::status_error(rfc8628::parse_rfc_error(reply->body), static_cast<std::uint16_t>(reply->status), {}));
  }
  auto read = minimax::read_device_auth(reply->body);
  if (!read) co_return std::unexpected(std::move(read).error());
  const std::optional<std::string_view> echoed =
      read->state ? std::optional<std::string_view>(*read->state) : std::nullopt;
  if (net::oauth_callback::state_mismatch(std::string_view(state), echoed)) {
    co_return std::unexpected(PlanAuthError::of(PlanAuthError::Kind::VerificationFailed));
  }
  const std::int64_t now = unix_seconds(*engine->clock());
  MiniMaxDeviceStart start;
  const auto lifetime = minimax::lenient_i64(read->expired_in ? &*read->expired_in : nullptr);
  if (!lifetime) {
    start.expires_at = plus(now, kDefaultLifetime);
  } else if (*lifetime <= 0) {
    co_return std::unexpected(PlanAuthError::of(PlanAuthError::Kind::BadResponse));
  } else {
    start.expires_at = *minimax::expiry(*lifetime, now);
  }
  const auto interval = minimax::lenient_i64(read->interval ? &*read->interval : nullptr);
  start.interval_millis = interval && *interval > 0 ? std::max<std::uint64_t>(static_cast<std::uint64_t>(*interval), 2000) : 5000;
  start.user_code = std::move(read->user_code);
  start.verification_uri = non_blank(std::move(read->verification_uri));
  start.verification_uri_complete = non_blank(std::move(read->verification_uri_complete));
  start.code_verifier = SecretString::adopt(std::move(pkce.verifier));
  co_return DeviceStart(std::move(start));
}

}  // namespace

namespace plan {

std::expected<plan_http::DeviceFlowConfig, PlanAuthError> device_flow_config(const PlanEngine& engine) {
  const PlanProvider& p = engine.provider();
  if (p.flow.kind != SignInFlow::Kind::DeviceCode) {
    return std::unexpected(PlanAuthError::with_text(PlanAuthError::Kind::NotCompleted,
                                                    std::string(p.display_name) + " does not use the RFC device flow"));
  }
  plan_http::DeviceFlowConfig c;
  c.sign_in_base = p.auth_base();
  c.device_authorization_path = p.flow.device_path;
  c.token_path = p.flow.token_path;
  c.code_exchange_path = p.code_exchange_path;
  c.client_id = p.client_id;
  if (p.scopes) c.scopes = std::string(*p.scopes);
  c.refresh_dead_codes = p.refresh_dead_codes;
  if (p.key == PlanProviderId::Kimi && engine.kimi_device_id()) c.extra_headers = kimi_device_headers(*engine.kimi_device_id());
  return c;
}

std::expected<DeviceCodePrompt, PlanAuthError> device_record(const DeviceStart& start) {
  if (const auto* chatgpt = std::get_if<ChatGptDeviceStart>(&start)) {
    return DeviceCodePrompt{chatgpt->user_code, chatgpt->verification_url, std::nullopt, chatgpt->expires_at};
  }
  if (const auto* rfc = std::get_if<Rfc8628DeviceStart>(&start)) {
    return DeviceCodePrompt::from_reply(rfc->user_code, rfc->verification_uri, rfc->verification_uri_complete,
                                        rfc->expires_at);
  }
  const auto& minimax = std::get<MiniMaxDeviceStart>(start);
  return DeviceCodePrompt::from_reply(minimax.user_code, minimax.verification_uri, minimax.verification_uri_complete,
                                      minimax.expires_at);
}

namespace device_numbers {

std::uint64_t chatgpt_interval(const std::optional<std::string>& text) {
  if (!text) return 1;
  std::string_view digits = utf8::trim_white_space(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 1;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars takes no sign of its own, so a "-" or a second "+" fails here too.
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0) return 1;
  return value;
}

std::int64_t chatgpt_expiry(const std::optional<std::string>& text, std::int64_t now_secs) {
  if (text) {
    if (auto at = time_fmt::parse_rfc3339(*text)) return at->secs;
  }
  return plus(now_secs, kDefaultLifetime);
}

}  // namespace device_numbers

asio::awaitable<std::expected<DeviceStart, PlanAuthError>> request_device_start(std::shared_ptr<const PlanEngine> engine) {
  auto configured = plan_sign_in::require_configured(engine->provider());
  if (!configured) co_return std::unexpected(std::move(configured).error());
  switch (engine->provider().flow.kind) {
    case SignInFlow::Kind::Browser: {
      auto starting = chatgpt_start(std::move(engine));
      co_return co_await std::move(starting);
    }
    case SignInFlow::Kind::MiniMax: {
      auto starting = minimax_start(std::move(engine));
      co_return co_await std::move(starting);
    }
    case SignInFlow::Kind::DeviceCode:
      break;
  }
  auto starting = rfc8628_start(std::move(engine));
  co_return co_await std::move(starting);
}

}  // namespace plan
}  // namespace corvane::settings
