// Device-code sign-ins: the start requests of the three dialects and what is read from their replies,
// and the poll that waits for the user's approval, scripted request by request on a manual clock.
#include <gtest/gtest.h>

#include <variant>

#include "base/async/cancellation.h"
#include "settings/plans/device_sign_in.h"
#include "sign_in_rig.h"

namespace corvane::settings::device_sign_in_test {

using namespace sign_in_rig;
using Kind = PlanAuthError::Kind;
using Polled = std::expected<PlanTokens, PlanAuthError>;
using Started = std::expected<DeviceStart, PlanAuthError>;

constexpr std::string_view kTokenReply = R"({"access_token":"at","refresh_token":"rt","expires_in":3600})";

class DevicePoll : public SignInRig {
 protected:
  std::int64_t now_secs() const { return clock_->now_millis() / 1000; }

  Rfc8628DeviceStart rfc(std::shared_ptr<PlanEngine> e, std::uint64_t interval, std::int64_t lifetime = 900) {
    Rfc8628DeviceStart s;
    s.config = *plan::device_flow_config(*e);
    s.device_code = SecretString(std::string_view("DC"));
    s.user_code = "ABCD";
    s.verification_uri = "https://x/device";
    s.interval_secs = interval;
    s.expires_at = now_secs() + lifetime;
    return s;
  }
  MiniMaxDeviceStart minimax(std::uint64_t interval_millis) {
    MiniMaxDeviceStart s;
    s.user_code = "MM-1";
    s.verification_uri = "https://x/device";
    s.interval_millis = interval_millis;
    s.expires_at = now_secs() + 900;
    s.code_verifier = SecretString(std::string_view("verifier"));
    return s;
  }
  ChatGptDeviceStart chatgpt() {
    ChatGptDeviceStart s;
    s.device_auth_id = "dev-1";
    s.user_code = "CODE-1";
    s.verification_url = "https://auth.openai.com/codex/device";
    s.interval_secs = 5;
    s.expires_at = now_secs() + 900;
    return s;
  }

  void poll(std::shared_ptr<PlanEngine> e, DeviceStart start, async::CancellationToken stop = {}) {
    auto holder = std::make_shared<DeviceStart>(std::move(start));
    spawn("poll", [this, e, holder]() -> asio::awaitable<void> {
      auto polling = plan::poll_device_sign_in(e, std::move(*holder));
      result_.emplace(co_await std::move(polling));
    }, stop);
  }
  // Seconds since the first request of each request.
  std::vector<double> times() {
    std::vector<double> out;
    for (const auto& s : seen()) out.push_back(std::chrono::duration<double>(s.at - seen().front().at).count());
    return out;
  }

