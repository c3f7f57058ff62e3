// The plan connection's device-code start and disconnect commands.
#include <asio/this_coro.hpp>

#include <utility>

#include "base/log/log.h"
#include "settings/keyring.h"
#include "settings/plans/device_sign_in.h"
#include "settings/plans/plan_catalog.h"
#include "settings/plans/plan_commands.h"
#include "settings/plans/sign_in_task.h"

namespace corvane::settings::plan_commands {

namespace {

constexpr std::string_view kLog = "corvane_app::plan";

}  // namespace

asio::awaitable<std::expected<DeviceCodePrompt, SettingsIpcError>> connect_device_start(PlanRegistry registry,
                                                                                        PlanProviderKind provider) {
  const std::shared_ptr<PlanEngine> engine = registry.lookup(plan_of(provider));
  auto begun = engine->begin_sign_in();
  if (!begun) co_return std::unexpected(SettingsIpcError::from_plan_error(begun.error(), provider));
  auto [cancel, attempt] = std::move(*begun);

  auto starting = plan::request_device_start(engine);
  auto start = co_await std::move(starting);
  std::expected<DeviceCodePrompt, PlanAuthError> prompt = std::unexpected(PlanAuthError{});
  if (start) prompt = plan::device_record(*start);
  if (!start || !prompt) {
    engine->finish_sign_in(attempt);
    const PlanAuthError& error = start ? prompt.error() : start.error();
    co_return std::unexpected(SettingsIpcError::from_plan_error(error, provider));
  }
  // A cancel that came while the start request ran has taken the attempt: nothing is shown for it.
  if (!engine->show_device_code_for(attempt, *prompt)) {
    co_return std::unexpected(
        SettingsIpcError::from_plan_error(PlanAuthError::of(PlanAuthError::Kind::Cancelled), provider));
  }
  const auto ex = co_await asio::this_coro::executor;
  plan::device_task(ex, engine, std::move(*start), cancel, attempt);
  co_return std::move(*prompt);
}

asio::awaitable<std::expected<void, SettingsIpcError>> disconnect(PlanRegistry registry, PlanProviderKind provider) {
  const std::shared_ptr<PlanEngine> engine = registry.lookup(plan_of(provider));
  engine->stop_sign_in();
  auto forgetting = engine->forget_tokens();
  std::shared_ptr<const PlanTokens> tokens = co_await std::move(forgetting);
  engine->clear_credit_mark();
  plan_catalog::invalidate(engine->provider().key);
  if (tokens) {
    auto revoking = plan::revoke_refresh_token(engine, tokens->refresh_token.clone());
    co_await std::move(revoking);
    tokens.reset();
  }

  const auto deleted = engine->forget_stored_tokens();
  if (deleted) {
    engine->replace_status(PlanStatus{});
    co_return std::expected<void, SettingsIpcError>{};
  }
  // The store's refusal of the delete already names what was deleted; a failure to reach the store at
  // all does not, so it gets the same prefix.
  const std::string what = "delete " + std::string(engine->provider().display_name) + " plan tokens: ";
  const KeyringError& refusal = deleted.error();
  const bool named = refusal.kind == KeyringError::Kind::Unavailable && refusal.detail.starts_with(what);
  const PlanAuthError error =
      PlanAuthError::with_text(PlanAuthError::Kind::KeychainUnavailable, named ? refusal.detail : what + refusal.message());
  log::warn(kLog, "could not delete the stored plan credentials; they outlive this disconnect",
            {{"provider", engine->provider().id}, {"error", error.message()}});
  PlanStatus status;
  status.state = PlanState::KeychainUnavailable;
  status.detail = error.message();
  engine->replace_status(std::move(status));
  co_return std::unexpected(SettingsIpcError::from_plan_error(error, provider));
}

}  // namespace corvane::settings::plan_commands
