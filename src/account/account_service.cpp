#include "account/account_service.h"

#include <utility>

#include "account/account_target.h"
#include "base/async/runtime.h"
#include "base/clock.h"
#include "base/log/log.h"
#include "settings/keyring.h"

namespace corvane::account {
namespace {

using settings::KeyringError;
namespace keyring = settings::keyring;

// A token with less than this left is refreshed before it is handed out.
constexpr std::int64_t TOKEN_MARGIN_SECS = 60;
// A heartbeat starts only when more than this many whole seconds passed since the last one started.
constexpr std::int64_t HEARTBEAT_QUIET_SECS = 3599;

std::int64_t unix_seconds(const Clock& clock) {
  auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.now_system().time_since_epoch()).count();
  return since < 0 ? 0 : static_cast<std::int64_t>(since);
}

AccountIpcError lock_failure() {
  return AccountIpcError{AccountIpcCode::Internal, "the account session is shutting down"};
}

// The credential store's calls block, so they run on the blocking pool. Plain functions: the job is
// built here, outside the awaiting coroutine's frame.
asio::awaitable<std::expected<void, KeyringError>> store_blocking(keyring::Keychain* keychain,
                                                                  std::shared_ptr<const platform::SecretString> text) {
  return async::run_blocking([keychain, text] { return keyring::store_account_session(text->bytes(), *keychain); });
}

asio::awaitable<std::expected<void, KeyringError>> delete_blocking(keyring::Keychain* keychain) {
  return async::run_blocking([keychain] { return keyring::delete_account_session(*keychain); });
}

bool refresh_token_retired(const AccountError& e) {
  return e.kind == AccountError::Kind::InvalidCredentials || e.kind == AccountError::Kind::NotSignedIn;
}

}  // namespace

AccountService::AccountService(Passkey, AccountServiceOptions options, std::optional<StoredSession> session,
                               AccountStatus first)
    : backend_(std::move(options.backend)),
      keychain_(options.keychain),
      executor_(std::move(options.executor)),
      relay_(std::move(options.relay)),
      session_mu_(backend_.clock),
      slot_(std::move(session)),
      status_(first),
      status_tx_(async::watch<AccountStatus>(first).first) {}

AccountService::~AccountService() = default;

std::shared_ptr<AccountService> AccountService::restore(AccountServiceOptions options) {
  if (options.keychain == nullptr) options.keychain = &keyring::Keychain::process();
  warn_if_unusable(options.backend);

  std::optional<StoredSession> session;
  AccountStatus first = AccountStatus::signed_out(KeychainStatus::Ok);
  auto stored = keyring::read_account_session(*options.keychain);
  if (!stored) {
    log::warn(ACCOUNT_TARGET, "keychain unavailable at boot; raising the KeychainRequired gate",
              {{"error", stored.error().message()}});
    first = AccountStatus::signed_out(KeychainStatus::Unavailable);
  } else if (*stored) {
    auto read = StoredSession::from_json((*stored)->expose());
    if (!read) {
      log::warn(ACCOUNT_TARGET, "stored session blob is corrupt; treating as signed out",
                {{"error", withheld_decode_text(read.error())}});
      // The next start must not warn again; a failure here changes nothing for this one.
      (void)keyring::delete_account_session(*options.keychain);
    } else {
      first = AccountStatus::for_session(read->email);
      session = std::move(*read);
    }
  }
  return std::make_shared<AccountService>(Passkey{}, std::move(options), std::move(session), std::move(first));
}

// --- status ---------------------------------------------------------------------------------------------

AccountStatus AccountService::status_copy() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

async::WatchReceiver<AccountStatus> AccountService::watch_status() const {
  std::lock_guard lock(status_mu_);
  return status_tx_.subscribe();
}

void AccountService::publish_status(AccountStatus status) {
  std::lock_guard lock(status_mu_);
  if (status == status_) return;
  status_ = status;
  status_tx_.send(std::move(status));
}

void AccountService::set_keychain_member(KeychainStatus keychain) {
  std::lock_guard lock(status_mu_);
  if (status_.keychain == keychain) return;
  status_.keychain = keychain;
  status_tx_.send(status_);
}

// --- sessions -------------------------------------------------------------------------------------------

asio::awaitable<std::expected<async::Mutex::Guard, AccountIpcError>> AccountService::lock_session() {
  auto guard = co_await session_mu_.lock();
  if (!guard) co_return std::unexpected(lock_failure());
  co_return std::move(*guard);
}