  std::optional<Polled> result_;
};

TEST_F(DevicePoll, Rfc8628SlowDownsGrowTheIntervalAndItIsKept) {
  auto e = engine(PlanProviderId::Xai);
  answer(reply(400, R"({"error":"slow_down"})"));
  answer(reply(400, R"({"error":"slow_down"})"));
  answer(reply(400, R"({"error":"authorization_pending"})"));
  answer(reply(200, std::string(kTokenReply)));
  poll(e, rfc(e, 5));
  ASSERT_EQ(seen().size(), 1u) << "the first request goes out at once";
  for (int i = 0; i < 60 && !result_; ++i) advance(1s);
  ASSERT_TRUE(result_);
  ASSERT_TRUE(result_->has_value()) << result_->error().message();
  EXPECT_EQ((*result_)->access_token.expose(), "at");
  EXPECT_EQ(times(), (std::vector<double>{0, 10, 25, 40}));

  const Seen& first = seen().front();
  EXPECT_EQ(first.request.url, "https://auth.x.ai/oauth2/token");
  EXPECT_EQ(first.request.body,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=xai-client&device_code=DC");
  EXPECT_EQ(first.header("User-Agent"), "brisklode/1.2.3");
}

TEST_F(DevicePoll, KimiSendsItsDeviceHeadersBeforeTheUserAgent) {
  auto e = engine(PlanProviderId::Kimi, false, "device-9");
  answer(reply(200, std::string(kTokenReply)));
  poll(e, rfc(e, 5));
  ASSERT_TRUE(result_ && result_->has_value());
  const auto& headers = seen().front().request.headers;
  ASSERT_GE(headers.size(), 3u);
  EXPECT_EQ(seen().front().header("x-msh-device-id"), "device-9");
  EXPECT_EQ(headers[headers.size() - 2].name, "User-Agent");
  EXPECT_EQ(seen().front().request.url, "https://auth.kimi.com/api/oauth/token");
}

TEST_F(DevicePoll, Rfc8628AnswersThatEndThePoll) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"expired_token", 400, R"({"error":"expired_token"})", Kind::TimedOut, "the sign-in was not completed in time"},
      {"access_denied with description", 400, R"({"error":"access_denied","error_description":"User said no"})",
       Kind::NotCompleted, "the sign-in was not completed: User said no"},
      {"access_denied alone", 400, R"({"error":"access_denied"})", Kind::NotCompleted,
       "the sign-in was not completed: the sign-in was refused"},
      {"authorization_denied", 403, R"({"error":"authorization_denied"})", Kind::NotCompleted,
       "the sign-in was not completed: the sign-in was refused"},
      {"a 200 naming an error goes to the token reader", 200, R"({"error":"authorization_pending"})", Kind::BadResponse,
       "the sign-in service returned a response Brisklode could not read"},
      {"invalid_grant with description", 400, R"({"error":"invalid_grant","error_description":"code used"})",
       Kind::Rejected, "code used"},
      {"400 that is not JSON", 400, "<html>bad</html>", Kind::Rejected, "the sign-in service returned status 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen().clear();
    result_.reset();
    auto e = engine(PlanProviderId::Xai);
    answer(reply(c.status, c.body));
    poll(e, rfc(e, 5));
    ASSERT_TRUE(result_);
    ASSERT_FALSE(result_->has_value());
    EXPECT_EQ(result_->error().kind, c.kind);
    EXPECT_EQ(result_->error().message(), c.message);
    EXPECT_EQ(seen().size(), 1u);
  }
}

