#include "settings/plans/sign_in_task.h"

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/select.h"
#include "base/async/sleep.h"
#include "base/json/codec.h"
#include "base/log/log.h"
#include "settings/plans/endpoints.h"
#include "settings/plans/openai_oauth.h"
#include "settings/plans/plan_catalog.h"
#include "settings/plans/plan_usage_read.h"

namespace corvane::settings::plan {

namespace {

constexpr std::string_view kLog = "corvane_app::plan";
constexpr std::chrono::seconds kRevokeLimit{10};

using Revoked = std::expected<void, PlanAuthError>;

asio::awaitable<void> store_flow(asio::awaitable<SignInResult> flow, std::optional<SignInResult>* out) {
  out->emplace(co_await std::move(flow));
}

// Built in place: converting an expected<void, E> straight into the outer expected would read it as
// that expected's own value-or-error.
// A request cut short by the time limit fails as a transport error of its own; it is reported as the
// cut (cancelled), so the limit reads as a time-out rather than a failed revocation.
asio::awaitable<std::expected<Revoked, async::AsyncError>> as_wait(asio::awaitable<Revoked> op) {
  Revoked revoked = co_await std::move(op);
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(async::AsyncError{async::AsyncError::Kind::cancelled});
  }
  co_return std::expected<Revoked, async::AsyncError>(std::in_place, std::move(revoked));
}

// base_resp.status_code when it is a whole number in the signed 64-bit range; none otherwise.
std::optional<std::int64_t> status_code(const nlohmann::json& code) {
  if (code.is_number_unsigned()) {
    const auto u = code.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (code.is_number_integer()) return code.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> sign_in_task(std::shared_ptr<PlanEngine> engine, asio::awaitable<SignInResult> flow,
                                   async::CancellationToken cancel, std::uint64_t attempt) {
  std::optional<SignInResult> signed_in;
  std::optional<std::expected<void, async::AsyncError>> fired;
  {
    std::vector<asio::awaitable<void>> ops;
    ops.push_back(store_flow(std::move(flow), &signed_in));
    ops.push_back(async::store_result(cancel.cancelled(), &fired));
    auto race = async::first_of(std::move(ops));
    co_await std::move(race);
  }
  SignInResult result = std::unexpected(PlanAuthError::of(PlanAuthError::Kind::Cancelled));
  // Tokens are taken even when the cancel fired in the same turn: completing them as a stale attempt
  // gives them back instead of leaving a live refresh token at the provider.
  if (signed_in && (signed_in->has_value() || !(fired && fired->has_value()))) result = std::move(*signed_in);
  auto finishing = finish_sign_in(std::move(engine), attempt, std::move(result));
  co_await std::move(finishing);
}

asio::awaitable<void> finish_sign_in(std::shared_ptr<PlanEngine> engine, std::uint64_t attempt, SignInResult result) {
  const std::string_view provider = engine->provider().id;
  if (!engine->finish_sign_in(attempt)) {
    if (result) {
      auto revoking = revoke_refresh_token(engine, std::move(result->refresh_token));
      co_await std::move(revoking);
    }
    co_return;
  }
  if (!result) {
    const PlanAuthError& error = result.error();
    log::warn(kLog, "plan sign-in did not complete", {{"provider", provider}, {"error", error.message()}});
    std::optional<std::string> detail;
    if (error.kind != PlanAuthError::Kind::Cancelled) detail = error.message();
    engine->set_state(PlanState::Disconnected, std::move(detail));
    co_return;
  }
  if (engine->provider().key == PlanProviderId::MiniMax) {
    auto verifying = verify_coding_plan(engine, result->access_token.clone());
    auto verified = co_await std::move(verifying);
    if (!verified && verified.error().is_transient()) {
      log::warn(kLog, "could not verify the coding plan at connect; the sign-in stands",
                {{"provider", provider}, {"error", verified.error().message()}});
    } else if (!verified) {
      log::warn(kLog, "the plan refused the newly signed-in account",
                {{"provider", provider}, {"error", verified.error().message()}});
      auto revoking = revoke_refresh_token(engine, std::move(result->refresh_token));
      co_await std::move(revoking);
      engine->set_state(PlanState::Disconnected, verified.error().message());
      co_return;
    }
  }
  std::optional<std::string> label = result->label;
  auto adopting = engine->adopt_tokens(std::move(*result));
  co_await std::move(adopting);
  plan_catalog::invalidate(engine->provider().key);
  engine->commit_tokens(std::move(label));
  auto reading = read_usage(engine);
  co_await std::move(reading);
}

asio::awaitable<std::expected<void, PlanAuthError>> verify_coding_plan(std::shared_ptr<const PlanEngine> engine,
                                                                      SecretString access_token) {
  net::Request request;
  request.url = engine->endpoints().minimax_api_origin + "/v1/token_plan/remains";
  request.headers.push_back({"User-Agent", std::string(plan_catalog::kUserAgent)});
  {
    SecretString bearer = http_auth::bearer_header(access_token.expose());
    request.headers.push_back({"Authorization", std::string(bearer.expose())});
  }
  access_token.wipe();
  auto send = engine->sign_in_send();
  auto sending = send(std::move(request), true);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (!reply->success()) co_return std::unexpected(plan_http::status_error(static_cast<std::uint16_t>(reply->status), reply->body));

  // A body that does not read counts as null: the check only refuses on a clear "no".
  auto parsed = json::decode_text(reply->body, [](json::Reader& r) { return json::de::json_value(r); });
  if (!parsed || !parsed->is_object()) co_return std::expected<void, PlanAuthError>{};
  const auto base = parsed->find("base_resp");
  if (base == parsed->end() || !base->is_object()) co_return std::expected<void, PlanAuthError>{};
  const auto code = base->find("status_code");
  if (code == base->end()) co_return std::expected<void, PlanAuthError>{};
  const auto number = status_code(*code);
  if (!number || *number == 0) co_return std::expected<void, PlanAuthError>{};
  const auto msg = base->find("status_msg");
  const std::string reason =
      msg != base->end() && msg->is_string() ? msg->get<std::string>() : std::string("the coding plan refused the account");
  co_return std::unexpected(PlanAuthError::rejected("MiniMax refused the coding plan for this account: " + reason,
                                                    std::to_string(*number), 200));
}

asio::awaitable<void> revoke_refresh_token(std::shared_ptr<const PlanEngine> engine, SecretString refresh_token) {
  if (engine->provider().flow.kind != SignInFlow::Kind::Browser) co_return;
  const std::string_view provider = engine->provider().id;
  if (auto client = sign_in_client::client(); !client) {
    log::warn(kLog, "no client to revoke the plan refresh token with; forgetting it locally anyway",
              {{"provider", provider}, {"error", client.error().message()}});
    co_return;
  }
  auto revoking = openai_oauth::revoke_refresh_token(engine->sign_in_send(), engine->provider(), std::move(refresh_token));
  auto limited = async::with_timeout<Revoked>(engine->clock(), kRevokeLimit, as_wait(std::move(revoking)));
  auto outcome = co_await std::move(limited);
  if (!outcome) {
    if (outcome.error().kind == async::AsyncError::Kind::timed_out) {
      log::warn(kLog, "revoking the plan refresh token timed out; forgetting it locally anyway", {{"provider", provider}});
    }
    co_return;
  }
  if (!*outcome) {
    log::warn(kLog, "revoking the plan refresh token failed; forgetting it locally anyway",
              {{"provider", provider}, {"error", outcome->error().message()}});
  }
}

void attach_browser_flow_task(PlanEngine& engine, std::uint64_t attempt, async::CancellationToken task) {
  engine.attach_sign_in_task(attempt, std::move(task));
}

void device_task(const asio::any_io_executor& ex, std::shared_ptr<PlanEngine> engine, DeviceStart start,
                 async::CancellationToken cancel, std::uint64_t attempt) {
  // The task's own stop: fired by the attempt's cancel and by the engine when the attach finds the
  // attempt gone.
  const async::CancellationToken stop = cancel.child();
  async::spawn(ex, "plan_device_sign_in",
               [engine, start = std::move(start), stop, attempt]() mutable -> asio::awaitable<void> {
                 auto flow = poll_device_sign_in(engine, std::move(start));
                 auto task = sign_in_task(engine, std::move(flow), stop, attempt);
                 co_await std::move(task);
               });
  attach_browser_flow_task(*engine, attempt, stop);
}

}  // namespace corvane::settings::plan