AccountReply<AccountStatus> AccountService::adopt_session(StoredSession session) {
  AccountStatus status = AccountStatus::for_session(session.email);
  auto text = std::make_shared<const platform::SecretString>(session.to_json());
  auto store = store_blocking(keychain_, std::move(text));
  auto stored = co_await std::move(store);
  if (!stored) {
    if (stored.error().kind != KeyringError::Kind::TooLarge) {
      publish_status(AccountStatus::signed_out(KeychainStatus::Unavailable));
      co_return std::unexpected(AccountIpcError::from_keyring(stored.error()));
    }
    log::error(ACCOUNT_TARGET, "the session blob does not fit in the system keychain; signing in WITHOUT persisting it",
               {{"error", stored.error().message()}});
    status.keychain = KeychainStatus::BlobTooLarge;
  }
  {
    auto guard = co_await lock_session();
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    slot_ = std::move(session);
  }
  // After the swap, so that nobody sees signed in before the session is in the slot.
  publish_status(std::move(status));
  co_return status_copy();
}

AccountReply<platform::SecretString> AccountService::access_token() {
  auto guard = co_await lock_session();
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  if (!slot_) co_return std::unexpected(AccountIpcError::not_signed_in());
  const std::int64_t now = unix_seconds(*backend_.clock);
  // now >= 0 and far from the top of the range, so now + margin cannot overflow.
  if (slot_->expires_at >= now + TOKEN_MARGIN_SECS) co_return slot_->access_token.clone();
  auto refreshed = co_await refresh_locked(*guard);
  co_return refreshed;
}

AccountReply<platform::SecretString> AccountService::force_refresh() {
  auto guard = co_await lock_session();
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  auto refreshed = co_await refresh_locked(*guard);
  co_return refreshed;
}

AccountReply<platform::SecretString> AccountService::refresh_locked(const async::Mutex::Guard&) {
  if (!slot_) co_return std::unexpected(AccountIpcError::not_signed_in());
  auto request = account::refresh(backend_, slot_->refresh_token.expose());
  auto reply = co_await std::move(request);
  if (!reply) {
    if (!refresh_token_retired(reply.error())) co_return std::unexpected(AccountIpcError::from_account(reply.error()));
    // The back end will not renew this session again: sign out here too.
    slot_.reset();
    auto removal = delete_blocking(keychain_);
    (void)co_await std::move(removal);
    publish_status(AccountStatus::signed_out(KeychainStatus::Ok));
    co_return std::unexpected(AccountIpcError::not_signed_in());
  }
  auto text = std::make_shared<const platform::SecretString>(reply->to_json());
  slot_ = std::move(*reply);
  platform::SecretString token = slot_->access_token.clone();
  auto store = store_blocking(keychain_, std::move(text));
  auto stored = co_await std::move(store);
  if (!stored) {
    // The renewed session stays in memory; only the stored copy is missing or stale.
    log::warn(ACCOUNT_TARGET, "the refreshed session could not be kept in the system keychain; it is held in memory only",
              {{"error", stored.error().message()}});
    set_keychain_member(stored.error().kind == KeyringError::Kind::TooLarge ? KeychainStatus::BlobTooLarge
                                                                             : KeychainStatus::Unavailable);
    co_return std::unexpected(AccountIpcError::from_keyring(stored.error()));
  }
  co_return token;
}

AccountReply<void> AccountService::with_access_token(AuthenticatedCall call) {
  auto token = co_await access_token();
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto first = call(*token);
  auto outcome = co_await std::move(first);
  if (!outcome && outcome.error().kind == AccountError::Kind::NotSignedIn) {
    auto renewed = co_await force_refresh();
    if (!renewed) co_return std::unexpected(std::move(renewed.error()));
    auto second = call(*renewed);
    outcome = co_await std::move(second);
  }
  if (!outcome) co_return std::unexpected(AccountIpcError::from_account(outcome.error()));
  co_return std::expected<void, AccountIpcError>{};
}

Done AccountService::delete_remote(const platform::SecretString& token) { return account::delete_account(backend_, token); }

// --- commands -------------------------------------------------------------------------------------------

AccountReply<AccountStatus> AccountService::sign_in(std::string email, std::string password) {
  auto request = account::sign_in_password(backend_, email, password);
  platform::wipe_string(password);
  auto session = co_await std::move(request);
  if (!session) co_return std::unexpected(AccountIpcError::from_account(session.error()));
  auto adopted = co_await adopt_session(std::move(*session));
  co_return adopted;
}

