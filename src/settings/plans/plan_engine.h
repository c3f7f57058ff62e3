#pragma once
// The one owner of a provider plan's connection: its tokens in memory, the sign-in that may be under
// way, the status the interface shows, what the router observed of its rate limits, and its credit
// low-water mark. The plan commands, the router and the usage polling all go through it.
//
//   auto engine = PlanEngine::load(PlanProviderId::Xai, std::nullopt, {.keychain = &keychain});
//   auto [token, attempt] = *engine->begin_sign_in();
//   engine->set_state(PlanState::PendingBrowser);
//   ... the sign-in task ... engine->replace_live_tokens(tokens); engine->commit_tokens(label);
//   engine->finish_sign_in(attempt);
//
// Every status change follows one rule: under the status lock, apply the change, recompute `usable`
// (connected or keychainUnavailable with tokens held) and `browserFlow`, and publish only when the
// status differs from the one before.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <atomic>

#include "base/async/cancellation.h"
#include "base/async/semaphore.h"
#include "base/async/watch.h"
#include "base/clock.h"
#include "settings/keyring.h"
#include "settings/plans/endpoints.h"
#include "settings/plans/plan_auth_error.h"
#include "settings/plans/plan_provider.h"
#include "settings/plans/plan_status.h"
#include "settings/plans/plan_tokens.h"
#include "settings/plans/sign_in_client.h"

namespace corvane::settings {

class PlanEngine;

// Starts one background read of a plan's usage; the engine takes the result through set_usage.
using UsageReader = std::function<void(std::shared_ptr<PlanEngine>)>;

// Sends one refresh request for a token set and gives the new set. The default is the provider's own
// request (plan_refresh.h); tests script their own.
using RefreshRequest = std::function<asio::awaitable<std::expected<PlanTokens, PlanAuthError>>(
    std::shared_ptr<const PlanEngine> engine, std::shared_ptr<const PlanTokens> current)>;

// The last failed refresh, kept until the next one succeeds.
struct RefreshFailure {
  std::string text;
  bool transient = false;
};

// What a plan reply's rate-limit headers said, as the router reports it.
struct RateLimitObservation {
  struct Window {
    double used_percent = 0;
    std::optional<std::int64_t> window_minutes;  // below zero: not known
    std::optional<std::int64_t> resets_at;
  };
  struct Limit {
    std::string id;
    std::optional<std::string> name;
    std::optional<Window> primary;
    std::optional<Window> secondary;
  };
  struct Credits {
    bool has_credits = false;
    bool unlimited = false;
    std::optional<std::int64_t> balance_micros;
  };
  enum class LimitReachedChange : std::uint8_t { Leave, Clear, Set };

  std::optional<std::string> plan_type;
  LimitReachedChange limit_reached_change = LimitReachedChange::Leave;
  std::string limit_reached_type;  // Set
  std::vector<Limit> limits;
  std::optional<Credits> credits;
};

struct PlanEngineOptions {
  keyring::Keychain* keychain = nullptr;  // null: keyring::Keychain::process()
  const Endpoints* endpoints = nullptr;   // null: Endpoints::process(); must outlive the engine
  std::shared_ptr<Clock> clock = Clock::system();
  UsageReader usage_reader;  // none: kick_usage_poll records the poll and reads nothing
  RefreshRequest refresh_request;  // none: the provider's own request
  SignInSend sign_in_send;         // none: sign_in_client::send
};

class PlanEngine : public std::enable_shared_from_this<PlanEngine> {
 public:
  // Reads the stored tokens (blocking: the credential store) and builds the first status: connected
  // with the stored label and a token set whose access token is empty and expiry 0, so the first use
  // refreshes; disconnected when nothing is stored; keychainUnavailable with the store's text when it
  // cannot be read. Only the Kimi engine takes a device identifier.
  static std::shared_ptr<PlanEngine> load(PlanProviderId provider, std::optional<std::string> kimi_device_id,
                                          PlanEngineOptions options = {});
  PlanEngine(PlanProviderId provider, std::optional<std::string> kimi_device_id, PlanStatus first,
             std::optional<PlanTokens> tokens, PlanEngineOptions options);
  PlanEngine(const PlanEngine&) = delete;
  PlanEngine& operator=(const PlanEngine&) = delete;

  const PlanProvider& provider() const { return provider_; }
  const std::optional<std::string>& kimi_device_id() const { return kimi_device_id_; }
  const std::shared_ptr<Clock>& clock() const { return options_.clock; }

  // A copy of the current status.
  PlanStatus status() const;
  // A watcher that has seen the current status and wakes on every published change.
  async::WatchReceiver<PlanStatus> subscribe() const;

  // State and detail as given, device cleared.
  void set_state(PlanState state, std::optional<std::string> detail = std::nullopt);
  // pendingDevice with the prompt, detail cleared.
  void show_device_code(DeviceCodePrompt prompt);
  void set_usage(PlanUsage usage);
  void replace_status(PlanStatus status);

  // The token set calls are made with; none when the plan is not connected. Readers never block.
  std::shared_ptr<const PlanTokens> live_tokens() const;
  void replace_live_tokens(std::shared_ptr<const PlanTokens> tokens);

  // Saves the live tokens (blocking: the credential store) and marks the plan connected, the label
  // replaced when one is given. A failed save marks it keychainUnavailable with the failure's text; the
  // tokens stay in memory, so the plan stays usable for this run. No live tokens: nothing happens.
  void commit_tokens(std::optional<std::string> label = std::nullopt);

