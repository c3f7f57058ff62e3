#include "account/account_service.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <fmt/format.h>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "account/account_commands.h"
#include "account/account_target.h"
#include "base/clock.h"
#include "base/log/log.h"
#include "net/engine.h"
#include "platform/secrets/memory_secret_store.h"
#include "settings/keyring.h"
#include "testkit/http_support.h"

namespace corvane::account {
namespace {

using platform::MemorySecretStore;
using platform::SecretStoreError;
using platform::SecretStoreErrorKind;
using testkit::FakeReply;
using testkit::FakeRequest;
using namespace std::chrono_literals;
namespace keyring = settings::keyring;

constexpr std::int64_t T0 = 1'750'000'000;
constexpr std::string_view AUTH = "brisklode-auth";
constexpr std::string_view SESSION = "session.v1";

std::string token_reply(std::string_view access, std::string_view refresh, std::string_view email = "a@x.test") {
  return fmt::format(R"({{"access_token":"{}","refresh_token":"{}","expires_in":3600,"user":{{"id":"u-1","email":"{}"}}}})",
                     access, refresh, email);
}

std::string session_text(std::int64_t expires_at, std::string_view email = "a@x.test") {
  return fmt::format(R"({{"access_token":"at-old","refresh_token":"rt-old","expires_at":{},"user_id":"u-1","email":"{}"}})",
                     expires_at, email);
}

class RecordingPurge final : public RelayPurge {
 public:
  explicit RecordingPurge(std::function<void()> on_purge = {}) : on_purge_(std::move(on_purge)) {}
  void purge_account() override {
    ++purges;
    if (on_purge_) on_purge_();
  }
  int purges = 0;

 private:
  std::function<void()> on_purge_;
};

// A fake back end, an in-memory credential store and a manual clock. The token route answers by grant:
// `password_reply` for a sign-in, `refresh_reply` for a refresh.
class AccountServiceTest : public testing::Test {
 protected:
  AccountServiceTest()
      : keychain_([] { return std::unexpected(SecretStoreError{SecretStoreErrorKind::Unavailable, "unused"}); }),
        route_({"127.0.0.1", fake_.port(), fake_.ca_pem()}) {
    keychain_.install_default(store_);
    fake_.on("POST", "/auth/v1/token", [this](const FakeRequest& r) {
      std::lock_guard lock(replies_mu_);
      return r.query == "grant_type=password" ? password_reply_ : refresh_reply_;
    });
  }

  void set_replies(FakeReply password, FakeReply refresh) {
    std::lock_guard lock(replies_mu_);
    password_reply_ = std::move(password);
    refresh_reply_ = std::move(refresh);
  }

  std::shared_ptr<AccountService> restore(std::shared_ptr<RelayPurge> relay = nullptr) {
    AccountServiceOptions options;
    options.backend.base_url = "https://account.test";
    options.backend.api_key = "pk_test";
    options.backend.clock = clock_;
    options.keychain = &keychain_;
    options.executor = io_.get_executor();
    options.relay = std::move(relay);
    return AccountService::restore(std::move(options));
  }
  // A service restored from a stored session with this expiry.
  std::shared_ptr<AccountService> signed_in(std::int64_t expires_at, std::shared_ptr<RelayPurge> relay = nullptr) {
    plant(session_text(expires_at));
    return restore(std::move(relay));
  }
  void plant(std::string_view text) { store_->plant(AUTH, SESSION, text, MemorySecretStore::EntryKind::Blob); }
  std::optional<std::string> stored_text() {
    auto text = keyring::read_account_session(keychain_);
    if (!text || !*text) return std::nullopt;
    return std::string((*text)->expose());
  }

