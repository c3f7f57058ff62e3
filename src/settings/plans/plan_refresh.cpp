#include "settings/plans/plan_refresh.h"

#include <limits>

#include "base/clock.h"
#include "base/json/writer.h"
#include "net/form_encoding.h"
#include "net/http_body.h"
#include "settings/plans/claims.h"
#include "settings/plans/minimax_tokens.h"
#include "settings/plans/openai_oauth.h"
#include "settings/plans/plan_catalog.h"
#include "settings/plans/plan_headers.h"
#include "settings/plans/plan_http.h"
#include "settings/plans/rfc8628.h"
#include "settings/plans/sign_in_client.h"
#include "settings/plans/sign_in_replies.h"

namespace corvane::settings {

using Access = std::expected<PlanCallAuth, PlanAuthError>;
using Refreshed = std::expected<PlanTokens, PlanAuthError>;

// The engine's refresh fields, reached from here only.
struct PlanRefresh {
  static asio::awaitable<Access> run(std::shared_ptr<PlanEngine> engine, bool force);
};

namespace {

constexpr std::size_t kReplyCap = 65536;

std::int64_t now_secs(const Clock& clock) { return clock.now_millis() / 1000; }
std::int64_t plus_margin(std::int64_t now) {
  return now > std::numeric_limits<std::int64_t>::max() - plan::kRefreshMargin ? std::numeric_limits<std::int64_t>::max()
                                                                               : now + plan::kRefreshMargin;
}

PlanAuthError network(const net::HttpError& e) { return PlanAuthError::with_text(PlanAuthError::Kind::Network, e.message()); }

struct Reply {
  int status = 0;
  std::string body;
};

asio::awaitable<std::expected<Reply, PlanAuthError>> post(std::string url, net::Headers headers, std::string body) {
  auto client = sign_in_client::client();
  if (!client) co_return std::unexpected(client.error());
  net::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  auto send = client->send(std::move(request));
  auto reply = co_await std::move(send);
  if (!reply) co_return std::unexpected(network(reply.error()));
  const int status = reply->status();
  auto read = net::http_body::read_capped(std::move(*reply), kReplyCap);
  auto text = co_await std::move(read);
  if (!text) co_return std::unexpected(network(text.error()));
  co_return Reply{status, std::move(*text)};
}

bool success(int status) { return status >= 200 && status <= 299; }

asio::awaitable<Refreshed> chatgpt_refresh(const PlanProvider& provider, std::shared_ptr<const PlanTokens> current,
                                           std::shared_ptr<Clock> clock) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("client_id");
  w.string(provider.client_id);
  w.comma();
  w.key("grant_type");
  w.string("refresh_token");
  w.comma();
  w.key("refresh_token");
  w.string(current->refresh_token.expose());
  w.end_object();
  auto sent = post(provider.auth_base() + "/oauth/token", {{"Content-Type", "application/json"}}, std::move(body));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(reply.error());
  if (!success(reply->status)) {
    co_return std::unexpected(openai_oauth::status_error(plan_http::parse_error_body(reply->body),
                                                         static_cast<std::uint16_t>(reply->status),
                                                         provider.refresh_dead_codes));
  }
  auto grant = openai::read_token_grant(reply->body);
  wipe_string(reply->body);
  if (!grant || !grant->access_token) co_return std::unexpected(PlanAuthError::of(PlanAuthError::Kind::BadResponse));
  PlanTokens next;
  auto exp = claims::decode_jwt_payload(*grant->access_token);
  if (!exp) co_return std::unexpected(exp.error());
  next.expires_at = *exp;
  if (grant->id_token) {
    auto account = claims::read_id_token_claims(*grant->id_token);
    if (!account) co_return std::unexpected(account.error());
    next.account_id = account->chatgpt_account_id;
    next.label = account->email;
  } else {
    next.account_id = current->account_id;
    next.label = current->label;
  }
  next.resource_url = current->resource_url;
  next.access_token = SecretString::adopt(std::move(*grant->access_token));
  next.refresh_token = grant->refresh_token ? SecretString::adopt(std::move(*grant->refresh_token))
                                            : current->refresh_token.clone();
  (void)clock;
  co_return next;
}

asio::awaitable<Refreshed> device_code_refresh(const PlanProvider& provider, std::optional<std::string> device_id,
                                               std::shared_ptr<const PlanTokens> current, std::shared_ptr<Clock> clock) {
  net::Headers headers;
  if (provider.key == PlanProviderId::Kimi && device_id) headers = plan::kimi_device_headers(*device_id);
  headers.push_back({"User-Agent", std::string(plan_catalog::kUserAgent)});
  headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  const net::FormPair form[] = {
      {"grant_type", "refresh_token"}, {"refresh_token", current->refresh_token.expose()}, {"client_id", provider.client_id}};
  plan_http::DeviceFlowConfig config;
  config.sign_in_base = provider.auth_base();
  config.token_path = provider.flow.token_path;
  auto sent = post(plan_http::endpoint_url(config), std::move(headers), net::form_urlencoded(form));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(reply.error());
  if (!success(reply->status)) {
    co_return std::unexpected(rfc8628::status_error(rfc8628::parse_rfc_error(reply->body),
                                                    static_cast<std::uint16_t>(reply->status), provider.refresh_dead_codes));
  }
  auto next = plan_tokens::from_token_response(reply->body, current.get(), *clock);
  wipe_string(reply->body);
  co_return next;
}

asio::awaitable<Refreshed> minimax_refresh(const PlanProvider& provider, std::shared_ptr<const PlanTokens> current,
                                           std::shared_ptr<Clock> clock) {
  const net::FormPair form[] = {
      {"grant_type", "refresh_token"}, {"client_id", provider.client_id}, {"refresh_token", current->refresh_token.expose()}};
  net::Headers headers = {{"User-Agent", std::string(plan_catalog::kUserAgent)},
                          {"Content-Type", "application/x-www-form-urlencoded"}};
  auto sent = post(provider.auth_base() + "/oauth2/token", std::move(headers), net::form_urlencoded(form));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(reply.error());
  if (!success(reply->status)) {
    co_return std::unexpected(
        rfc8628::status_error(rfc8628::parse_rfc_error(reply->body), static_cast<std::uint16_t>(reply->status), {}));
  }
  auto payload = minimax::read_token_payload(reply->body);
  wipe_string(reply->body);
  co_return minimax::tokens_from_reply(std::move(payload), current.get(), *clock);
}

}  // namespace

