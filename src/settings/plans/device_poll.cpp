// The device-code poll of the three dialects: ChatGPT's device variant, RFC 8628 and MiniMax's.
#include <chrono>
#include <limits>
#include <utility>

#include "base/async/sleep.h"
#include "base/clock.h"
#include "base/json/writer.h"
#include "net/form_encoding.h"
#include "settings/plans/device_sign_in.h"
#include "settings/plans/minimax_tokens.h"
#include "settings/plans/openai_oauth.h"
#include "settings/plans/plan_catalog.h"
#include "settings/plans/plan_engine.h"
#include "settings/plans/rfc8628.h"
#include "settings/plans/sign_in_replies.h"

namespace corvane::settings::plan {

namespace {

using Result = std::expected<PlanTokens, PlanAuthError>;

constexpr std::chrono::seconds kPollLimit{1200};
constexpr std::uint64_t kSlowDownSecs = 5;
// Sleeps longer than this are cut to it: far past every expiry and the poll's own limit, yet far from
// overflowing the clock's arithmetic.
constexpr std::uint64_t kLongestSleepSecs = 10ull * 365 * 24 * 3600;

enum class Answer { Wait, SlowDown };

// The wait between requests: whole seconds and MiniMax's millisecond remainder.
struct Interval {
  std::uint64_t secs = 0;
  std::uint32_t millis = 0;

  void slow_down() {
    secs = secs > std::numeric_limits<std::uint64_t>::max() - kSlowDownSecs ? std::numeric_limits<std::uint64_t>::max()
                                                                              : secs + kSlowDownSecs;
  }
  std::chrono::nanoseconds duration() const {
    if (secs >= kLongestSleepSecs) return std::chrono::seconds(kLongestSleepSecs);
    return std::chrono::seconds(secs) + std::chrono::milliseconds(millis);
  }
};

// The two limits every request is checked against: the start's expiry on the wall clock and the
// poll's own 1,200 s on the steady clock.
class Limits {
 public:
  Limits(std::shared_ptr<Clock> clock, std::int64_t expires_at)
      : clock_(std::move(clock)), expires_at_(expires_at), deadline_(clock_->now_steady() + kPollLimit) {}

  bool passed() const {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_->now_system().time_since_epoch()).count();
    const std::int64_t now = secs < 0 ? 0 : static_cast<std::int64_t>(secs);
    return now >= expires_at_ || clock_->now_steady() >= deadline_;
  }

 private:
  std::shared_ptr<Clock> clock_;
  std::int64_t expires_at_;
  Clock::steady_time deadline_;
};

PlanAuthError timed_out() { return PlanAuthError::of(PlanAuthError::Kind::TimedOut); }
PlanAuthError cancelled() { return PlanAuthError::of(PlanAuthError::Kind::Cancelled); }
PlanAuthError refused(const std::optional<std::string>& description) {
  return PlanAuthError::with_text(PlanAuthError::Kind::NotCompleted, description.value_or("the sign-in was refused"));
}

// Sleeps the interval (grown first on a slow-down); false when the sleep was cancelled.
asio::awaitable<bool> pause(std::shared_ptr<Clock> clock, Interval* interval, Answer answer) {
  if (answer == Answer::SlowDown) interval->slow_down();
  auto sleeping = async::sleep_for(std::move(clock), interval->duration());
  auto slept = co_await std::move(sleeping);
  co_return slept.has_value();
}

net::Request form_post(std::string url, net::Headers headers, std::span<const net::FormPair> form) {
  net::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.headers.push_back({"User-Agent", std::string(plan_catalog::kUserAgent)});
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = net::form_urlencoded(form);
  return request;
}

constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

}  // namespace

asio::awaitable<Result> poll_chatgpt_device(std::shared_ptr<const PlanEngine> engine, ChatGptDeviceStart start) {
  const PlanProvider& p = engine->provider();
  const Limits limits(engine->clock(), start.expires_at);
  Interval interval{start.interval_secs, 0};
  auto send = engine->sign_in_send();
  for (;;) {
    if (limits.passed()) co_return std::unexpected(timed_out());
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("device_auth_id");
    w.string(start.device_auth_id);
    w.comma();
    w.key("user_code");
    w.string(start.user_code);
    w.end_object();
    net::Request request;
    request.method = "POST";
    request.url = p.auth_base() + p.device_poll_path;
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
    auto sending = send(std::move(request), true);
    auto reply = co_await std::move(sending);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    if (reply->success()) {
      auto approved = openai::read_device_token(reply->body);
      wipe_string(reply->body);
      if (!approved) co_return std::unexpected(std::move(approved).error());
      net::PkcePair pkce{std::move(approved->code_verifier), std::move(approved->code_challenge)};
      auto exchanging = openai_oauth::exchange_code(send, p, std::move(approved->authorization_code),
                                                    p.auth_base() + "/deviceauth/callback", std::move(pkce));
      co_return co_await std::move(exchanging);
    }
    const PlanErrorBody error = plan_http::parse_error_body(reply->body);
    if (error.code != "deviceauth_authorization_pending") {
      co_return std::unexpected(
          openai_oauth::status_error(error, static_cast<std::uint16_t>(reply->status), p.refresh_dead_codes));
    }
    auto pausing = pause(engine->clock(), &interval, Answer::Wait);
    if (!co_await std::move(pausing)) co_return std::unexpected(cancelled());
  }
}