  // Runs `fn` and every task it starts (heartbeats included) to the end.
  template <class T>
  T run(std::function<asio::awaitable<T>()> fn) {
    std::optional<T> out;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { out.emplace(co_await fn()); }, testkit::rethrow_into_test);
    drain();
    return std::move(*out);
  }
  void drain() {
    io_.restart();
    io_.run();
  }
  std::expected<platform::SecretString, AccountIpcError> token(AccountService& s) {
    return run<std::expected<platform::SecretString, AccountIpcError>>([&] { return s.access_token(); });
  }
  std::size_t count(std::string_view method, std::string_view path, std::string_view query = "") {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.method == method && r.path == path && (query.empty() || r.query == query);
    return n;
  }
  std::size_t refreshes() { return count("POST", "/auth/v1/token", "grant_type=refresh_token"); }

  asio::io_context io_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(Clock::system_time{} + std::chrono::seconds(T0));
  std::shared_ptr<MemorySecretStore> store_ = std::make_shared<MemorySecretStore>();
  keyring::Keychain keychain_;
  testkit::FakeHttps fake_{{.hosts = {"account.test"}}};
  net::ScopedTransportOverride route_;
  std::mutex replies_mu_;
  FakeReply password_reply_ = FakeReply::json(200, token_reply("at-in", "rt-in"));
  FakeReply refresh_reply_ = FakeReply::json(200, token_reply("at-new", "rt-new"));
};

TEST_F(AccountServiceTest, RestoreDecidesTheFirstStatus) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    AccountStatus status;
    bool entry_after;
    const char* warning;  // nullptr: no log record
  };
  const Case cases[] = {
      {"keychain error",
       [&] {
         plant(session_text(T0 + 3600));
         store_->inject_failure(MemorySecretStore::Op::Get, {SecretStoreErrorKind::Unavailable, "locked"});
       },
       AccountStatus::signed_out(KeychainStatus::Unavailable), true,
       "keychain unavailable at boot; raising the KeychainRequired gate"},
      {"no entry", [] {}, AccountStatus::signed_out(KeychainStatus::Ok), false, nullptr},
      {"missing email", [&] { plant(R"({"access_token":"a","refresh_token":"r","expires_at":1,"user_id":"u"})"); },
       AccountStatus::signed_out(KeychainStatus::Ok), false, "stored session blob is corrupt; treating as signed out"},
      {"past expiry", [&] { plant(session_text(T0 - 86400)); }, AccountStatus::for_session("a@x.test"), true, nullptr},
      {"empty email", [&] { plant(session_text(T0 + 3600, "")); }, AccountStatus::for_session(""), true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<MemorySecretStore>();
    keychain_.install_default(store_);
    c.setup();
    log::Capture logs;
    auto service = restore();
    EXPECT_EQ(service->status_copy(), c.status);
    EXPECT_EQ(store_->contains(AUTH, SESSION), c.entry_after);
    if (c.warning != nullptr) {
      EXPECT_EQ(logs.count(ACCOUNT_TARGET, c.warning), 1u);
    } else {
      EXPECT_TRUE(logs.records().empty());
    }
    if (std::string_view(c.name) == "keychain error") {
      EXPECT_EQ(store_->calls(MemorySecretStore::Op::Remove), 0u);
    }
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST(AccountStatusForm, Goldens) {
  EXPECT_EQ(AccountStatus::signed_out(KeychainStatus::Ok).to_json(), R"({"keychain":"ok","signedIn":false,"email":null})");
  EXPECT_EQ(AccountStatus::signed_out(KeychainStatus::Unavailable).to_json(),
            R"({"keychain":"unavailable","signedIn":false,"email":null})");
  EXPECT_EQ(AccountStatus::for_session("").to_json(), R"({"keychain":"ok","signedIn":true,"email":""})");
  AccountStatus large = AccountStatus::for_session("q\"b\\s\n\x01@x");
  large.keychain = KeychainStatus::BlobTooLarge;
  const std::string item = large.live_item_json();
  EXPECT_EQ(item,
            R"({"type":"accountChanged","keychain":"blobTooLarge","signedIn":true,"email":"q\"b\\s\n\u0001@x"})");

  nlohmann::json value;
  large.to_value(value);
  nlohmann::json expected = nlohmann::json::parse(item);
  expected.erase("type");
  EXPECT_EQ(value, expected);
  nlohmann::json with_type = {{"type", "accountChanged"}};
  large.insert_members(with_type);
  EXPECT_EQ(with_type, nlohmann::json::parse(item));
  nlohmann::json alone;
  to_value(KeychainStatus::Unavailable, alone);
  EXPECT_EQ(alone, "unavailable");
}

TEST_F(AccountServiceTest, AdoptSessionKeepsItWhereTheStoreAllows) {
  auto adopt = [&](AccountService& s, std::string access) {
    StoredSession session;
    session.access_token = platform::SecretString(access);
    session.refresh_token = platform::SecretString("rt");
    session.expires_at = T0 + 3600;
    session.user_id = "u";
    session.email = "a@x.test";
    return run<std::expected<AccountStatus, AccountIpcError>>(
        [&, session = std::make_shared<StoredSession>(std::move(session))] { return s.adopt_session(std::move(*session)); });
  };
  {
    auto service = restore();
    auto watcher = service->watch_status();
    auto status = adopt(*service, "at-1");
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, AccountStatus::for_session("a@x.test"));
    EXPECT_NE(stored_text()->find("\"at-1\""), std::string::npos);
    EXPECT_EQ(watcher.get().version, 1u);
    // The same status again wakes nobody; the new session still replaces the old one.
    ASSERT_TRUE(adopt(*service, "at-2"));
    EXPECT_EQ(watcher.get().version, 1u);
    EXPECT_EQ(token(*service)->expose(), "at-2");
    EXPECT_EQ(count("POST", "/auth/v1/logout"), 0u);
  }
  {
    store_ = std::make_shared<MemorySecretStore>();
    keychain_.install_default(store_);
    auto service = restore();
    log::Capture logs;
    auto status = adopt(*service, std::string(3000, 't'));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->keychain, KeychainStatus::BlobTooLarge);
    EXPECT_TRUE(status->signed_in);
    EXPECT_EQ(logs.count(ACCOUNT_TARGET,
                         "the session blob does not fit in the system keychain; signing in WITHOUT persisting it"),
              1u);
    EXPECT_EQ(store_->entry_count(), 0u);
    EXPECT_EQ(token(*service)->size(), 3000u);
  }
  {
    auto service = signed_in(T0 + 3600);
    store_->inject_failure(MemorySecretStore::Op::Set, {SecretStoreErrorKind::Unavailable, "no bus"});
    auto status = adopt(*service, "at-3");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, AccountIpcCode::Keychain);
    EXPECT_EQ(service->status_copy(), AccountStatus::signed_out(KeychainStatus::Unavailable));
    EXPECT_EQ(token(*service)->expose(), "at-old");  // the slot was not touched
  }
}