TEST_F(DevicePoll, LimitsAreCheckedBeforeEachRequest) {
  // An expiry already passed: nothing is sent.
  auto e = engine(PlanProviderId::Xai);
  poll(e, rfc(e, 5, 0));
  ASSERT_TRUE(result_);
  EXPECT_EQ(result_->error().kind, Kind::TimedOut);
  EXPECT_TRUE(seen().empty());

  // The poll's own 1,200 s end it before a later expiry: requests at 0 and 600, none at 1,200.
  result_.reset();
  for (int i = 0; i < 3; ++i) answer(reply(400, R"({"error":"authorization_pending"})"));
  poll(e, rfc(e, 600, 86'400));
  advance(600s);
  EXPECT_FALSE(result_);
  advance(600s);
  ASSERT_TRUE(result_);
  EXPECT_EQ(result_->error().message(), "the sign-in was not completed in time");
  EXPECT_EQ(times(), (std::vector<double>{0, 600}));
}

TEST_F(DevicePoll, ACancelDuringTheSleepSendsNothingMore) {
  auto e = engine(PlanProviderId::Xai);
  answer(reply(400, R"({"error":"authorization_pending"})"));
  async::CancellationToken stop;
  poll(e, rfc(e, 5), stop);
  ASSERT_EQ(seen().size(), 1u);
  stop.cancel();
  drain();
  ASSERT_TRUE(result_);
  EXPECT_EQ(result_->error().kind, Kind::Cancelled);
  advance(60s);
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(DevicePoll, ChatGptWaitsOnItsPendingCodeThenExchangesTheApprovedCode) {
  auto e = engine(PlanProviderId::ChatGpt);
  const std::string pending = R"({"error":{"code":"deviceauth_authorization_pending","message":"wait"}})";
  answer(reply(403, pending));
  answer(reply(403, pending));
  answer(reply(200, R"({"authorization_code":"ac-1","code_challenge":"ch-1","code_verifier":"ver-1"})"));
  answer(reply(200, chatgpt_grant()));
  poll(e, chatgpt());
  advance(5s);
  advance(5s);
  ASSERT_TRUE(result_);
  ASSERT_TRUE(result_->has_value()) << result_->error().message();
  EXPECT_EQ((*result_)->account_id, "acc-1");
  EXPECT_EQ((*result_)->label, "me@example.com");
  EXPECT_EQ((*result_)->expires_at, kFarExp);
  ASSERT_EQ(seen().size(), 4u);
  EXPECT_EQ(times(), (std::vector<double>{0, 5, 10, 10}));
  EXPECT_EQ(seen()[0].request.url, "https://auth.openai.com/api/accounts/deviceauth/token");
  EXPECT_EQ(seen()[0].request.body, R"({"device_auth_id":"dev-1","user_code":"CODE-1"})");
  EXPECT_EQ(seen()[0].header("User-Agent"), "<none>");
  EXPECT_EQ(seen()[3].request.url, "https://auth.openai.com/oauth/token");
  EXPECT_EQ(seen()[3].request.body,
            R"({"client_id":"app_test","code":"ac-1","code_verifier":"ver-1","grant_type":"authorization_code",)"
            R"("redirect_uri":"https://auth.openai.com/deviceauth/callback"})");
}

TEST_F(DevicePoll, ChatGptAnswersThatEndThePoll) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"another 403 code", 403, R"({"error":{"code":"deviceauth_denied","message":"denied by user"}})", "denied by user"},
      {"a 403 without code", 403, "", "the OpenAI sign-in service returned status 403"},
      {"a refresh-dead code", 400, R"({"error":{"code":"refresh_token_reused"}})",
       "your sign-in has expired — connect the account again"},
      {"an approval without code_challenge", 200, R"({"authorization_code":"ac","code_verifier":"v"})",
       "the sign-in service returned a response Brisklode could not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen().clear();
    result_.reset();
    answer(reply(c.status, c.body));
    poll(engine(PlanProviderId::ChatGpt), chatgpt());
    ASSERT_TRUE(result_);
    ASSERT_FALSE(result_->has_value());
    EXPECT_EQ(result_->error().message(), c.message);
    EXPECT_EQ(seen().size(), 1u);
  }
}

TEST_F(DevicePoll, MiniMaxWaitsOnPendingAnswersOfEitherKindAndKeepsItsMilliseconds) {
  auto e = engine(PlanProviderId::MiniMax);
  answer(reply(200, R"({"status":"pending"})"));
  answer(reply(400, R"({"error":"authorization_pending"})"));
  answer(reply(400, R"({"error":"slow_down"})"));
  answer(reply(200, R"({"status":"success","access_token":"at","refresh_token":"rt","expired_in":3600})"));
  poll(e, minimax(2500));
  for (int i = 0; i < 30 && !result_; ++i) advance(500ms);
  ASSERT_TRUE(result_);
  ASSERT_TRUE(result_->has_value()) << result_->error().message();
  EXPECT_EQ(times(), (std::vector<double>{0, 2.5, 5, 12.5}));
  EXPECT_EQ(seen()[0].request.url, "https://api.minimax.io/oauth2/token");
  EXPECT_EQ(seen()[0].request.body,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=mm-client&user_code=MM-1"
            "&code_verifier=verifier");
  EXPECT_EQ(seen()[0].header("User-Agent"), "brisklode/1.2.3");
}

TEST_F(DevicePoll, MiniMaxAnswersThatEndThePoll) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"a 200 without status", 200, R"({"access_token":"at","refresh_token":"rt"})",
       "MiniMax did not report a successful sign-in"},
      {"authorization_denied is not MiniMax's", 400,
       R"({"error":"authorization_denied","error_description":"not here"})", "not here"},
      {"access_denied", 400, R"({"error":"access_denied"})", "the sign-in was not completed: the sign-in was refused"},
      {"expired_token", 400, R"({"error":"expired_token"})", "the sign-in was not completed in time"},
      {"an error status without members", 502, "", "the sign-in service returned status 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen().clear();
    result_.reset();
    answer(reply(c.status, c.body));
    poll(engine(PlanProviderId::MiniMax), minimax(2000));
    ASSERT_TRUE(result_);
    ASSERT_FALSE(result_->has_value());
    EXPECT_EQ(result_->error().message(), c.message);
  }
}

// ---- the start requests ----

class DeviceStartTest : public DevicePoll {
 protected:
  Started start(std::shared_ptr<PlanEngine> e) {
    std::optional<Started> out;
    spawn("start", [&out, e]() -> asio::awaitable<void> {
      auto starting = plan::request_device_start(e);
      out.emplace(co_await std::move(starting));
    });
    EXPECT_TRUE(out);
    return std::move(*out);
  }
};

