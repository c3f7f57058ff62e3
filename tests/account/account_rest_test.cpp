#include "account/account_rest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "account/account_ipc_error.h"
#include "base/clock.h"
#include "net/engine.h"
#include "settings/keyring.h"
#include "testkit/http_support.h"

namespace corvane::account {
namespace {

using testkit::FakeReply;
using K = AccountError::Kind;

constexpr std::int64_t NOW = 1'750'000'000;
constexpr const char* TOKEN_REPLY =
    R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600,"user":{"id":"u-1","email":"e@x.test"}})";

// A fake back end on loopback, reached through the base address "https://account.test".
class AccountRestTest : public testing::Test {
 protected:
  AccountRestTest() : route_({"127.0.0.1", fake_.port(), fake_.ca_pem()}) {
    settings_.base_url = "https://account.test";
    settings_.api_key = "pk_test_key";
    settings_.clock = clock_;
  }

  template <class T>
  T run(std::function<asio::awaitable<T>()> fn) {
    return testkit::run_coro<T>(std::move(fn));
  }
  std::expected<StoredSession, AccountError> sign_in(std::string_view email = "a@x.test",
                                                     std::string_view password = "pw") {
    return run<std::expected<StoredSession, AccountError>>(
        [&] { return account::sign_in_password(settings_, email, password); });
  }
  std::expected<void, AccountError> call(std::function<Done()> op) { return run<std::expected<void, AccountError>>(op); }

  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(Clock::system_time{} + std::chrono::seconds(NOW));
  testkit::FakeHttps fake_{{.hosts = {"account.test"}}};
  net::ScopedTransportOverride route_;
  AccountBackendSettings settings_;
};

TEST_F(AccountRestTest, EveryOperationSendsItsMethodPathHeadersAndBody) {
  for (const char* path : {"/auth/v1/verify", "/auth/v1/token"}) fake_.on("POST", path, FakeReply::json(200, TOKEN_REPLY));
  fake_.on("POST", "*", FakeReply::json(200, "{}"));
  fake_.on("PUT", "*", FakeReply::json(200, "{}"));
  const platform::SecretString bearer("at-held");
  // Sent exactly as given: no trimming, no case change.
  const std::string email = " Mixed@Case.TEST ";
  const std::string password = " pass \"word\" ";

  struct Case {
    std::function<bool()> op;
    std::string method, path, query;
    bool bearer;
    nlohmann::json body;
  };
  auto session_op = [&](std::function<SessionReply()> f) {
    return [this, f] { return run<std::expected<StoredSession, AccountError>>(f).has_value(); };
  };
  auto done_op = [&](std::function<Done()> f) { return [this, f] { return call(f).has_value(); }; };
  const Case cases[] = {
      {done_op([&] { return sign_up(settings_, email, password); }), "POST", "/auth/v1/signup", "", false,
       {{"email", email}, {"password", password}}},
      {done_op([&] { return resend_signup_code(settings_, email); }), "POST", "/auth/v1/resend", "", false,
       {{"type", "signup"}, {"email", email}}},
      {session_op([&] { return verify_code(settings_, email, "012345", VerifyKind::Signup); }), "POST",
       "/auth/v1/verify", "", false, {{"type", "signup"}, {"email", email}, {"token", "012345"}}},
      {session_op([&] { return verify_code(settings_, email, "654321", VerifyKind::Recovery); }), "POST",
       "/auth/v1/verify", "", false, {{"type", "recovery"}, {"email", email}, {"token", "654321"}}},
      {session_op([&] { return sign_in_password(settings_, email, password); }), "POST", "/auth/v1/token",
       "grant_type=password", false, {{"email", email}, {"password", password}}},
      {session_op([&] { return account::refresh(settings_, "rt-held"); }), "POST", "/auth/v1/token",
       "grant_type=refresh_token", false, {{"refresh_token", "rt-held"}}},
      {done_op([&] { return logout(settings_, bearer); }), "POST", "/auth/v1/logout", "", true,
       nlohmann::json::object()},
      {done_op([&] { return recover(settings_, email); }), "POST", "/auth/v1/recover", "", false, {{"email", email}}},
      {done_op([&] { return update_password(settings_, bearer, password); }), "PUT", "/auth/v1/user", "", true,
       {{"password", password}}},
      {done_op([&] { return account::touch_activity(settings_, bearer); }), "POST", "/rest/v1/rpc/touch_activity",
       "", true, nlohmann::json::object()},
      {done_op([&] { return delete_account(settings_, bearer); }), "POST", "/functions/v1/delete-account", "", true,
       nlohmann::json::object()},
  };
  for (const Case& c : cases) {
    fake_.clear_requests();
    EXPECT_TRUE(c.op()) << c.path;
    auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 1u) << c.path;
    const auto& r = requests[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.header("apikey"), "pk_test_key") << c.path;
    EXPECT_EQ(r.header("Authorization"), c.bearer ? std::optional<std::string>("Bearer at-held") : std::nullopt)
        << c.path;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    if (c.body.empty()) {
      EXPECT_EQ(r.body, "{}") << c.path;
    } else {
      EXPECT_EQ(nlohmann::json::parse(r.body), c.body) << c.path;
    }
  }
}

