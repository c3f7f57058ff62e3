// The OpenRouter browser sign-in against a fake OpenRouter and a simulated browser, and the JSON forms
// of its key exchange replies.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/cancellation.h"
#include "base/async/sleep.h"
#include "base/clock.h"
#include "net/form_encoding.h"
#include "net/url.h"
#include "settings/plans/openrouter_oauth.h"
#include "settings/plans/sign_in_addresses.h"
#include "testkit/http_support.h"
#include "testkit/loopback_support.h"

namespace corvane_settings_testing {
namespace {

using namespace std::chrono_literals;
using corvane::ManualClock;
using corvane::settings::Endpoints;
using corvane::settings::OpenRouterSignInError;
using corvane::settings::SecretString;
using corvane::testkit::FakeHttps;
using corvane::testkit::FakeReply;
using corvane::testkit::RawPeer;
namespace openrouter_oauth = corvane::settings::openrouter_oauth;
using Kind = OpenRouterSignInError::Kind;
using Result = std::expected<SecretString, OpenRouterSignInError>;

// Bytes 0, 1, 2, ... on every call: a second source made the same way repeats the first one's texts.
corvane::net::RandomSource counting_random() {
  auto next = std::make_shared<std::uint8_t>(0);
  return [next](std::span<std::uint8_t> out) {
    for (auto& b : out) b = (*next)++;
  };
}

// The loopback address the authorization page sends the browser back to.
struct Callback {
  std::uint16_t port = 0;
  std::string path;
};
Callback callback_of(const std::string& authorize_url) {
  const auto url = corvane::net::Url::parse(authorize_url);
  EXPECT_TRUE(url.has_value());
  for (const auto& [k, v] : corvane::net::form_decode(url->query().value_or(""))) {
    if (k != "callback_url") continue;
    const auto cb = corvane::net::Url::parse(v);
    EXPECT_TRUE(cb.has_value());
    return {cb->port().value_or(0), std::string(cb->path())};
  }
  ADD_FAILURE() << "no callback_url in " << authorize_url;
  return {};
}

struct SignIn {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<std::string> opened;
  std::optional<std::string> opener_failure;
  std::function<void(const Callback&)> browser;  // plays the browser once the page is opened
  std::optional<Result> result;

