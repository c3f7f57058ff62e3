#pragma once
// The process's one holder of the account session: the StoredSession in memory (and in the credential
// store), the published AccountStatus, token hand-out with refresh on demand, the account commands'
// service side, the hourly activity heartbeat and the account deletion.
//
//   auto account = AccountService::restore({.executor = rt.executor()});   // once, at start
//   auto status = co_await account->sign_in(email, password);              // AccountStatus or error
//   auto token = co_await account->access_token();                          // refreshed when < 60 s left
//   account->touch_activity();                                              // on every active turn
//
// Locks: the session slot sits behind a FIFO async mutex that is held across a refresh request and its
// credential-store write, so refreshes are single-flight and callers queue in arrival order. The status
// cell and the heartbeat instant each have a short blocking lock. No operation holds two of them.
//
// Passwords, codes and tokens are never logged; a password is wiped once its request is built.
#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/account.h"
#include "account/account_ipc_error.h"
#include "account/account_rest.h"
#include "account/account_status.h"
#include "base/async/semaphore.h"
#include "base/async/watch.h"

namespace corvane::settings {
struct KeyringError;
namespace keyring {
class Keychain;
}
}  // namespace corvane::settings

namespace corvane::account {

// Forgets the user's account on the companion relay. The relay client implements it; purge_account only
// queues the purge and returns at once, and its outcome never reaches the caller.
class RelayPurge {
 public:
  virtual ~RelayPurge() = default;
  virtual void purge_account() = 0;
};

struct AccountServiceOptions {
  AccountBackendSettings backend;
  // Where the session is kept; the process's credential store unless a test names another. Must outlive
  // the service.
  settings::keyring::Keychain* keychain = nullptr;
  // Runs the detached heartbeat tasks. Required for touch_activity.
  asio::any_io_executor executor;
  // The relay's account purge, when the relay client runs.
  std::shared_ptr<RelayPurge> relay;
};

template <class T>
using AccountReply = asio::awaitable<std::expected<T, AccountIpcError>>;

class AccountService : public std::enable_shared_from_this<AccountService> {
 public:
  // Reads the session the previous run left in the credential store and sets the first status. Never
  // fails: an unreadable store starts signed out with keychain "unavailable" (the entry left alone); a
  // stored text that does not read is deleted and starts signed out; a readable one is taken as it is,
  // expired or not, without a request. Also warns once when the back end's address is unusable.
  // Synchronous: call it once, at start, off the I/O threads.
  static std::shared_ptr<AccountService> restore(AccountServiceOptions options);

  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  // --- status --------------------------------------------------------------------------------------
  // The current status (what `account_status` answers).
  AccountStatus status_copy() const;
  // A watcher that has seen the current status; changed() wakes on the next different one.
  async::WatchReceiver<AccountStatus> watch_status() const;
  // Replaces the status and wakes the watchers only when it differs from the current one.
  void publish_status(AccountStatus status);

  // --- sessions ------------------------------------------------------------------------------------
  // Installs a session the back end just issued: stores its text, swaps it into the slot, publishes
  // signed in. A session too long for the store is kept in memory only (keychain "blobTooLarge", one
  // error log); any other store failure publishes signed out "unavailable", leaves the slot as it was
  // and fails "keychain".
  AccountReply<AccountStatus> adopt_session(StoredSession session);

  // A token with at least 60 s of validity left, refreshing the session first when it has less.
  AccountReply<platform::SecretString> access_token();
  // Refreshes whatever the token's age and returns the new token.
  AccountReply<platform::SecretString> force_refresh();
  // Runs `call` with a valid token; when the back end answers NotSignedIn, once more after a forced
  // refresh. Other failures are not retried. `call` must read its token before it first suspends.
  using AuthenticatedCall = std::function<Done(const platform::SecretString& token)>;
  AccountReply<void> with_access_token(AuthenticatedCall call);
  // The back end's account deletion with `token`, its outcome unconverted.
  Done delete_remote(const platform::SecretString& token);

  // --- commands ------------------------------------------------------------------------------------
  // Email and password go to the back end as given.
  AccountReply<AccountStatus> sign_in(std::string email, std::string password);
  // Always ends signed out: the logout request's outcome is ignored; only a failed delete of the stored
  // entry is reported ("keychain", with status "unavailable" published).
  AccountReply<AccountStatus> sign_out();
  AccountReply<void> request_password_reset(std::string email);
  // Verifies the recovery code, sets the new password with the session it yields, then adopts that
  // session. Nothing is installed or stored when either request fails.
  AccountReply<AccountStatus> confirm_password_reset(std::string email, std::string code, std::string new_password);
  // Proves the password, has the back end delete the account (one retry after a forced refresh when it
  // refuses the token), queues the relay's purge once the deletion succeeded, then forgets the session.
  AccountReply<AccountStatus> delete_account(std::string password);

  // --- heartbeat -----------------------------------------------------------------------------------
  // Starts one detached heartbeat unless one started less than 3,600 s ago. Never waits; the instant is
  // recorded even when the user is signed out.
  void touch_activity();

  ~AccountService();

 private:
  struct Passkey {};

 public:
  AccountService(Passkey, AccountServiceOptions options, std::optional<StoredSession> session, AccountStatus first);

 private:
  // Runs with the session lock held (the guard proves it).
  AccountReply<platform::SecretString> refresh_locked(const async::Mutex::Guard& held);
  asio::awaitable<std::expected<async::Mutex::Guard, AccountIpcError>> lock_session();
  // Signed out with `keychain` after a local sign-out or deletion: the stored entry is deleted first.
  asio::awaitable<std::expected<void, settings::KeyringError>> forget_stored();
  void set_keychain_member(KeychainStatus keychain);
  static asio::awaitable<void> heartbeat(std::shared_ptr<AccountService> self);

  AccountBackendSettings backend_;
  settings::keyring::Keychain* keychain_;
  asio::any_io_executor executor_;
  std::shared_ptr<RelayPurge> relay_;

  async::Mutex session_mu_;
  std::optional<StoredSession> slot_;  // guarded by session_mu_

  mutable std::mutex status_mu_;
  AccountStatus status_;  // guarded by status_mu_
  async::WatchSender<AccountStatus> status_tx_;

  std::mutex heartbeat_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_heartbeat_;  // guarded by heartbeat_mu_
};

}  // namespace corvane::account