TEST_F(AccountRestTest, FailureRepliesBecomeTheirErrorKinds) {
  const std::string html = "<html>" + std::string(150, 'x') + "\xc3\xa9\xc3\xa9" + std::string(100, 'y') + "</html>";
  // 200 characters, the two two-byte letters counted once each.
  const std::string html_prefix = html.substr(0, 202);
  struct Case {
    int status;
    std::string body;
    K kind;
    std::string message;
  };
  std::vector<Case> cases;
  const std::pair<const char*, K> codes[] = {
      {"invalid_credentials", K::InvalidCredentials},   {"invalid_grant", K::InvalidCredentials},
      {"user_already_exists", K::EmailTaken},           {"email_exists", K::EmailTaken},
      {"email_not_confirmed", K::EmailNotConfirmed},    {"otp_disabled", K::OtpInvalid},
      {"bad_code_verifier", K::OtpInvalid},             {"validation_failed", K::OtpInvalid},
      {"otp_expired", K::OtpExpired},                   {"weak_password", K::WeakPassword},
      {"over_request_rate_limit", K::RateLimited},      {"over_email_send_rate_limit", K::RateLimited},
      {"over_sms_send_rate_limit", K::RateLimited},     {"session_expired", K::NotSignedIn},
      {"session_not_found", K::NotSignedIn},            {"refresh_token_not_found", K::NotSignedIn},
      {"refresh_token_already_used", K::NotSignedIn},   {"user_banned", K::NotSignedIn},
  };
  for (const auto& [code, kind] : codes) {
    cases.push_back({400, std::string(R"({"error_code":")") + code + R"(","msg":"whatever"})", kind,
                     AccountError::of(kind).message()});
  }
  cases.push_back({400, R"({"error_code":"Invalid_credentials","msg":"nope"})", K::Server, "server error 400: nope"});
  cases.push_back({422, R"({"error_code":"weak_password","code":422})", K::WeakPassword, "password is too weak"});
  cases.push_back({400, R"({"error":"invalid_grant","error_description":"bad"})", K::InvalidCredentials,
                   "invalid email or password"});
  cases.push_back({500, html, K::Server, "server error 500: " + html_prefix});
  cases.push_back({503, "", K::Server, "server error 503: "});

  for (const Case& c : cases) {
    fake_.on("POST", "/auth/v1/token", FakeReply::json(c.status, c.body), 1);
    auto reply = sign_in();
    ASSERT_FALSE(reply) << c.body;
    EXPECT_EQ(reply.error().kind, c.kind) << c.body;
    EXPECT_EQ(reply.error().message(), c.message) << c.body;
    if (c.kind == K::Server) {
      EXPECT_EQ(reply.error().status, c.status);
    }
  }
}

TEST_F(AccountRestTest, FunctionRepliesAndTheHeartbeatRule) {
  const platform::SecretString bearer("at");
  struct Case {
    const char* path;
    std::string body;
    K kind;
    std::string message;
  };
  const Case cases[] = {
      {"/functions/v1/delete-account", R"({"code":"not_signed_in"})", K::NotSignedIn,
       "your session has expired — sign in again"},
      {"/functions/v1/delete-account", R"({"error_code":"not_signed_in","message":"expired"})", K::Server,
       "server error 401: expired"},
      {"/rest/v1/rpc/touch_activity", R"({"code":"something_else","message":"x"})", K::NotSignedIn,
       "your session has expired — sign in again"},
      {"/rest/v1/rpc/touch_activity", "<html>gateway</html>", K::NotSignedIn, "your session has expired — sign in again"},
  };
  for (const Case& c : cases) {
    fake_.on("POST", c.path, FakeReply::json(401, c.body), 1);
    auto reply = call([&]() -> Done {
      return std::string_view(c.path).starts_with("/functions") ? delete_account(settings_, bearer)
                                                                 : account::touch_activity(settings_, bearer);
    });
    ASSERT_FALSE(reply) << c.path;
    EXPECT_EQ(reply.error().kind, c.kind) << c.body;
    EXPECT_EQ(reply.error().message(), c.message) << c.body;
  }
  // Other statuses of the heartbeat read as a function's failure.
  fake_.on("POST", "/rest/v1/rpc/touch_activity", FakeReply::json(500, R"({"message":"down"})"), 1);
  auto down = call([&] { return account::touch_activity(settings_, bearer); });
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "server error 500: down");
}