TEST(DeviceNumbers, ChatGptIntervalText) {
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {"5", 5}, {" +7 ", 7}, {"0", 1}, {"-3", 1}, {"5s", 1}, {"", 1}, {std::nullopt, 1},
      {"+", 1}, {"++5", 1}, {"99999999999999999999", 1}, {"18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& [text, secs] : cases) EXPECT_EQ(plan::device_numbers::chatgpt_interval(text), secs) << text.value_or("<none>");
  EXPECT_EQ(plan::device_numbers::chatgpt_expiry("2030-01-01T00:00:00Z", 100), 1893456000);
  EXPECT_EQ(plan::device_numbers::chatgpt_expiry("soon", 100), 1000);
  EXPECT_EQ(plan::device_numbers::chatgpt_expiry(std::nullopt, 100), 1000);
}

TEST_F(DeviceStartTest, ChatGptAsksForAUserCode) {
  answer(reply(200, R"({"device_auth_id":"d1","user_code":"U-1","interval":"+7","expires_at":null})"));
  auto started = start(engine(PlanProviderId::ChatGpt));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const auto& s = std::get<ChatGptDeviceStart>(*started);
  EXPECT_EQ(s.interval_secs, 7u);
  EXPECT_EQ(s.expires_at, now_secs() + 900);
  EXPECT_EQ(s.verification_url, "https://auth.openai.com/codex/device");
  EXPECT_EQ(seen()[0].request.url, "https://auth.openai.com/api/accounts/deviceauth/usercode");
  EXPECT_EQ(seen()[0].request.body, R"({"client_id":"app_test"})");
  auto prompt = plan::device_record(*started);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->verification_url_complete, std::nullopt);

  answer(reply(200, R"({"device_auth_id":"d1","user_code":"U-1","interval":5})"));
  EXPECT_EQ(start(engine(PlanProviderId::ChatGpt)).error().kind, Kind::BadResponse) << "a numeric interval";
  answer(reply(400, R"({"error":{"code":"refresh_token_expired"}})"));
  EXPECT_EQ(start(engine(PlanProviderId::ChatGpt)).error().kind, Kind::Expired);
  answer(reply(503, ""));
  EXPECT_EQ(start(engine(PlanProviderId::ChatGpt)).error().message(), "the OpenAI sign-in service returned status 503");
}