  // Registers a new sign-in: its cancel token and attempt id (1 for the first). Refused with
  // NotCompleted "a <display name> sign-in is already in progress" while one is pending.
  std::expected<std::pair<async::CancellationToken, std::uint64_t>, PlanAuthError> begin_sign_in();
  // Clears the pending sign-in only when its attempt id is `attempt`, so a late old task never clears
  // a newer sign-in; true when it did (the attempt was still the current one). Cancels nothing.
  bool finish_sign_in(std::uint64_t attempt);
  // Keeps `task` (the cancel handle of the attempt's sign-in task) with the pending sign-in when it is
  // still attempt `attempt`; otherwise cancels `task` at once and gives false.
  bool attach_sign_in_task(std::uint64_t attempt, async::CancellationToken task);
  // Publishes the device code (as show_device_code) only while attempt `attempt` is the pending one,
  // checked and published under the pending lock, so a cancel cannot slip between the two.
  bool show_device_code_for(std::uint64_t attempt, DeviceCodePrompt prompt);
  // Takes whatever sign-in is pending out and cancels it and its task; the status is left alone.
  void stop_sign_in();
  // stop_sign_in, then marks the plan disconnected; with none pending the status is left alone.
  void cancel_sign_in();

  // Starts at most one usage read per 30 s of the clock, and none without live tokens.
  void kick_usage_poll();

  // Merges what a reply's rate-limit headers said into the usage; the state is not changed.
  void observe_rate_limits(const RateLimitObservation& observation);
  // How much of the credit balance (micro-units) went since the lowest one seen: none for the first
  // balance or none given, else max(0, low - balance); the low mark keeps the smaller of the two.
  std::optional<std::uint64_t> observe_credit_balance(std::optional<std::uint64_t> balance);
  // A usage read's balance (micro-units): an empty mark takes it, a present one the larger of the two,
  // so a top-up seen by the read is not later counted as spending.
  void raise_credit_mark(std::uint64_t balance);
  std::optional<std::uint64_t> credit_mark() const;

  // Where this engine's plan lives (its provider records, the usage and billing bases).
  const Endpoints& endpoints() const { return options_.endpoints ? *options_.endpoints : Endpoints::process(); }

  // A call's access through the refresh flow (plan::refresh_plan_tokens, not forced); refused at once
  // with NotCompleted "no <display name> account is connected" when the engine holds no tokens.
  asio::awaitable<std::expected<PlanCallAuth, PlanAuthError>> access();

  // What a call needs from a token set: the provider's API base (or the set's), the account id and the
  // access token. NotCompleted "this <display name> account has no API base on record — reconnect to
  // repair it" when there is no base.
  std::expected<PlanCallAuth, PlanAuthError> access_from(const PlanTokens& tokens) const;
  // A transient failure is logged as a warning and leaves the status; any other marks the plan
  // needsReauth with the failure's text.
  void report_refresh_failure(const PlanAuthError& error);

  // Installs a finished sign-in's tokens as the live set and the refresh slot's, waiting for any
  // refresh in progress (a cancelled wait installs nothing). The caller then commits them.
  asio::awaitable<void> adopt_tokens(PlanTokens tokens);
  // Drops the tokens (disconnect), waiting for any refresh in progress; queued refreshes then find none.
  // Gives the set it took (none when none was held). A cancelled wait drops nothing and gives none.
  asio::awaitable<std::shared_ptr<const PlanTokens>> forget_tokens();
  // Empties the credit mark (disconnect).
  void clear_credit_mark();
  // Deletes the plan's entry in the credential store (blocking); a missing entry counts as deleted.
  std::expected<void, KeyringError> forget_stored_tokens();

  // How this engine's sign-in requests are sent (PlanEngineOptions::sign_in_send).
  SignInSend sign_in_send() const;

  // Test hook: how many status changes were made while the refresh lock was held by a refresh.
  std::uint64_t status_changes_under_refresh_lock() const { return changes_under_lock_.load(); }

 private:
  friend struct PlanRefresh;
  template <class F>
  void update_status(F&& change);
  keyring::Keychain& keychain() const;

  const PlanProvider& provider_;
  const std::optional<std::string> kimi_device_id_;
  PlanEngineOptions options_;

  mutable std::shared_mutex status_mu_;
  PlanStatus status_;
  async::WatchSender<PlanStatus> status_tx_;

  mutable std::mutex live_mu_;  // held only for a pointer copy
  std::shared_ptr<const PlanTokens> live_;

  std::mutex pending_mu_;
  struct PendingSignIn {
    async::CancellationToken cancel;
    std::uint64_t attempt = 0;
    std::optional<async::CancellationToken> task;  // stops the attempt's sign-in task
  };
  std::optional<PendingSignIn> pending_;
  std::uint64_t attempts_ = 0;  // under pending_mu_

  mutable std::mutex credit_mu_;
  std::optional<std::uint64_t> credit_low_;

  std::mutex poll_mu_;
  std::optional<Clock::steady_time> last_poll_;

  // The refresh lock and the authoritative token set it guards (`held_tokens`, under the lock).
  async::Mutex refresh_lock_;
  std::shared_ptr<const PlanTokens> held_tokens_;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex failure_mu_;
  std::optional<RefreshFailure> last_failure_;
  std::atomic<bool> refreshing_{false};
  std::atomic<std::uint64_t> changes_under_lock_{0};
};

// One engine per provider, built once for the whole run, in provider order.
class PlanRegistry {
 public:
  static PlanRegistry build(std::optional<std::string> kimi_device_id, PlanEngineOptions options = {});
  // Engines made by the caller (tests, tools); each keyed by its provider, one per provider.
  static PlanRegistry of(std::vector<std::shared_ptr<PlanEngine>> engines);
  // The engine of a provider; every provider has one.
  const std::shared_ptr<PlanEngine>& lookup(PlanProviderId provider) const;

 private:
  std::map<PlanProviderId, std::shared_ptr<PlanEngine>> engines_;
};

}  // namespace corvane::settings