TEST_F(AccountRestTest, TokenRepliesMakeSessions) {
  struct Case {
    std::string body;
    std::int64_t expires_at;
  };
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","user":{"id":"u"}})", NOW + 3600},
      {R"({"access_token":"a","refresh_token":"r","expires_in":600,"user":{"id":"u"}})", NOW + 600},
      {R"({"access_token":"a","refresh_token":"r","expires_at":77,"expires_in":600,"user":{"id":"u"}})", 77},
  };
  for (const Case& c : cases) {
    fake_.on("POST", "/auth/v1/token", FakeReply::json(200, c.body), 1);
    auto session = sign_in();
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->expires_at, c.expires_at);
    EXPECT_EQ(session->access_token.expose(), "a");
    EXPECT_EQ(session->email, "");
  }
  // A reply that does not decode is a network failure whose text never repeats a token.
  const std::string secret = "tok-SECRET-0123456789";
  const std::string bad_replies[] = {
      R"({"access_token":"a","refresh_token":"r"})",
      R"({"access_token":")" + secret + R"(","refresh_token":")" + secret + R"(","user":")" + secret + R"("})",
      R"({"access_token":")" + secret + R"(","refresh_token":"r","expires_in":")" + secret + R"(","user":{"id":"u"}})",
      R"([")" + secret + R"(",")" + secret + R"(",")" + secret + R"(",null,{"id":"u"}])",
      R"({"access_token":")" + secret + R"(")",
  };
  for (const std::string& body : bad_replies) {
    fake_.on("POST", "/auth/v1/token", FakeReply::json(200, body), 1);
    auto session = sign_in();
    ASSERT_FALSE(session) << body;
    EXPECT_EQ(session.error().kind, K::Network);
    EXPECT_EQ(session.error().message().find("SECRET"), std::string::npos) << session.error().message();
  }
  fake_.on("POST", "/auth/v1/token", FakeReply::json(200, bad_replies[0]), 1);
  EXPECT_NE(sign_in().error().message().find("missing field `user`"), std::string::npos);
  fake_.on("POST", "/auth/v1/token", FakeReply::json(200, bad_replies[1]), 1);
  EXPECT_EQ(sign_in().error().message(),
            "network error: invalid type: string (value withheld), expected struct UserObject at line 1 column 110");
}