asio::awaitable<std::expected<void, KeyringError>> AccountService::forget_stored() {
  {
    auto guard = co_await session_mu_.lock();
    // A closed lock only happens while the service is being destroyed; the slot goes with it.
    slot_.reset();
  }
  auto removal = delete_blocking(keychain_);
  auto removed = co_await std::move(removal);
  publish_status(AccountStatus::signed_out(removed ? KeychainStatus::Ok : KeychainStatus::Unavailable));
  co_return removed;
}

AccountReply<AccountStatus> AccountService::sign_out() {
  std::optional<platform::SecretString> token;
  {
    auto guard = co_await lock_session();
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    if (slot_) token = slot_->access_token.clone();  // as held, whatever its age
  }
  if (token) {
    auto request = account::logout(backend_, *token);
    // Ignored entirely: an expired token's 401 or an unreachable back end must not keep anyone signed in.
    (void)co_await std::move(request);
  }
  auto forgotten = co_await forget_stored();
  if (!forgotten) co_return std::unexpected(AccountIpcError::from_keyring(forgotten.error()));
  co_return status_copy();
}

AccountReply<void> AccountService::request_password_reset(std::string email) {
  auto request = account::recover(backend_, email);
  auto sent = co_await std::move(request);
  if (!sent) co_return std::unexpected(AccountIpcError::from_account(sent.error()));
  co_return std::expected<void, AccountIpcError>{};
}

AccountReply<AccountStatus> AccountService::confirm_password_reset(std::string email, std::string code,
                                                                   std::string new_password) {
  auto verify = account::verify_code(backend_, email, code, VerifyKind::Recovery);
  auto session = co_await std::move(verify);
  if (!session) {
    platform::wipe_string(new_password);
    co_return std::unexpected(AccountIpcError::from_account(session.error()));
  }
  auto update = account::update_password(backend_, session->access_token, new_password);
  platform::wipe_string(new_password);
  auto updated = co_await std::move(update);
  if (!updated) co_return std::unexpected(AccountIpcError::from_account(updated.error()));
  auto adopted = co_await adopt_session(std::move(*session));
  co_return adopted;
}

AccountReply<AccountStatus> AccountService::delete_account(std::string password) {
  std::string email;
  {
    auto guard = co_await lock_session();
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    if (!slot_) co_return std::unexpected(AccountIpcError::not_signed_in());
    email = slot_->email;
  }
  {
    auto prove = account::sign_in_password(backend_, email, password);
    platform::wipe_string(password);
    auto proof = co_await std::move(prove);
    if (!proof) co_return std::unexpected(AccountIpcError::from_account(proof.error()));
    // Only the proof counts: the session it issued is neither installed nor stored.
    proof->access_token.wipe();
    proof->refresh_token.wipe();
  }
  auto self = shared_from_this();
  auto deletion = with_access_token([self](const platform::SecretString& token) { return self->delete_remote(token); });
  auto deleted = co_await std::move(deletion);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  // Queued only now, so that a deletion the back end refused never wipes the relay's account.
  if (relay_) relay_->purge_account();
  auto forgotten = co_await forget_stored();
  if (!forgotten) co_return std::unexpected(AccountIpcError::from_keyring(forgotten.error()));
  co_return status_copy();
}

// --- heartbeat ------------------------------------------------------------------------------------------

void AccountService::touch_activity() {
  {
    std::lock_guard lock(heartbeat_mu_);
    const auto now = backend_.clock->now_steady();
    if (last_heartbeat_ &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *last_heartbeat_).count() <= HEARTBEAT_QUIET_SECS) {
      return;
    }
    last_heartbeat_ = now;
  }
  async::spawn(executor_, "account_heartbeat", [self = shared_from_this()] { return heartbeat(self); });
}

asio::awaitable<void> AccountService::heartbeat(std::shared_ptr<AccountService> self) {
  auto token = co_await self->access_token();
  if (!token) co_return;  // signed out, or a refresh failed: nothing to report
  auto request = account::touch_activity(self->backend_, *token);
  auto sent = co_await std::move(request);
  if (!sent) log::debug(ACCOUNT_TARGET, "activity heartbeat failed; ignored", {{"error", sent.error().message()}});
}

}  // namespace corvane::account