  corvane::settings::openrouter_oauth::SignInContext context() {
    openrouter_oauth::SignInContext c{
        .opener = [this](const std::string& url) -> std::expected<void, std::string> {
          opened.push_back(url);
          if (opener_failure) return std::unexpected(*opener_failure);
          if (browser) browser(callback_of(url));
          return {};
        },
        .client = corvane::testkit::test_client(),
        .clock = clock,
        .endpoints = Endpoints::built_in(),
        .random = counting_random(),
    };
    return c;
  }
  // Starts the flow raced against `token`, as the connect command runs it.
  void start(corvane::async::CancellationToken token = {}) {
    auto body = [this, token]() -> asio::awaitable<void> {
      auto flow = openrouter_oauth::sign_in(context());
      auto race = openrouter_oauth::poll_sign_in_or_cancel(std::move(flow), token);
      result.emplace(co_await std::move(race));
    };
    corvane::async::spawn(io.get_executor(), "test_sign_in", std::move(body));
  }
  void drain() { corvane::testkit::drain(io); }
};

TEST(OpenRouterSignIn, TradesTheRedirectsCodeForTheKeyAsOpenRouterSentIt) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::optional<std::string> key;
    OpenRouterSignInError error;
    std::string message;
  };
  const Case cases[] = {
      {"a key with spaces, untrimmed", FakeReply::json(200, R"({"key":"  sk-or-v1-abc  ","user_id":"u"})"),
       "  sk-or-v1-abc  ", {}, ""},
      {"a blank key", FakeReply::json(200, R"({"key":" \t "})"), std::nullopt, OpenRouterSignInError::of(Kind::NoKey),
       "OpenRouter's reply carried no key. Nothing was saved."},
      {"an unreadable success", FakeReply::json(201, R"({"key":"a"} trailing)"), std::nullopt,
       OpenRouterSignInError::of(Kind::NoKey), "OpenRouter's reply carried no key. Nothing was saved."},
      {"401", FakeReply::json(401, R"({"error":{"message":"Invalid code","code":401}})"), std::nullopt,
       {Kind::Rejected, "Invalid code", 401},
       "OpenRouter rejected the sign-in. Nothing was saved. Select Connect OpenRouter to try again."},
      {"500 in plain text", FakeReply::text(500, "  upstream broke \n"), std::nullopt,
       {Kind::Rejected, "upstream broke", 500}, "OpenRouter answered the sign-in with HTTP 500. Nothing was saved."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttps fake({.hosts = {"openrouter.ai"}});
    corvane::net::ScopedTransportOverride route({"127.0.0.1", fake.port(), fake.ca_pem()});
    fake.on("POST", "/api/v1/auth/keys", c.reply);

    SignIn s;
    std::string page;
    std::thread browser;
    s.browser = [&](const Callback& cb) {
      browser = std::thread([&page, cb] {
        // A stray request first: answered 404, and the wait goes on.
        RawPeer stray(cb.port);
        stray.send("GET /favicon.ico HTTP/1.1\r\n\r\n");
        EXPECT_EQ(stray.read_to_end().substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
        RawPeer peer(cb.port);
        peer.send("GET " + cb.path + "?code=the-code HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        page = peer.read_to_end();
      });
    };
    auto context = s.context();
    context.clock = corvane::Clock::system();  // the exchange runs on the engine thread: real time
    auto body = [&s, context = std::move(context)]() mutable -> asio::awaitable<void> {
      auto flow = openrouter_oauth::sign_in(std::move(context));
      s.result.emplace(co_await std::move(flow));
    };
    corvane::async::spawn(s.io.get_executor(), "test_sign_in", std::move(body));
    s.io.run();
    if (browser.joinable()) browser.join();

    ASSERT_TRUE(s.result);
    if (c.key) {
      ASSERT_TRUE(s.result->has_value()) << openrouter_oauth::error_message(s.result->error());
      EXPECT_EQ((*s.result)->expose(), *c.key);
    } else {
      ASSERT_FALSE(s.result->has_value());
      EXPECT_EQ(s.result->error(), c.error);
      EXPECT_EQ(openrouter_oauth::error_message(s.result->error()), c.message);
    }
    EXPECT_NE(page.find("Connected. You can close this tab and return to Brisklode."), std::string::npos);

    // The address: a port of the system's choosing and a fresh path of 22 URL-safe characters.
    ASSERT_EQ(s.opened.size(), 1u);
    const Callback cb = callback_of(s.opened[0]);
    EXPECT_NE(cb.port, 0);
    ASSERT_EQ(cb.path.size(), 23u);
    EXPECT_EQ(cb.path.find_first_not_of("/ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 1),
              std::string::npos);
    const auto pkce = corvane::net::pkce::new_pair(counting_random());
    EXPECT_EQ(s.opened[0],
              openrouter_oauth::authorize_url("http://127.0.0.1:" + std::to_string(cb.port) + cb.path, pkce.challenge,
                                              Endpoints::built_in()));

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body,
              R"({"code":"the-code","code_challenge_method":"S256","code_verifier":")" + pkce.verifier + R"("})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  }
}

TEST(OpenRouterSignIn, AnErrorRedirectIsDeclinedWithoutAnExchange) {
  FakeHttps fake({.hosts = {"openrouter.ai"}});
  corvane::net::ScopedTransportOverride route({"127.0.0.1", fake.port(), fake.ca_pem()});
  SignIn s;
  s.start();
  s.drain();
  ASSERT_EQ(s.opened.size(), 1u);
  const Callback cb = callback_of(s.opened[0]);
  RawPeer peer(cb.port);
  peer.send("GET " + cb.path + "?error=access_denied&code=x HTTP/1.1\r\n\r\n");
  s.drain();
  EXPECT_NE(peer.take().find("Sign-in was not completed. You can close this tab."), std::string::npos);
  ASSERT_TRUE(s.result);
  ASSERT_FALSE(s.result->has_value());
  EXPECT_EQ(s.result->error(), OpenRouterSignInError::of(Kind::Declined));
  EXPECT_TRUE(fake.requests().empty());
}

TEST(OpenRouterSignIn, ABrowserThatWillNotOpenIsALocalPortFailure) {
  SignIn s;
  s.opener_failure = "no display";
  s.start();
  s.drain();
  ASSERT_TRUE(s.result);
  ASSERT_FALSE(s.result->has_value());
  EXPECT_EQ(s.result->error(), OpenRouterSignInError::with_text(Kind::LocalPort, "could not open your browser: no display"));
  EXPECT_EQ(openrouter_oauth::error_message(s.result->error()),
            "Could not open a local port to receive OpenRouter's redirect (could not open your browser: no display). "
            "Nothing was saved.");
  // The listener went with the flow.
  RawPeer late(callback_of(s.opened[0]).port);
  EXPECT_FALSE(late.connected());
}

TEST(OpenRouterSignIn, ACancelClosesTheListenerSoALateRedirectFindsNothing) {
  SignIn s;
  corvane::async::CancellationToken token;
  s.start(token);
  s.drain();
  ASSERT_EQ(s.opened.size(), 1u);
  EXPECT_FALSE(s.result);
  token.cancel();
  s.drain();
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.result->error(), OpenRouterSignInError::of(Kind::Cancelled));
  EXPECT_EQ(openrouter_oauth::error_message(s.result->error()),
            "The OpenRouter sign-in was cancelled. Nothing was saved.");
  RawPeer late(callback_of(s.opened[0]).port);
  EXPECT_FALSE(late.connected());
}

TEST(OpenRouterSignIn, FiveMinutesWithoutARedirectTimeOut) {
  SignIn s;
  s.start();
  s.drain();
  s.clock->advance(299s);
  s.drain();
  EXPECT_FALSE(s.result);
  s.clock->advance(1s);
  s.drain();
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.result->error(), OpenRouterSignInError::of(Kind::TimedOut));
  EXPECT_EQ(openrouter_oauth::error_message(s.result->error()),
            "The browser sign-in wasn't completed within 5 minutes. Nothing was saved. Select Connect OpenRouter "
            "to try again.");
}

asio::awaitable<Result> ready_key() { co_return SecretString(std::string_view("sk-or-ready")); }
asio::awaitable<Result> never_done(std::shared_ptr<ManualClock> clock) {
  auto nap = corvane::async::sleep_until(clock, clock->now_steady() + std::chrono::hours(1));
  co_await std::move(nap);
  co_return std::unexpected(OpenRouterSignInError::with_text(Kind::Unreachable, "abandoned"));
}

TEST(OpenRouterSignInRace, AKeyReadyInTheCancelsTurnIsStillDelivered) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  corvane::async::CancellationToken fired;
  fired.cancel();
  std::optional<Result> ready, pending;
  auto a = [&]() -> asio::awaitable<void> {
    auto race = openrouter_oauth::poll_sign_in_or_cancel(ready_key(), fired);
    ready.emplace(co_await std::move(race));
  };
  auto b = [&]() -> asio::awaitable<void> {
    auto race = openrouter_oauth::poll_sign_in_or_cancel(never_done(clock), fired);
    pending.emplace(co_await std::move(race));
  };
  corvane::async::spawn(io.get_executor(), "ready", a);
  corvane::async::spawn(io.get_executor(), "pending", b);
  corvane::testkit::drain(io);
  ASSERT_TRUE(ready && pending);
  ASSERT_TRUE(ready->has_value());
  EXPECT_EQ((*ready)->expose(), "sk-or-ready");
  ASSERT_FALSE(pending->has_value());
  EXPECT_EQ(pending->error(), OpenRouterSignInError::of(Kind::Cancelled));
}

TEST(OpenRouterSignInMessages, EveryKindHasItsText) {
  const std::pair<OpenRouterSignInError, std::string> cases[] = {
      {OpenRouterSignInError::with_text(Kind::LocalPort, "Address already in use"),
       "Could not open a local port to receive OpenRouter's redirect (Address already in use). Nothing was saved."},
      {OpenRouterSignInError::of(Kind::Declined), "You declined the OpenRouter authorization. Nothing was saved."},
      {OpenRouterSignInError::with_text(Kind::Unreachable, "timeout"),
       "Could not reach OpenRouter to finish the sign-in (timeout). Nothing was saved."},
      {{Kind::Rejected, "bad", 400},
       "OpenRouter rejected the sign-in. Nothing was saved. Select Connect OpenRouter to try again."},
      {{Kind::Rejected, "forbidden", 403},
       "OpenRouter rejected the sign-in. Nothing was saved. Select Connect OpenRouter to try again."},
      {{Kind::Rejected, "slow down", 429}, "OpenRouter answered the sign-in with HTTP 429. Nothing was saved."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(openrouter_oauth::error_message(error), text);
}

TEST(OpenRouterKeyReplies, ReadByTheRecordRules) {
  struct Case {
    const char* body;
    std::optional<std::string> key;  // none: NoKey
  };
  const Case success[] = {
      {R"({})", std::nullopt},
      {R"({"key":"   "})", std::nullopt},
      {R"({"key":null})", std::nullopt},
      {R"({"key":"k","extra":{"deep":[1,2]}})", "k"},
      {R"(  ["k"]  )", "k"},
      {R"([null])", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["k","l"])", std::nullopt},
      {R"({"key":"k","key":"k"})", std::nullopt},
      {R"({"Key":"k"})", std::nullopt},
      {R"({"key":7})", std::nullopt},
      {R"("k")", std::nullopt},
      {R"({"key":"k"}{})", std::nullopt},
  };
  for (const auto& c : success) {
    SCOPED_TRACE(c.body);
    const auto got = openrouter_oauth::key_from_success(c.body);
    if (c.key) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->expose(), *c.key);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), OpenRouterSignInError::of(Kind::NoKey));
    }
  }

  struct ErrorCase {
    const char* body;
    std::string text;
  };
  const ErrorCase errors[] = {
      {R"({"error":{"message":"Invalid code"}})", "Invalid code"},
      {R"({"error":{"message":""}})", ""},
      {R"({"error":{"code":400,"message":"m"},"x":1})", "m"},
      {R"([{"message":"m"}])", "m"},
      {R"( {"error":{"code":400}} )", R"({"error":{"code":400}})"},
      {R"( {"error":"nope"} )", R"({"error":"nope"})"},
      {R"({"error":{"message":5}})", R"({"error":{"message":5}})"},
      {R"({"error":null})", R"({"error":null})"},
      {"\n gateway down \t", "gateway down"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.body);
    const auto e = openrouter_oauth::rejection_from(c.body, 502);
    EXPECT_EQ(e, (OpenRouterSignInError{Kind::Rejected, c.text, 502}));
  }
}

}  // namespace
}  // namespace corvane_settings_testing