TEST_F(AccountRestTest, RedirectsAreNotFollowed) {
  FakeReply moved = FakeReply::text(302, "");
  moved.headers = {{"Location", "https://account.test/elsewhere"}};
  fake_.on("POST", "/auth/v1/logout", moved);
  fake_.on("POST", "/elsewhere", FakeReply::json(200, "{}"));
  auto reply = call([&] { return logout(settings_, platform::SecretString("at")); });
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "server error 302: ");
  EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(AccountRestTest, TheKeyAndTheBaseAddress) {
  fake_.on("POST", "/auth/v1/recover", FakeReply::json(200, "{}"));
  ::setenv("BRISKLODE_SUPABASE_KEY", " pk_env ", 1);
  EXPECT_TRUE(call([&] { return recover(settings_, "a@x"); }));
  ::setenv("BRISKLODE_SUPABASE_KEY", " \t ", 1);
  EXPECT_TRUE(call([&] { return recover(settings_, "a@x"); }));
  ::unsetenv("BRISKLODE_SUPABASE_KEY");
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The key goes out as set (api_key_from keeps its spaces); an HTTP reader drops the spaces around a
  // header value, so the fake sees it without them.
  EXPECT_EQ(account::api_key(settings_), "pk_test_key");
  EXPECT_EQ(requests[0].header("apikey"), "pk_env");
  EXPECT_EQ(requests[1].header("apikey"), "pk_test_key");

  fake_.clear_requests();
  struct Case {
    std::string base;
    std::string message;
  };
  const Case refused[] = {
      {"", "network error: the account back end is not configured (account_base)"},
      {"http://account.test",
       "network error: the account back end address may not carry credentials: it must use https (plain http only "
       "to this machine) and hold no user name or password"},
      {"https://user:pw@account.test",
       "network error: the account back end address may not carry credentials: it must use https (plain http only "
       "to this machine) and hold no user name or password"},
  };
  for (const Case& c : refused) {
    settings_.base_url = c.base;
    auto reply = call([&] { return recover(settings_, "a@x"); });
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), c.message);
    EXPECT_EQ(AccountIpcError::from_account(reply.error()).code, AccountIpcCode::Network);
  }
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_FALSE(backend_refusal(AccountBackendSettings{.base_url = "http://127.0.0.1:9"}));
}

TEST(AccountTokenRecord, ReadingRules) {
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","user":{"id":"u"}})", true},
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600.0,"user":{"id":"u"}})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_in":"3600","user":{"id":"u"}})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_in":null,"expires_at":null,"user":{"id":"u","email":null}})",
       true},
      {R"({"access_token":"a","refresh_token":"r","user":null})", false},
      {R"({"access_token":"a","refresh_token":"r","user":{"email":"e"}})", false},
      {R"({"access_token":"a","refresh_token":"r","extra":[1,{"x":2}],"user":{"id":"u","more":true}})", true},
      {R"({"Access_token":"a","refresh_token":"r","user":{"id":"u"}})", false},
      {R"(["a","r",null,null,{"id":"u"}])", true},
      {R"(["a","r"])", false},
      {R"(["a","r",null,null,{"id":"u"},null])", false},
      {R"({"access_token":"a","refresh_token":"r","user":{"id":"u"}} {"access_token":"b"})", false},
      {R"({"access_token":"a","access_token":"a","refresh_token":"r","user":{"id":"u"}})", false},
      {" \n\t{\"access_token\":\"a\",\"refresh_token\":\"r\",\"user\":{\"id\":\"u\"}}\r\n ", true},
      {R"("a")", false},
  };
  for (const Case& c : cases) {
    auto reply = read_token_response(c.text);
    EXPECT_EQ(reply.has_value(), c.reads) << c.text << (reply ? "" : " -> " + reply.error().message());
  }
  auto minimal = read_token_response(cases[0].text);
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->expires_at, std::nullopt);
  EXPECT_EQ(minimal->expires_in, std::nullopt);
  EXPECT_EQ(minimal->user.email, std::nullopt);
  auto case_different = read_token_response(cases[7].text);
  ASSERT_FALSE(case_different);
  EXPECT_NE(case_different.error().message().find("missing field `access_token`"), std::string::npos);
}