TEST_F(DeviceStartTest, Rfc8628NumbersAndAddresses) {
  struct Case {
    std::string members;
    std::uint64_t interval;
    std::int64_t lifetime;
  };
  const Case cases[] = {
      {R"("interval":0)", 5, 900},        {R"("interval":-1)", 5, 900},
      {R"("interval":"abc")", 5, 900},    {"", 5, 900},
      {R"("interval":0.5)", 1, 900},      {R"("interval":"10")", 10, 900},
      {R"("expires_in":"600")", 5, 600},  {R"("expires_in":-5,"interval":2)", 2, 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    std::string body = R"({"device_code":"dc","user_code":"U","verification_uri":"https://x/d")";
    if (!c.members.empty()) body += "," + c.members;
    answer(reply(200, body + "}"));
    auto started = start(engine(PlanProviderId::Xai));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    const auto& s = std::get<Rfc8628DeviceStart>(*started);
    EXPECT_EQ(s.interval_secs, c.interval);
    EXPECT_EQ(s.expires_at, now_secs() + c.lifetime);
  }
  const Seen& request = seen().back();
  EXPECT_EQ(request.request.url, "https://auth.x.ai/oauth2/device/code");
  EXPECT_EQ(request.request.body, "client_id=xai-client&scope=openid+profile+email+offline_access+grok-cli%3Aaccess+api%3Aaccess");
  EXPECT_EQ(request.header("User-Agent"), "brisklode/1.2.3");

  // Kimi has no scopes.
  answer(reply(200, R"({"device_code":"dc","user_code":"U","verification_uri":"https://x/d"})"));
  ASSERT_TRUE(start(engine(PlanProviderId::Kimi)).has_value());
  EXPECT_EQ(seen().back().request.body, "client_id=kimi-client");

  struct Uris {
    std::string members;
    std::optional<std::string> url;
    std::optional<std::string> complete;
  };
  const Uris uris[] = {
      {R"("verification_uri":"  ","verification_uri_complete":"https://x/c")", "https://x/c", std::nullopt},
      {R"("verification_uri":"https://x/d","verification_uri_complete":"https://x/d")", "https://x/d", std::nullopt},
      {R"("verification_uri":"https://x/d","verification_uri_complete":"https://x/c")", "https://x/d", "https://x/c"},
      {R"("verification_uri":" ","verification_uri_complete":"")", std::nullopt, std::nullopt},
  };
  for (const auto& u : uris) {
    SCOPED_TRACE(u.members);
    answer(reply(200, R"({"device_code":"dc","user_code":"U",)" + u.members + "}"));
    auto started = start(engine(PlanProviderId::Kimi));
    ASSERT_TRUE(started.has_value());
    auto prompt = plan::device_record(*started);
    if (!u.url) {
      ASSERT_FALSE(prompt);
      EXPECT_EQ(prompt.error().kind, Kind::BadResponse);
      continue;
    }
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->verification_url, *u.url);
    EXPECT_EQ(prompt->verification_url_complete, u.complete);
  }

  answer(reply(400, R"({"error":"invalid_client"})"));
  EXPECT_EQ(start(engine(PlanProviderId::Kimi)).error().message(), "invalid_client");
  answer(reply(200, R"({"user_code":"U"})"));
  EXPECT_EQ(start(engine(PlanProviderId::Kimi)).error().kind, Kind::BadResponse);
}

// MiniMax's start reply, echoing the state the request sent.
Answer minimax_reply(std::string members, bool echo = true) {
  return [members = std::move(members), echo](const net::Request& request) {
    std::string state = "not-it";
    for (const auto& [k, v] : net::form_decode(request.body)) {
      if (k == "state" && echo) state = v;
    }
    std::string body = R"({"user_code":"M","verification_uri":"https://mm/d","state":")" + state + "\"";
    if (!members.empty()) body += "," + members;
    return Sent(SignInReply{200, body + "}"});
  };
}

TEST_F(DeviceStartTest, MiniMaxNumbersPkceAndStateEcho) {
  struct Case {
    std::string members;
    std::optional<std::int64_t> expires_at;  // none: now + the lifetime below
    std::int64_t lifetime;
    std::uint64_t interval;
  };
  const Case cases[] = {
      {R"("expired_in":600)", std::nullopt, 600, 5000},
      {R"("expired_in":1700000000)", 1700000000, 0, 5000},
      {R"("expired_in":1.7e12)", 1700000000, 0, 5000},
      {R"("expired_in":"1700000000000")", 1700000000, 0, 5000},
      {"", std::nullopt, 900, 5000},
      {R"("interval":500)", std::nullopt, 900, 2000},
      {R"("interval":3000)", std::nullopt, 900, 3000},
      {R"("interval":0)", std::nullopt, 900, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    answer(minimax_reply(c.members));
    auto started = start(engine(PlanProviderId::MiniMax));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    const auto& s = std::get<MiniMaxDeviceStart>(*started);
    EXPECT_EQ(s.expires_at, c.expires_at.value_or(now_secs() + c.lifetime));
    EXPECT_EQ(s.interval_millis, c.interval);
  }

  const Seen& request = seen().back();
  EXPECT_EQ(request.request.url, "https://api.minimax.io/oauth2/device/code");
  const auto form = request.form();
  ASSERT_EQ(form.size(), 5u);
  const char* keys[] = {"client_id", "scope", "code_challenge", "code_challenge_method", "state"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(form[i].first, keys[i]);
  EXPECT_EQ(form[1].second, "openid profile coding_plan");
  EXPECT_EQ(form[2].second.size(), 43u);
  EXPECT_EQ(form[4].second.size(), 43u);
  answer(minimax_reply(""));
  auto started = start(engine(PlanProviderId::MiniMax));
  ASSERT_TRUE(started.has_value());
  const auto& verifier = std::get<MiniMaxDeviceStart>(*started).code_verifier;
  EXPECT_EQ(verifier.size(), 86u);
  EXPECT_EQ(net::pkce::challenge_of(verifier.expose()), seen().back().form()[2].second);

  answer(minimax_reply(R"("expired_in":0)"));
  EXPECT_EQ(start(engine(PlanProviderId::MiniMax)).error().kind, Kind::BadResponse);
  answer(minimax_reply("", false));
  EXPECT_EQ(start(engine(PlanProviderId::MiniMax)).error().kind, Kind::VerificationFailed);
  answer(reply(200, R"({"user_code":"M","verification_uri":"https://mm/d"})"));
  EXPECT_EQ(start(engine(PlanProviderId::MiniMax)).error().kind, Kind::VerificationFailed) << "no state at all";
}

}  // namespace corvane::settings::device_sign_in_test