asio::awaitable<Access> PlanRefresh::run(std::shared_ptr<PlanEngine> engine, bool force) {
  const Clock& clock = *engine->options_.clock;
  // Fresh, or due while someone else refreshes: the current token, without waiting.
  if (auto live = engine->live_tokens(); live && !force) {
    const std::int64_t now = now_secs(clock);
    if (plus_margin(now) < live->expires_at) co_return engine->access_from(*live);
    if (now < live->expires_at) {
      if (!engine->refresh_lock_.try_lock()) co_return engine->access_from(*live);
    }
  }

  const std::uint64_t seen = engine->generation_.load();
  auto locking = engine->refresh_lock_.lock();
  auto guard = co_await std::move(locking);
  if (!guard) co_return std::unexpected(PlanAuthError::of(PlanAuthError::Kind::Cancelled));
  const std::shared_ptr<const PlanTokens> held = engine->held_tokens_;
  if (!held) co_return std::unexpected(PlanAuthError::of(PlanAuthError::Kind::Expired));

  const std::int64_t now = now_secs(clock);
  if (engine->generation_.load() != seen) {
    // Another caller's attempt finished while this one waited: take its outcome.
    if (now < held->expires_at) co_return engine->access_from(*held);
    std::optional<RefreshFailure> failure;
    {
      std::lock_guard lk(engine->failure_mu_);
      failure = engine->last_failure_;
    }
    if (failure) co_return std::unexpected(PlanAuthError::refresh_failed(failure->text, failure->transient));
    co_return std::unexpected(PlanAuthError::of(PlanAuthError::Kind::Expired));
  }
  if (!force && plus_margin(now) < held->expires_at) co_return engine->access_from(*held);

  engine->refreshing_.store(true);
  const RefreshRequest request =
      engine->options_.refresh_request ? engine->options_.refresh_request : RefreshRequest(&plan::provider_refresh_request);
  auto sending = request(engine, held);
  Refreshed next = co_await std::move(sending);

  if (next) {
    auto fresh = std::make_shared<const PlanTokens>(std::move(*next));
    Access result = engine->access_from(*fresh);
    engine->replace_live_tokens(fresh);
    engine->held_tokens_ = fresh;
    {
      std::lock_guard lk(engine->failure_mu_);
      engine->last_failure_.reset();
    }
    engine->generation_.fetch_add(1);
    engine->refreshing_.store(false);
    guard->release();
    engine->commit_tokens(fresh->label);
    co_return result;
  }

  const PlanAuthError error = next.error();
  {
    std::lock_guard lk(engine->failure_mu_);
    engine->last_failure_ = RefreshFailure{error.message(), error.is_transient()};
  }
  engine->generation_.fetch_add(1);
  Access result = std::unexpected(error);
  if (!force && now < held->expires_at) {
    result = engine->access_from(*held);
    if (!result) result = std::unexpected(error);
  }
  engine->refreshing_.store(false);
  guard->release();
  engine->report_refresh_failure(error);
  co_return result;
}

namespace plan {

asio::awaitable<Access> refresh_plan_tokens(std::shared_ptr<PlanEngine> engine, bool force) {
  return PlanRefresh::run(std::move(engine), force);
}

asio::awaitable<Refreshed> provider_refresh_request(std::shared_ptr<const PlanEngine> engine,
                                                    std::shared_ptr<const PlanTokens> current) {
  const PlanProvider& provider = engine->provider();
  auto clock = engine->clock();
  switch (provider.flow.kind) {
    case SignInFlow::Kind::Browser:
      return chatgpt_refresh(provider, std::move(current), std::move(clock));
    case SignInFlow::Kind::DeviceCode:
      return device_code_refresh(provider, engine->kimi_device_id(), std::move(current), std::move(clock));
    case SignInFlow::Kind::MiniMax:
      break;
  }
  return minimax_refresh(provider, std::move(current), std::move(clock));
}

}  // namespace plan
}  // namespace corvane::settings

namespace corvane::settings {

asio::awaitable<std::expected<PlanCallAuth, PlanAuthError>> PlanEngine::access() {
  if (!live_tokens()) {
    co_return std::unexpected(PlanAuthError::with_text(
        PlanAuthError::Kind::NotCompleted, "no " + std::string(provider_.display_name) + " account is connected"));
  }
  auto op = plan::refresh_plan_tokens(shared_from_this(), false);
  co_return co_await std::move(op);
}

}  // namespace corvane::settings