TEST_F(AccountServiceTest, TokensAreServedOrRefreshedByTheirTimeLeft) {
  struct Case {
    const char* name;
    std::int64_t system_secs;  // the clock's Unix time
    std::int64_t expires_at;
    bool refreshed;
  };
  const Case cases[] = {
      {"60 s left", T0, T0 + 60, false},
      {"59 s left", T0, T0 + 59, true},
      {"expired", T0, T0 - 1000, true},
      {"clock before 1970, 60", -500, 60, false},
      {"clock before 1970, 59", -500, 59, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_requests();
    clock_->set_system(Clock::system_time{} + std::chrono::seconds(c.system_secs));
    auto service = signed_in(c.expires_at);
    auto t = token(*service);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->expose(), c.refreshed ? "at-new" : "at-old");
    EXPECT_EQ(refreshes(), c.refreshed ? 1u : 0u);
    if (c.refreshed) {
      EXPECT_NE(stored_text()->find("\"rt-new\""), std::string::npos);
    }
  }
}

TEST_F(AccountServiceTest, ConcurrentCallersShareOneRefresh) {
  auto service = signed_in(T0 + 10);
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      auto t = co_await service->access_token();
      got.push_back(t ? std::string(t->expose()) : t.error().message);
    }, testkit::rethrow_into_test);
  }
  drain();
  EXPECT_EQ(got, (std::vector<std::string>{"at-new", "at-new"}));
  EXPECT_EQ(refreshes(), 1u);
  // A forced refresh always asks.
  auto forced = run<std::expected<platform::SecretString, AccountIpcError>>([&] { return service->force_refresh(); });
  ASSERT_TRUE(forced);
  EXPECT_EQ(refreshes(), 2u);
}

