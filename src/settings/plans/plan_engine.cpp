#include "settings/plans/plan_engine.h"

#include <algorithm>
#include <cstdlib>

#include "base/log/log.h"

namespace corvane::settings {

namespace {

constexpr std::string_view kLog = "corvane_app::plan";
constexpr std::chrono::seconds kUsagePollGap{30};

std::optional<UsageWindow> window_from(const std::optional<RateLimitObservation::Window>& observed) {
  if (!observed) return std::nullopt;
  UsageWindow w;
  w.used_percent = observed->used_percent;
  if (observed->window_minutes && *observed->window_minutes >= 0)
    w.window_minutes = static_cast<std::uint64_t>(*observed->window_minutes);
  w.resets_at = observed->resets_at;
  return w;
}

void copy_windows(const RateLimitObservation::Limit& limit, std::optional<UsageWindow>& primary,
                  std::optional<UsageWindow>& secondary) {
  if (limit.primary) primary = window_from(limit.primary);
  if (limit.secondary) secondary = window_from(limit.secondary);
}

}  // namespace

std::shared_ptr<PlanEngine> PlanEngine::load(PlanProviderId provider, std::optional<std::string> kimi_device_id,
                                             PlanEngineOptions options) {
  keyring::Keychain& keychain = options.keychain ? *options.keychain : keyring::Keychain::process();
  PlanStatus first;
  std::optional<PlanTokens> tokens;
  const PlanProvider& record = options.endpoints ? options.endpoints->provider(provider) : plan_provider(provider);
  auto stored = plan_tokens::load(record, keychain);
  if (!stored) {
    first.state = PlanState::KeychainUnavailable;
    first.detail = stored.error().message();
  } else if (*stored) {
    first.state = PlanState::Connected;
    first.label = (*stored)->label;
    PlanTokens t;
    t.account_id = (*stored)->account_id;
    t.label = (*stored)->label;
    t.resource_url = (*stored)->resource_url;
    t.refresh_token = SecretString((*stored)->refresh_token);
    t.expires_at = 0;
    tokens = std::move(t);
  }
  return std::make_shared<PlanEngine>(provider, std::move(kimi_device_id), std::move(first), std::move(tokens),
                                      std::move(options));
}

PlanEngine::PlanEngine(PlanProviderId provider, std::optional<std::string> kimi_device_id, PlanStatus first,
                       std::optional<PlanTokens> tokens, PlanEngineOptions options)
    : provider_(options.endpoints ? options.endpoints->provider(provider) : plan_provider(provider)),
      kimi_device_id_(std::move(kimi_device_id)),
      options_(std::move(options)),
      status_tx_(async::watch<PlanStatus>(PlanStatus{}).first) {
  if (tokens) live_ = std::make_shared<const PlanTokens>(std::move(*tokens));
  held_tokens_ = live_;
  first.usable = (first.state == PlanState::Connected || first.state == PlanState::KeychainUnavailable) && live_;
  first.browser_flow = provider_.browser_flow;
  status_ = first;
  status_tx_.send(std::move(first));
}

template <class F>
void PlanEngine::update_status(F&& change) {
  const bool held = live_tokens() != nullptr;
  if (refreshing_.load()) changes_under_lock_.fetch_add(1);
  std::unique_lock lk(status_mu_);
  PlanStatus next = status_;
  change(next);
  next.usable = (next.state == PlanState::Connected || next.state == PlanState::KeychainUnavailable) && held;
  next.browser_flow = provider_.browser_flow;
  if (next == status_) return;
  status_ = next;
  // The watch only posts wake-ups, so sending under the lock keeps changes in order without waking
  // anyone while it is held.
  status_tx_.send(std::move(next));
}

PlanStatus PlanEngine::status() const {
  std::shared_lock lk(status_mu_);
  return status_;
}

async::WatchReceiver<PlanStatus> PlanEngine::subscribe() const { return status_tx_.subscribe(); }

void PlanEngine::set_state(PlanState state, std::optional<std::string> detail) {
  update_status([&](PlanStatus& s) {
    s.state = state;
    s.detail = std::move(detail);
    s.device.reset();
  });
}

void PlanEngine::show_device_code(DeviceCodePrompt prompt) {
  update_status([&](PlanStatus& s) {
    s.state = PlanState::PendingDevice;
    s.device = std::move(prompt);
    s.detail.reset();
  });
}

void PlanEngine::set_usage(PlanUsage usage) {
  update_status([&](PlanStatus& s) { s.usage = std::move(usage); });
}

void PlanEngine::replace_status(PlanStatus status) {
  update_status([&](PlanStatus& s) { s = std::move(status); });
}

std::shared_ptr<const PlanTokens> PlanEngine::live_tokens() const {
  std::lock_guard lk(live_mu_);
  return live_;
}

void PlanEngine::replace_live_tokens(std::shared_ptr<const PlanTokens> tokens) {
  std::shared_ptr<const PlanTokens> old;
  {
    std::lock_guard lk(live_mu_);
    old = std::exchange(live_, std::move(tokens));
  }
}

keyring::Keychain& PlanEngine::keychain() const {
  return options_.keychain ? *options_.keychain : keyring::Keychain::process();
}

void PlanEngine::commit_tokens(std::optional<std::string> label) {
  const auto tokens = live_tokens();
  if (!tokens) return;
  const auto saved = plan_tokens::store(provider_, StoredPlanTokens::from_tokens(*tokens), keychain());
  if (saved) {
    update_status([&](PlanStatus& s) {
      s.state = PlanState::Connected;
      if (label) s.label = std::move(label);
      s.detail.reset();
      s.device.reset();
    });
    return;
  }
  const PlanAuthError error = PlanAuthError::from_keyring(saved.error());
  if (error.kind == PlanAuthError::Kind::CredentialsTooLarge) {
    log::error(kLog, "plan credentials do not fit this keychain — this is a defect",
               {{"provider", provider_.id}, {"len", error.length}, {"max", error.limit}});
  }
  update_status([&](PlanStatus& s) {
    s.state = PlanState::KeychainUnavailable;
    if (label) s.label = std::move(label);
    s.detail = error.message();
    s.device.reset();
  });
}

std::expected<std::pair<async::CancellationToken, std::uint64_t>, PlanAuthError> PlanEngine::begin_sign_in() {
  std::lock_guard lk(pending_mu_);
  if (pending_) {
    return std::unexpected(PlanAuthError::with_text(
        PlanAuthError::Kind::NotCompleted, "a " + std::string(provider_.display_name) + " sign-in is already in progress"));
  }
  PendingSignIn p;
  p.attempt = ++attempts_;
  pending_ = p;
  return std::pair{p.cancel, p.attempt};
}

bool PlanEngine::finish_sign_in(std::uint64_t attempt) {
  std::lock_guard lk(pending_mu_);
  if (!pending_ || pending_->attempt != attempt) return false;
  pending_.reset();
  return true;
}

bool PlanEngine::attach_sign_in_task(std::uint64_t attempt, async::CancellationToken task) {
  {
    std::lock_guard lk(pending_mu_);
    if (pending_ && pending_->attempt == attempt) {
      pending_->task = std::move(task);
      return true;
    }
  }
  task.cancel();
  return false;
}

bool PlanEngine::show_device_code_for(std::uint64_t attempt, DeviceCodePrompt prompt) {
  // The status lock is taken inside the pending lock here only; nothing takes them the other way round.
  std::lock_guard lk(pending_mu_);
  if (!pending_ || pending_->attempt != attempt) return false;
  show_device_code(std::move(prompt));
  return true;
}

namespace {
template <class Pending>
bool cancel_taken(std::optional<Pending> taken) {
  if (!taken) return false;
  taken->cancel.cancel();
  if (taken->task) taken->task->cancel();
  return true;
}
}  // namespace

void PlanEngine::stop_sign_in() {
  std::unique_lock lk(pending_mu_);
  auto taken = std::exchange(pending_, std::nullopt);
  lk.unlock();
  cancel_taken(std::move(taken));
}

void PlanEngine::cancel_sign_in() {
  std::unique_lock lk(pending_mu_);
  auto taken = std::exchange(pending_, std::nullopt);
  lk.unlock();
  if (cancel_taken(std::move(taken))) set_state(PlanState::Disconnected);
}

void PlanEngine::kick_usage_poll() {
  if (!live_tokens()) return;
  {
    std::lock_guard lk(poll_mu_);
    const auto now = options_.clock->now_steady();
    if (last_poll_ && now - *last_poll_ < kUsagePollGap) return;
    last_poll_ = now;
  }
  if (options_.usage_reader) options_.usage_reader(shared_from_this());
}

void PlanEngine::observe_rate_limits(const RateLimitObservation& observation) {
  update_status([&](PlanStatus& s) {
    PlanUsage usage = s.usage.value_or(PlanUsage{});
    if (observation.plan_type) usage.plan_type = observation.plan_type;
    switch (observation.limit_reached_change) {
      case RateLimitObservation::LimitReachedChange::Leave:
        break;
      case RateLimitObservation::LimitReachedChange::Clear:
        usage.limit_reached_type.reset();
        break;
      case RateLimitObservation::LimitReachedChange::Set:
        usage.limit_reached_type = observation.limit_reached_type;
        break;
    }
    bool top_taken = false;
    for (const auto& limit : observation.limits) {
      if (limit.id == "codex") {
        // Only the first "codex" limit speaks for the plan's own windows.
        if (!top_taken) copy_windows(limit, usage.primary, usage.secondary);
        top_taken = true;
        continue;
      }
      const std::string& label = limit.name ? *limit.name : limit.id;
      auto family = std::find_if(usage.families.begin(), usage.families.end(),
                                 [&](const UsageFamily& f) { return f.label == label; });
      if (family == usage.families.end()) {
        usage.families.push_back(UsageFamily{label, false, std::nullopt, std::nullopt});
        family = usage.families.end() - 1;
      }
      copy_windows(limit, family->primary, family->secondary);
    }
    if (observation.credits) {
      usage.credits.has_credits = observation.credits->has_credits;
      usage.credits.unlimited = observation.credits->unlimited;
      if (observation.credits->balance_micros)
        usage.credits.balance = static_cast<double>(*observation.credits->balance_micros) / 1'000'000.0;
    }
    s.usage = std::move(usage);
  });
}

std::optional<std::uint64_t> PlanEngine::observe_credit_balance(std::optional<std::uint64_t> balance) {
  if (!balance) return std::nullopt;
  std::lock_guard lk(credit_mu_);
  if (!credit_low_) {
    credit_low_ = balance;
    return std::nullopt;
  }
  const std::uint64_t spent = *credit_low_ > *balance ? *credit_low_ - *balance : 0;
  credit_low_ = std::min(*credit_low_, *balance);
  return spent;
}

void PlanEngine::raise_credit_mark(std::uint64_t balance) {
  std::lock_guard lk(credit_mu_);
  credit_low_ = credit_low_ ? std::max(*credit_low_, balance) : balance;
}

std::optional<std::uint64_t> PlanEngine::credit_mark() const {
  std::lock_guard lk(credit_mu_);
  return credit_low_;
}

std::expected<PlanCallAuth, PlanAuthError> PlanEngine::access_from(const PlanTokens& tokens) const {
  const auto base = provider_.api_base(tokens.resource_url ? std::optional<std::string_view>(*tokens.resource_url)
                                                           : std::nullopt);
  if (!base) {
    return std::unexpected(PlanAuthError::with_text(
        PlanAuthError::Kind::NotCompleted,
        "this " + std::string(provider_.display_name) + " account has no API base on record — reconnect to repair it"));
  }
  return plan_tokens::call_auth(tokens, *base);
}

void PlanEngine::report_refresh_failure(const PlanAuthError& error) {
  if (error.is_transient()) {
    log::warn(kLog, "plan token refresh failed transiently; the connection stands",
              {{"provider", provider_.id}, {"error", error.message()}});
    return;
  }
  set_state(PlanState::NeedsReauth, error.message());
}

asio::awaitable<void> PlanEngine::adopt_tokens(PlanTokens tokens) {
  auto shared = std::make_shared<const PlanTokens>(std::move(tokens));
  auto locking = refresh_lock_.lock();
  auto guard = co_await std::move(locking);
  if (!guard) co_return;  // cancelled while waiting: nothing changes
  held_tokens_ = shared;
  replace_live_tokens(std::move(shared));
}

asio::awaitable<std::shared_ptr<const PlanTokens>> PlanEngine::forget_tokens() {
  auto locking = refresh_lock_.lock();
  auto guard = co_await std::move(locking);
  if (!guard) co_return nullptr;  // cancelled while waiting: nothing changes
  std::shared_ptr<const PlanTokens> taken = std::exchange(held_tokens_, nullptr);
  replace_live_tokens(nullptr);
  co_return taken;
}

void PlanEngine::clear_credit_mark() {
  std::lock_guard lk(credit_mu_);
  credit_low_.reset();
}

std::expected<void, KeyringError> PlanEngine::forget_stored_tokens() { return plan_tokens::forget(provider_, keychain()); }

SignInSend PlanEngine::sign_in_send() const {
  if (options_.sign_in_send) return options_.sign_in_send;
  return [](net::Request request, bool read_success_body) {
    return sign_in_client::send(std::move(request), read_success_body);
  };
}

PlanRegistry PlanRegistry::build(std::optional<std::string> kimi_device_id, PlanEngineOptions options) {
  PlanRegistry r;
  for (PlanProviderId id : {PlanProviderId::ChatGpt, PlanProviderId::Xai, PlanProviderId::Kimi, PlanProviderId::MiniMax}) {
    std::optional<std::string> device = id == PlanProviderId::Kimi ? kimi_device_id : std::nullopt;
    r.engines_.emplace(id, PlanEngine::load(id, std::move(device), options));
  }
  return r;
}

PlanRegistry PlanRegistry::of(std::vector<std::shared_ptr<PlanEngine>> engines) {
  PlanRegistry r;
  for (auto& engine : engines) {
    const PlanProviderId id = engine->provider().key;
    r.engines_.emplace(id, std::move(engine));
  }
  return r;
}

const std::shared_ptr<PlanEngine>& PlanRegistry::lookup(PlanProviderId provider) const {
  const auto it = engines_.find(provider);
  if (it == engines_.end()) {
    log::error(kLog, "the registry holds an engine for every provider");
    std::abort();
  }
  return it->second;
}

}  // namespace corvane::settings
