// The upstream exchange end to end: a fake provider on the real host (through the transport override
// and the fake's CA) answers the router's one POST; each status becomes its RouterError with its WARN
// records, Retry-After dated on a manual clock, and good bodies read up to their cap.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "print.h"
#include "router/non_streaming.h"
#include "router/router_hooks.h"
#include "router/upstream_http.h"
#include "settings/endpoint_kind.h"
#include "testkit/http_support.h"

namespace corvane::router::upstream_exchange_test {

using namespace std::chrono_literals;
using settings::EndpointKind;
using testkit::FakeHttps;
using testkit::FakeReply;

constexpr std::string_view kTarget = "corvane_router";
constexpr std::string_view kWarn = "upstream HTTP error";
constexpr std::string_view kDrainWarn = "failed to drain upstream error body";
const std::string kDash = "\xE2\x80\x94";

class CountingObserver : public CreditObserver {
 public:
  void on_out_of_credits() override { ++out_of_credits; }
  void on_call_succeeded() override { ++succeeded; }
  std::atomic<int> out_of_credits{0};
  std::atomic<int> succeeded{0};
};

struct Outcome {
  std::expected<std::string, RouterError> result = std::string();
  std::vector<log::Record> records;  // from corvane_router only
};

// A fake provider on openrouter.ai, a client with no redirect rule (as the router's), a manual clock
// set to a real date so HTTP dates mean something.
struct Exchange {
  FakeHttps fake{{.hosts = {"openrouter.ai"}}};
  net::ScopedTransportOverride route{{"127.0.0.1", fake.port(), fake.ca_pem()}};
  net::Client client = testkit::test_client();
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(Clock::system_time(std::chrono::seconds(1'700'000'000)));
  std::shared_ptr<CountingObserver> observer = std::make_shared<CountingObserver>();

  Outcome post(std::string path, EndpointKind kind = EndpointKind::OpenRouter,
               std::shared_ptr<const settings::SecretString> key = nullptr) {
    if (!key) key = std::make_shared<const settings::SecretString>("sk-or-test");
    log::Capture capture;
    Outcome out;
    out.result = testkit::run_coro<std::expected<std::string, RouterError>>(
        [&]() -> asio::awaitable<std::expected<std::string, RouterError>> {
          auto op = non_streaming::send(client, "https://openrouter.ai", path, key, R"({"input":["a"]})", "m/model",
                                        "openrouter:auto", kind, observer, clock);
          auto r = co_await std::move(op);
          co_return r;
        });
    for (auto& r : capture.records())
      if (r.target == kTarget) out.records.push_back(std::move(r));
    return out;
  }
};

RouterError bad(std::string text) { return RouterError(RouterError::BadRequest{std::move(text)}); }

FakeReply with_header(FakeReply r, std::string name, std::string value) {
  r.headers.emplace_back(std::move(name), std::move(value));
  return r;
}

TEST(UpstreamExchange, SendsOnePostWithBearerAndJson) {
  Exchange x;
  x.fake.on("POST", "/api/v1/embeddings", FakeReply::json(200, R"({"data":[]})"));
  auto key = std::make_shared<const settings::SecretString>("sk-or-test");
  std::weak_ptr<const settings::SecretString> held = key;
  auto out = x.post("/api/v1/embeddings", EndpointKind::OpenRouter, std::move(key));
  ASSERT_TRUE(out.result.has_value()) << out.result.error().short_text();
  EXPECT_EQ(*out.result, R"({"data":[]})");
  EXPECT_TRUE(held.expired()) << "the call let go of the key";
  EXPECT_EQ(x.observer->succeeded, 1);
  EXPECT_TRUE(out.records.empty());
  const auto reqs = x.fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/embeddings");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-or-test");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), std::nullopt);
  EXPECT_EQ(reqs[0].body, R"({"input":["a"]})");
}

TEST(UpstreamExchange, StatusTable) {
  struct Case {
    const char* name;
    EndpointKind kind;
    FakeReply reply;
    RouterError error;
    bool warns = true;
  };
  const std::string big(100'000, 'x');
  const auto plan_text = [&](std::string who) { return who + " session expired " + kDash + " reconnect your account in Settings"; };
  const auto rate = [](EndpointKind k, std::optional<std::chrono::nanoseconds> wait) {
    return RouterError(RouterError::RateLimited{k, wait, std::nullopt});
  };
  const auto retry = [](std::string value) { return with_header(FakeReply::text(429, "slow down"), "Retry-After", std::move(value)); };
  std::vector<Case> cases = {
      {"401 openrouter", EndpointKind::OpenRouter, FakeReply::json(401, R"({"error":{"message":"No auth"}})"),
       RouterError::Auth{EndpointKind::OpenRouter, "openrouter rejected api key"}, false},
      {"401 chatgpt", EndpointKind::OpenAiPlan, FakeReply::text(401, big),
       RouterError::Auth{EndpointKind::OpenAiPlan, plan_text("chatgpt")}, false},
      {"401 xai", EndpointKind::XaiPlan, FakeReply::text(401, ""),
       RouterError::Auth{EndpointKind::XaiPlan, plan_text("xAI")}, false},
      {"401 kimi", EndpointKind::KimiPlan, FakeReply::text(401, "no"),
       RouterError::Auth{EndpointKind::KimiPlan, plan_text("Kimi")}, false},
      {"401 minimax", EndpointKind::MinimaxPlan, FakeReply::text(401, "no"),
       RouterError::Auth{EndpointKind::MinimaxPlan, plan_text("MiniMax")}, false},
      {"402 with detail", EndpointKind::OpenRouter,
       FakeReply::json(402, R"({"error":{"message":"Insufficient credits"}})"),
       RouterError::InsufficientCredits{"openrouter HTTP 402: request rejected (Insufficient credits)"}},
      {"402 with an empty body", EndpointKind::OpenRouter, FakeReply::text(402, ""),
       RouterError::InsufficientCredits{"openrouter HTTP 402: request rejected"}},
      {"403 chatgpt is a plan problem", EndpointKind::OpenAiPlan, FakeReply::text(403, ""),
       RouterError::Auth{EndpointKind::OpenAiPlan,
                         "your ChatGPT plan is not currently serving Codex models " + kDash +
                             " check the subscription on your account (openai_plan HTTP 403: authentication failed)"}},
      {"403 openrouter", EndpointKind::OpenRouter, FakeReply::text(403, ""), bad("openrouter HTTP 403: authentication failed")},
      {"403 xai", EndpointKind::XaiPlan, FakeReply::text(403, ""), bad("xai_plan HTTP 403: authentication failed")},
      {"403 kimi", EndpointKind::KimiPlan, FakeReply::text(403, ""), bad("kimi_plan HTTP 403: authentication failed")},
      {"403 minimax", EndpointKind::MinimaxPlan, FakeReply::text(403, ""), bad("minimax_plan HTTP 403: authentication failed")},
      {"429 without Retry-After", EndpointKind::OpenRouter, FakeReply::text(429, ""), rate(EndpointKind::OpenRouter, std::nullopt)},
      {"429 Retry-After 0", EndpointKind::OpenRouter, retry("0"), rate(EndpointKind::OpenRouter, 1s)},
      {"429 Retry-After +7", EndpointKind::OpenRouter, retry("+7"), rate(EndpointKind::OpenRouter, 7s)},
      {"429 Retry-After 900", EndpointKind::OpenRouter, retry("900"), rate(EndpointKind::OpenRouter, 300s)},
      {"429 Retry-After -1", EndpointKind::OpenRouter, retry("-1"), rate(EndpointKind::OpenRouter, std::nullopt)},
      {"429 Retry-After a word", EndpointKind::OpenRouter, retry("later"), rate(EndpointKind::OpenRouter, std::nullopt)},
      {"429 Retry-After a past date", EndpointKind::OpenRouter, retry("Tue, 14 Nov 2023 22:00:00 GMT"),
       rate(EndpointKind::OpenRouter, 1s)},
      {"429 Retry-After ten minutes ahead", EndpointKind::OpenRouter, retry("Tue, 14 Nov 2023 22:23:20 GMT"),
       rate(EndpointKind::OpenRouter, 300s)},
      {"429 Retry-After a minute ahead", EndpointKind::KimiPlan, retry("Tue, 14 Nov 2023 22:14:20 GMT"),
       rate(EndpointKind::KimiPlan, 60s)},
      {"429 chatgpt with an exhausted window", EndpointKind::OpenAiPlan,
       with_header(with_header(FakeReply::text(429, ""), "x-codex-primary-used-percent", "100"),
                   "x-codex-primary-reset-at", "1700000900"),
       RouterError::RateLimited{EndpointKind::OpenAiPlan, std::nullopt, 1'700'000'900}},
      {"429 openrouter ignores codex headers", EndpointKind::OpenRouter,
       with_header(with_header(FakeReply::text(429, ""), "x-codex-primary-used-percent", "100"),
                   "x-codex-primary-reset-at", "1700000900"),
       rate(EndpointKind::OpenRouter, std::nullopt)},
      {"500", EndpointKind::OpenRouter, FakeReply::text(500, "boom"),
       RouterError::UpstreamUnavailable{"m/model", "openrouter:auto"}},
      {"503 from a plan", EndpointKind::MinimaxPlan, FakeReply::text(503, ""),
       RouterError::UpstreamUnavailable{"m/model", "openrouter:auto"}},
      {"599", EndpointKind::OpenRouter, FakeReply::text(599, ""),
       RouterError::UpstreamUnavailable{"m/model", "openrouter:auto"}},
      {"400 not JSON has no detail", EndpointKind::OpenRouter, FakeReply::text(400, "<html>nope</html>"),
       bad("openrouter HTTP 400: bad request")},
      {"400 with a plan's error body", EndpointKind::XaiPlan,
       FakeReply::json(400, R"({"error":{"message":"model not found"}})"),
       bad("xai_plan HTTP 400: bad request (model not found)")},
      {"404", EndpointKind::OpenRouter, FakeReply::text(404, ""), bad("openrouter HTTP 404: request rejected")},
      {"301 is not followed", EndpointKind::OpenRouter,
       with_header(FakeReply::text(301, ""), "Location", "https://openrouter.ai/elsewhere"),
       bad("openrouter HTTP 301: request rejected")},
      {"418", EndpointKind::OpenRouter, FakeReply::text(418, ""), bad("openrouter HTTP 418: request rejected")},
  };
  // One fake for the whole table (making its CA is the slow part): each case on a path of its own.
  Exchange x;
  x.fake.on("GET", "/elsewhere", FakeReply::text(200, "followed"));
  for (std::size_t i = 0; i < cases.size(); ++i) x.fake.on("POST", "/case/" + std::to_string(i), cases[i].reply);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    x.fake.clear_requests();
    x.observer = std::make_shared<CountingObserver>();
    auto out = x.post("/case/" + std::to_string(i), c.kind);
    ASSERT_FALSE(out.result.has_value()) << c.name;
    EXPECT_EQ(out.result.error(), c.error) << c.name << ": " << out.result.error().short_text();
    std::size_t warns = 0;
    for (const auto& r : out.records) warns += r.message == kWarn;
    EXPECT_EQ(warns, c.warns ? 1u : 0u) << c.name;
    EXPECT_EQ(x.fake.requests().size(), 1u) << c.name << ": exactly one request, no retry, no redirect";
    const bool credits = c.error.kind() == RouterError::Kind::InsufficientCredits;
    EXPECT_EQ(x.observer->out_of_credits, credits ? 1 : 0) << c.name;
    EXPECT_EQ(x.observer->succeeded, 0) << c.name;
  }
}

TEST(UpstreamExchange, WarnRecordFieldsInOrder) {
  Exchange x;
  x.fake.on("POST", "/big", FakeReply::text(400, std::string(100'000, 'x')));
  x.fake.on("POST", "/utf8", FakeReply::text(422, "caf\xC3\xA9 \xFF"));
  auto out = x.post("/big");
  ASSERT_EQ(out.records.size(), 1u);
  const log::Record& r = out.records[0];
  EXPECT_EQ(r.level, log::Level::warn);
  EXPECT_EQ(r.message, kWarn);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"status", "400"},   {"endpoint", "openrouter"}, {"model", "m/model"}, {"upstream", "openrouter:auto"},
      {"body_len", "65536"}, {"reason", "openrouter HTTP 400: bad request"}};
  EXPECT_EQ(r.fields, expected);

  // body_len counts the text after repair: the stray byte becomes U+FFFD's three bytes.
  auto mended = x.post("/utf8");
  ASSERT_EQ(mended.records.size(), 1u);
  EXPECT_EQ(*mended.records[0].field("body_len"), "9");
}

TEST(UpstreamExchange, BodyThatBreaksOff) {
  Exchange x;
  FakeReply cut = FakeReply::json(500, std::string(4000, 'x'));
  cut.close_after = 10;
  x.fake.on("POST", "/500", cut);
  FakeReply cut401 = cut;
  cut401.status = 401;
  x.fake.on("POST", "/401", cut401);

  auto out = x.post("/500");
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error(), RouterError(RouterError::UpstreamUnavailable{"m/model", "openrouter:auto"}));
  ASSERT_EQ(out.records.size(), 2u);
  EXPECT_EQ(out.records[0].message, kDrainWarn);
  ASSERT_EQ(out.records[0].fields.size(), 2u);
  EXPECT_EQ(out.records[0].fields[0], (std::pair<std::string, std::string>{"status", "500"}));
  EXPECT_EQ(out.records[0].fields[1].first, "error");
  EXPECT_FALSE(out.records[0].fields[1].second.empty());
  EXPECT_EQ(out.records[1].message, kWarn);
  EXPECT_EQ(*out.records[1].field("body_len"), "0");
  EXPECT_EQ(*out.records[1].field("reason"), "openrouter HTTP 500: upstream server error");

  // A 401 whose body breaks off is still the endpoint's sign-in error, and still silent.
  auto auth = x.post("/401", EndpointKind::XaiPlan);
  ASSERT_FALSE(auth.result.has_value());
  EXPECT_EQ(auth.result.error().kind(), RouterError::Kind::Auth);
  EXPECT_TRUE(auth.records.empty());
}

TEST(UpstreamExchange, SuccessBodies) {
  constexpr std::size_t kCap = 16u << 20;
  Exchange x;
  x.fake.on("POST", "/whole", FakeReply::text(200, std::string(kCap, 'a')));
  x.fake.on("POST", "/over", FakeReply::text(201, std::string(kCap, 'a') + "b"));
  FakeReply broken = FakeReply::text(200, std::string(4000, 'c'));
  broken.close_after = 100;
  x.fake.on("POST", "/broken", broken);

  auto whole = x.post("/whole");
  ASSERT_TRUE(whole.result.has_value());
  EXPECT_EQ(whole.result->size(), kCap);
  auto over = x.post("/over");
  ASSERT_TRUE(over.result.has_value());
  EXPECT_EQ(over.result->size(), kCap);
  EXPECT_EQ(over.result->back(), 'a');
  EXPECT_EQ(x.observer->succeeded, 2);

  // The observer hears of the success before the body is read, so a body that then breaks off leaves
  // it told; the call fails as a transport error, with no WARN.
  auto cut = x.post("/broken");
  ASSERT_FALSE(cut.result.has_value());
  EXPECT_EQ(cut.result.error().kind(), RouterError::Kind::Network);
  EXPECT_EQ(x.observer->succeeded, 3);
  EXPECT_TRUE(cut.records.empty());
}

TEST(UpstreamExchange, TransportFailureIsNetwork) {
  FakeHttps fake{{.hosts = {"openrouter.ai"}}};
  // Nothing listens on port 1 of the loopback: the connection is refused.
  net::ScopedTransportOverride route{{"127.0.0.1", 1, fake.ca_pem()}};
  net::Client client = testkit::test_client();
  auto observer = std::make_shared<CountingObserver>();
  log::Capture capture;
  auto result = testkit::run_coro<std::expected<std::string, RouterError>>(
      [&]() -> asio::awaitable<std::expected<std::string, RouterError>> {
        auto op = non_streaming::send(client, "https://openrouter.ai", "/api/v1/rerank",
                                      std::make_shared<const settings::SecretString>("k"), "{}", "m", "u",
                                      EndpointKind::OpenRouter, observer);
        auto r = co_await std::move(op);
        co_return r;
      });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), RouterError::Kind::Network);
  EXPECT_TRUE(result.error().short_text().starts_with("network: could not connect")) << result.error().short_text();
  EXPECT_EQ(capture.count(kTarget, kWarn), 0u);
  EXPECT_EQ(observer->succeeded + observer->out_of_credits, 0);
}

}  // namespace corvane::router::upstream_exchange_test