TEST_F(AccountServiceTest, RefreshFailures) {
  for (const char* code : {"refresh_token_already_used", "invalid_grant"}) {
    SCOPED_TRACE(code);
    set_replies(password_reply_, FakeReply::json(400, fmt::format(R"({{"error_code":"{}"}})", code)));
    auto service = signed_in(T0 - 1);
    auto t = token(*service);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), AccountIpcError::not_signed_in());
    EXPECT_FALSE(store_->contains(AUTH, SESSION));
    EXPECT_EQ(service->status_copy(), AccountStatus::signed_out(KeychainStatus::Ok));
  }
  {
    // A refreshed session that cannot be stored stays in memory; the status says so.
    set_replies(password_reply_, FakeReply::json(200, token_reply("at-new", "rt-new")));
    auto service = signed_in(T0 - 1);
    store_->inject_failure(MemorySecretStore::Op::Set, {SecretStoreErrorKind::Platform, "denied"});
    log::Capture logs;
    auto t = token(*service);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code, AccountIpcCode::Keychain);
    EXPECT_EQ(service->status_copy().keychain, KeychainStatus::Unavailable);
    EXPECT_TRUE(service->status_copy().signed_in);
    EXPECT_EQ(logs.records().size(), 1u);
    fake_.clear_requests();
    EXPECT_EQ(token(*service)->expose(), "at-new");
    EXPECT_EQ(refreshes(), 0u);
  }
  {
    auto service = signed_in(T0 - 1);
    net::ScopedTransportOverride nowhere({"127.0.0.1", 9, fake_.ca_pem()});
    auto t = token(*service);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code, AccountIpcCode::Network);
    EXPECT_EQ(stored_text(), session_text(T0 - 1));
    EXPECT_TRUE(service->status_copy().signed_in);
  }
}