TEST(AccountStoredSession, TextForm) {
  StoredSession s;
  s.access_token = platform::SecretString("at\"1");
  s.refresh_token = platform::SecretString("rt\\1");
  s.expires_at = -5;
  s.user_id = "u-1";
  s.email = "";
  const std::string text(s.to_json().expose());
  EXPECT_EQ(text, R"({"access_token":"at\"1","refresh_token":"rt\\1","expires_at":-5,"user_id":"u-1","email":""})");
  auto back = StoredSession::from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->access_token.expose(), "at\"1");
  EXPECT_EQ(back->refresh_token.expose(), "rt\\1");
  EXPECT_EQ(back->expires_at, -5);
  EXPECT_EQ(back->email, "");

  // Other members read then dropped; any member order reads; the written order is fixed.
  auto later = StoredSession::from_json(
      R"({"email":"e@x","future":{"a":[1]},"user_id":"u","expires_at":9,"refresh_token":"r","access_token":"a"})");
  ASSERT_TRUE(later);
  EXPECT_EQ(std::string(later->to_json().expose()),
            R"({"access_token":"a","refresh_token":"r","expires_at":9,"user_id":"u","email":"e@x"})");

  const char* refused[] = {
      R"({"access_token":"a","refresh_token":"r","expires_at":9,"user_id":"u"})",
      R"({"access_token":"a","refresh_token":"r","expires_at":"9","user_id":"u","email":"e"})",
      R"({"refresh_token":"r","expires_at":9,"user_id":"u","email":"e"})",
      R"({"access_token":"a","refresh_token":"r","expires_at":9.5,"user_id":"u","email":"e"})",
      "not json",
  };
  for (const char* text : refused) EXPECT_FALSE(StoredSession::from_json(text)) << text;
}

TEST(AccountIpcErrorForm, CodesAndText) {
  const std::pair<K, const char*> kinds[] = {
      {K::Network, "network"},
      {K::InvalidCredentials, "invalid_credentials"},
      {K::EmailTaken, "email_taken"},
      {K::EmailNotConfirmed, "email_not_confirmed"},
      {K::OtpInvalid, "otp_invalid"},
      {K::OtpExpired, "otp_expired"},
      {K::WeakPassword, "weak_password"},
      {K::RateLimited, "rate_limited"},
      {K::NotSignedIn, "not_signed_in"},
      {K::Server, "internal"},
  };
  for (const auto& [kind, code] : kinds) {
    AccountError e = AccountError::of(kind);
    AccountIpcError ipc = AccountIpcError::from_account(e);
    EXPECT_EQ(wire_name(ipc.code), code);
    EXPECT_EQ(ipc.message, e.message());
  }
  AccountIpcError server = AccountIpcError::from_account(AccountError::server("say \"hi\"\n", 418));
  EXPECT_EQ(server.to_json(), R"({"code":"internal","message":"server error 418: say \"hi\"\n"})");
  nlohmann::json value;
  server.to_value(value);
  EXPECT_EQ(value.size(), 2u);
  EXPECT_EQ(value["code"], "internal");

  AccountIpcError keychain =
      AccountIpcError::from_keyring(settings::KeyringError::unavailable("delete session: no bus"));
  EXPECT_EQ(keychain.to_json(), R"({"code":"keychain","message":"OS keychain not available: delete session: no bus"})");
  EXPECT_EQ(AccountIpcError::not_signed_in().to_json(),
            R"({"code":"not_signed_in","message":"you are not signed in"})");
}

}  // namespace
}  // namespace corvane::account