asio::awaitable<Result> poll_rfc8628_device(std::shared_ptr<const PlanEngine> engine, Rfc8628DeviceStart start) {
  const Limits limits(engine->clock(), start.expires_at);
  Interval interval{start.interval_secs, 0};
  auto send = engine->sign_in_send();
  for (;;) {
    if (limits.passed()) co_return std::unexpected(timed_out());
    const net::FormPair form[] = {
        {"grant_type", kDeviceGrant}, {"client_id", start.config.client_id}, {"device_code", start.device_code.expose()}};
    auto sending = send(form_post(plan_http::endpoint_url(start.config), start.config.extra_headers, form), true);
    auto reply = co_await std::move(sending);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    if (reply->success()) {
      auto tokens = plan_tokens::from_token_response(reply->body, nullptr, *engine->clock());
      wipe_string(reply->body);
      co_return tokens;
    }
    const RfcError error = rfc8628::parse_rfc_error(reply->body);
    Answer answer = Answer::Wait;
    if (error.error == "authorization_pending") {
      answer = Answer::Wait;
    } else if (error.error == "slow_down") {
      answer = Answer::SlowDown;
    } else if (error.error == "access_denied" || error.error == "authorization_denied") {
      co_return std::unexpected(refused(error.error_description));
    } else if (error.error == "expired_token") {
      co_return std::unexpected(timed_out());
    } else {
      co_return std::unexpected(rfc8628::status_error(error, static_cast<std::uint16_t>(reply->status), {}));
    }
    auto pausing = pause(engine->clock(), &interval, answer);
    if (!co_await std::move(pausing)) co_return std::unexpected(cancelled());
  }
}

asio::awaitable<Result> poll_minimax_device(std::shared_ptr<const PlanEngine> engine, MiniMaxDeviceStart start) {
  const PlanProvider& p = engine->provider();
  const Limits limits(engine->clock(), start.expires_at);
  Interval interval{start.interval_millis / 1000, static_cast<std::uint32_t>(start.interval_millis % 1000)};
  auto send = engine->sign_in_send();
  for (;;) {
    if (limits.passed()) co_return std::unexpected(timed_out());
    const net::FormPair form[] = {{"grant_type", kDeviceGrant},
                                  {"client_id", p.client_id},
                                  {"user_code", start.user_code},
                                  {"code_verifier", start.code_verifier.expose()}};
    auto sending = send(form_post(p.auth_base() + p.device_poll_path, {}, form), true);
    auto reply = co_await std::move(sending);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    minimax::TokenPayload payload = minimax::read_token_payload(reply->body);
    Answer answer = Answer::Wait;
    if (payload.status == "pending" || payload.error == "authorization_pending") {
      answer = Answer::Wait;
    } else if (payload.error == "slow_down") {
      answer = Answer::SlowDown;
    } else if (payload.error == "access_denied") {
      co_return std::unexpected(refused(payload.error_description));
    } else if (payload.error == "expired_token") {
      co_return std::unexpected(timed_out());
    } else if (reply->success()) {
      wipe_string(reply->body);
      co_return minimax::tokens_from_reply(std::move(payload), nullptr, *engine->clock());
    } else {
      co_return std::unexpected(
          rfc8628::status_error(rfc8628::parse_rfc_error(reply->body), static_cast<std::uint16_t>(reply->status), {}));
    }
    auto pausing = pause(engine->clock(), &interval, answer);
    if (!co_await std::move(pausing)) co_return std::unexpected(cancelled());
  }
}

asio::awaitable<Result> poll_device_sign_in(std::shared_ptr<const PlanEngine> engine, DeviceStart start) {
  if (auto* chatgpt = std::get_if<ChatGptDeviceStart>(&start)) {
    auto polling = poll_chatgpt_device(std::move(engine), std::move(*chatgpt));
    co_return co_await std::move(polling);
  }
  if (auto* rfc = std::get_if<Rfc8628DeviceStart>(&start)) {
    auto polling = poll_rfc8628_device(std::move(engine), std::move(*rfc));
    co_return co_await std::move(polling);
  }
  auto polling = poll_minimax_device(std::move(engine), std::move(std::get<MiniMaxDeviceStart>(start)));
  co_return co_await std::move(polling);
}

}  // namespace corvane::settings::plan