TEST_F(AccountServiceTest, AuthenticatedCallsRetryOnceAfterAForcedRefresh) {
  using K = AccountError::Kind;
  struct Case {
    const char* name;
    std::vector<K> outcomes;  // answers of the call in turn; anything past them succeeds
    std::vector<std::string> tokens_seen;
    std::optional<AccountIpcCode> error;
  };
  const Case cases[] = {
      {"refused then accepted", {K::NotSignedIn}, {"at-old", "at-new"}, std::nullopt},
      {"refused twice", {K::NotSignedIn, K::NotSignedIn}, {"at-old", "at-new"}, AccountIpcCode::NotSignedIn},
      {"other failure", {K::RateLimited}, {"at-old"}, AccountIpcCode::RateLimited},
      {"accepted", {}, {"at-old"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_requests();
    auto service = signed_in(T0 + 3600);
    std::vector<std::string> seen;
    auto result = run<std::expected<void, AccountIpcError>>([&] {
      return service->with_access_token([&](const platform::SecretString& t) -> Done {
        seen.emplace_back(t.expose());
        if (seen.size() <= c.outcomes.size()) co_return std::unexpected(AccountError::of(c.outcomes[seen.size() - 1]));
        co_return std::expected<void, AccountError>{};
      });
    });
    EXPECT_EQ(seen, c.tokens_seen);
    EXPECT_EQ(result ? std::nullopt : std::optional(result.error().code), c.error);
    if (c.error == AccountIpcCode::NotSignedIn) {
      EXPECT_EQ(result.error().message, "your session has expired — sign in again");
    }
    EXPECT_EQ(refreshes(), c.tokens_seen.size() - 1);
  }
}

TEST_F(AccountServiceTest, SignInAndOut) {
  auto service = restore();
  auto watcher = service->watch_status();
  struct Refusal {
    std::string body;
    AccountIpcError error;
  };
  const Refusal refusals[] = {
      {R"({"error_code":"invalid_credentials","msg":"Invalid login credentials"})",
       {AccountIpcCode::InvalidCredentials, "invalid email or password"}},
      {R"({"error_code":"email_not_confirmed"})",
       {AccountIpcCode::EmailNotConfirmed, "this email address has not been confirmed yet"}},
  };
  for (const Refusal& r : refusals) {
    set_replies(FakeReply::json(400, r.body), refresh_reply_);
    auto status = run<std::expected<AccountStatus, AccountIpcError>>(
        [&] { return account_commands::sign_in(service, "a@x.test", "wrong"); });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), r.error);
    EXPECT_EQ(watcher.get().version, 0u);
    EXPECT_FALSE(store_->contains(AUTH, SESSION));
  }
  set_replies(FakeReply::json(200, token_reply("at-in", "rt-in")), refresh_reply_);
  auto in = run<std::expected<AccountStatus, AccountIpcError>>(
      [&] { return account_commands::sign_in(service, " A@x.test", "pw "); });
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, AccountStatus::for_session("a@x.test"));
  EXPECT_EQ(account_commands::status(*service), *in);

  auto sign_in_again = [&] {
    auto again = run<std::expected<AccountStatus, AccountIpcError>>(
        [&] { return account_commands::sign_in(service, "a@x.test", "pw"); });
    ASSERT_TRUE(again);
    fake_.clear_requests();
  };
  auto sign_out = [&] {
    return run<std::expected<AccountStatus, AccountIpcError>>([&] { return account_commands::sign_out(service); });
  };
  auto expect_signed_out = [&](const std::expected<AccountStatus, AccountIpcError>& out) {
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, AccountStatus::signed_out(KeychainStatus::Ok));
    EXPECT_FALSE(store_->contains(AUTH, SESSION));
    EXPECT_EQ(token(*service).error(), AccountIpcError::not_signed_in());
  };

  // An expired token's 401 to the logout does not keep anyone signed in.
  sign_in_again();
  fake_.on("POST", "/auth/v1/logout", FakeReply::json(401, R"({"msg":"expired"})"), 1);
  expect_signed_out(sign_out());
  ASSERT_EQ(count("POST", "/auth/v1/logout"), 1u);
  EXPECT_EQ(fake_.requests()[0].header("Authorization"), "Bearer at-in");

  // Signed out already: no request, the entry is still deleted, a failed delete is reported.
  fake_.clear_requests();
  store_->inject_failure(MemorySecretStore::Op::Remove, {SecretStoreErrorKind::Platform, "denied"});
  auto refused = sign_out();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, AccountIpcCode::Keychain);
  EXPECT_EQ(service->status_copy(), AccountStatus::signed_out(KeychainStatus::Unavailable));
  EXPECT_TRUE(fake_.requests().empty());

  // The back end cannot be reached (last: the rerouting ends this test's route).
  sign_in_again();
  net::ScopedTransportOverride nowhere({"127.0.0.1", 9, fake_.ca_pem()});
  expect_signed_out(sign_out());
}

TEST_F(AccountServiceTest, PasswordReset) {
  auto service = restore();
  fake_.on("POST", "/auth/v1/recover", FakeReply::json(200, "{}"), 1);
  auto requested = run<std::expected<void, AccountIpcError>>(
      [&] { return account_commands::reset_request(service, "nobody@x.test"); });
  EXPECT_TRUE(requested);

  struct Case {
    const char* name;
    FakeReply verify;
    FakeReply update;
    std::optional<AccountIpcCode> error;
    std::size_t updates;
  };
  const Case cases[] = {
      {"weak password", FakeReply::json(200, token_reply("at-r", "rt-r")),
       FakeReply::json(422, R"({"error_code":"weak_password"})"), AccountIpcCode::WeakPassword, 1},
      {"expired code", FakeReply::json(403, R"({"error_code":"otp_expired"})"), FakeReply::json(200, "{}"),
       AccountIpcCode::OtpExpired, 0},
      {"confirmed", FakeReply::json(200, token_reply("at-r", "rt-r", "r@x.test")), FakeReply::json(200, "{}"),
       std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_requests();
    fake_.on("POST", "/auth/v1/verify", c.verify, 1);
    fake_.on("PUT", "/auth/v1/user", c.update, 1);
    auto status = run<std::expected<AccountStatus, AccountIpcError>>(
        [&] { return account_commands::reset_confirm(service, "r@x.test", "123456", "new pw"); });
    EXPECT_EQ(count("PUT", "/auth/v1/user"), c.updates);
    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().code, *c.error);
      EXPECT_EQ(store_->calls(MemorySecretStore::Op::Set), 0u);
      EXPECT_FALSE(service->status_copy().signed_in);
    } else {
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, AccountStatus::for_session("r@x.test"));
      EXPECT_EQ(fake_.requests().back().header("Authorization"), "Bearer at-r");
      EXPECT_EQ(token(*service)->expose(), "at-r");
    }
  }
}

TEST_F(AccountServiceTest, HeartbeatAtMostHourly) {
  fake_.on("POST", "/rest/v1/rpc/touch_activity", FakeReply::json(200, ""));
  auto touches = [&] { return count("POST", "/rest/v1/rpc/touch_activity"); };
  auto touch = [&](AccountService& s) {
    s.touch_activity();
    drain();
    return touches();
  };
  // Signed out: the instant is recorded, nothing is sent, and the hour counts from there.
  auto service = restore();
  EXPECT_EQ(touch(*service), 0u);
  auto in = run<std::expected<AccountStatus, AccountIpcError>>([&] { return service->sign_in("a@x.test", "pw"); });
  ASSERT_TRUE(in);
  EXPECT_EQ(touch(*service), 0u);

  auto fresh = signed_in(T0 + 86400);
  EXPECT_EQ(touch(*fresh), 1u);
  EXPECT_EQ(fake_.requests().back().header("Authorization"), "Bearer at-old");
  clock_->advance(3599s);
  EXPECT_EQ(touch(*fresh), 1u);
  clock_->advance(1s);
  fresh->touch_activity();
  EXPECT_EQ(touch(*fresh), 2u);  // two turns at once start one heartbeat
  EXPECT_EQ(touch(*service), 3u);
}

TEST_F(AccountServiceTest, HeartbeatFailuresAreQuiet) {
  log::set_filter("debug");
  {
    fake_.on("POST", "/rest/v1/rpc/touch_activity", FakeReply::json(401, R"({"code":"whatever"})"));
    auto service = signed_in(T0 + 86400);
    log::Capture logs;
    service->touch_activity();
    drain();
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::debug);
    EXPECT_EQ(records[0].message, "activity heartbeat failed; ignored");
    EXPECT_EQ(*records[0].field("error"), "your session has expired — sign in again");
    EXPECT_TRUE(service->status_copy().signed_in);
    EXPECT_EQ(refreshes(), 0u);
  }
  {
    // A heartbeat that needs a refresh refreshes first; a retired refresh token signs out.
    fake_.clear_requests();
    set_replies(password_reply_, FakeReply::json(400, R"({"error":"invalid_grant"})"));
    auto service = signed_in(T0);
    service->touch_activity();
    drain();
    EXPECT_EQ(refreshes(), 1u);
    EXPECT_EQ(count("POST", "/rest/v1/rpc/touch_activity"), 0u);
    EXPECT_EQ(service->status_copy(), AccountStatus::signed_out(KeychainStatus::Ok));
  }
  log::set_filter("info");
}

TEST_F(AccountServiceTest, AccountDeletion) {
  struct Case {
    const char* name;
    bool signed_in;
    bool relay;
    FakeReply proof;
    std::vector<FakeReply> deletions;
    bool keychain_fails;
    std::optional<AccountIpcCode> error;
    std::size_t deletion_requests;
    int purges;
    AccountStatus status_after;
  };
  const FakeReply ok = FakeReply::json(200, token_reply("at-proof", "rt-proof"));
  const FakeReply refused = FakeReply::json(401, R"({"code":"not_signed_in"})");
  const AccountStatus in = AccountStatus::for_session("a@x.test");
  const AccountStatus out = AccountStatus::signed_out(KeychainStatus::Ok);
  const Case cases[] = {
      {"not signed in", false, true, ok, {}, false, AccountIpcCode::NotSignedIn, 0, 0, out},
      {"wrong password", true, true, FakeReply::json(400, R"({"error_code":"invalid_credentials"})"), {}, false,
       AccountIpcCode::InvalidCredentials, 0, 0, in},
      {"refused then deleted", true, true, ok, {refused, FakeReply::json(200, "{}")}, false, std::nullopt, 2, 1, out},
      {"refused twice", true, true, ok, {refused, refused}, false, AccountIpcCode::NotSignedIn, 2, 0, in},
      {"keychain delete fails", true, true, ok, {FakeReply::json(200, "{}")}, true, AccountIpcCode::Keychain, 1, 1,
       AccountStatus::signed_out(KeychainStatus::Unavailable)},
      {"no relay", true, false, ok, {FakeReply::json(200, "{}")}, false, std::nullopt, 1, 0, out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<MemorySecretStore>();
    keychain_.install_default(store_);
    fake_.clear_requests();
    set_replies(c.proof, refresh_reply_);
    for (const FakeReply& d : c.deletions) fake_.on("POST", "/functions/v1/delete-account", d, 1);
    std::size_t deletions_at_purge = 0;
    auto purge = std::make_shared<RecordingPurge>(
        [&] { deletions_at_purge = count("POST", "/functions/v1/delete-account"); });
    auto relay = c.relay ? purge : nullptr;
    auto service = c.signed_in ? signed_in(T0 + 3600, relay) : restore(relay);
    if (c.keychain_fails) store_->inject_failure(MemorySecretStore::Op::Remove, {SecretStoreErrorKind::Platform, "x"});

    auto result = run<std::expected<AccountStatus, AccountIpcError>>(
        [&] { return account_commands::delete_account(service, "pw"); });
    EXPECT_EQ(result ? std::nullopt : std::optional(result.error().code), c.error);
    if (result) {
      EXPECT_EQ(*result, c.status_after);
    }
    EXPECT_EQ(count("POST", "/functions/v1/delete-account"), c.deletion_requests);
    EXPECT_EQ(purge->purges, c.purges);
    if (c.purges > 0) {
      EXPECT_EQ(deletions_at_purge, c.deletion_requests);  // queued after the success
    }
    EXPECT_EQ(service->status_copy(), c.status_after);
    if (!c.signed_in) {
      EXPECT_TRUE(fake_.requests().empty());
    }
    if (c.deletion_requests == 2) {
      EXPECT_EQ(refreshes(), 1u);
    }
    // The proving sign-in's session is never installed.
    if (c.status_after.signed_in) {
      EXPECT_EQ(token(*service)->expose(), c.deletion_requests == 2 ? "at-new" : "at-old");
    }
  }
}

}  // namespace
}  // namespace corvane::account
