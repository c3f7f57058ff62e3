// The fake HTTPS server's own behaviour: what later tests of every provider lean on.
#include <gtest/gtest.h>

#include <semaphore>

#include "testkit/http_support.h"

namespace corvane_net_testing {
namespace {

using namespace corvane::testkit;

using corvane::testkit::FakeHttps;
using corvane::testkit::FakeReply;
using corvane::testkit::FakeRequest;
using namespace std::chrono_literals;

class FakeHttpsTest : public ::testing::Test {
 protected:
  FakeHttps fake{{.hosts = {"api.example.test"}}};
  net::ScopedTransportOverride route{{"127.0.0.1", fake.port(), fake.ca_pem()}};
  net::Client client = test_client();

  struct Seen {
    int status = 0;
    std::vector<std::string> chunks;
    std::string error;
  };
  Seen call(net::Request request) {
    return run_coro<Seen>([&]() -> asio::awaitable<Seen> {
      Seen seen;
      auto reply = co_await client.send(request);
      if (!reply) {
        seen.error = reply.error().message();
        co_return seen;
      }
      seen.status = reply->status();
      for (;;) {
        auto chunk = co_await reply->next_chunk();
        if (!chunk) {
          seen.error = chunk.error().message();
          break;
        }
        if (!*chunk) break;
        seen.chunks.push_back(**chunk);
      }
      co_return seen;
    });
  }
  Seen get_path(const std::string& path) { return call(get("https://api.example.test" + path)); }
  static std::string joined(const Seen& s) {
    std::string out;
    for (const auto& c : s.chunks) out += c;
    return out;
  }
};

TEST_F(FakeHttpsTest, RoutesAnswerInOrderWithUseLimitsAndPrefixes) {
  fake.on("GET", "/v1/thing", FakeReply::text(503, "busy"), 2)
      .on("GET", "/v1/thing", FakeReply::text(200, "ready"))
      .on("GET", "/v1/*", FakeReply::text(200, "prefix"))
      .on("GET", "/v1/thing", FakeReply::text(200, "shadowed"))
      .on("POST", "/v1/thing", FakeReply::text(201, "made"));

  struct Step {
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  const Step steps[] = {
      {"GET", "/v1/thing", 503, "busy"},  {"GET", "/v1/thing", 503, "busy"},
      {"GET", "/v1/thing", 200, "ready"}, {"GET", "/v1/thing?q=1", 200, "ready"},
      {"GET", "/v1/other", 200, "prefix"}, {"POST", "/v1/thing", 201, "made"},
      {"GET", "/v2/thing", 404, "no route for GET /v2/thing"},
  };
  for (const auto& step : steps) {
    net::Request r = get("https://api.example.test" + step.path);
    r.method = step.method;
    if (step.method == "POST") r.body = "{}";
    auto seen = call(r);
    EXPECT_EQ(seen.status, step.status) << step.method << " " << step.path;
    EXPECT_EQ(joined(seen), step.body) << step.method << " " << step.path;
  }
}

TEST_F(FakeHttpsTest, LogsEveryRequestAsItArrived) {
  fake.on("POST", "/log", [](const FakeRequest& r) { return FakeReply::json(200, r.body); });
  net::Request r = get("https://api.example.test/log?a=1&b=2");
  r.method = "POST";
  r.headers = {{"Authorization", "Bearer t"}, {"x-userid", "u1"}};
  r.body = R"({"k":"v"})";
  call(r);
  get_path("/unrouted");

  auto log = fake.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/log");
  EXPECT_EQ(log[0].query, "a=1&b=2");
  EXPECT_EQ(log[0].header("authorization"), "Bearer t");
  EXPECT_EQ(log[0].header("X-UserId"), "u1");
  EXPECT_EQ(log[0].body, R"({"k":"v"})");
  EXPECT_EQ(log[1].path, "/unrouted");
  fake.clear_requests();
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(FakeHttpsTest, DelayedRepliesArriveWhole) {
  FakeReply slow = FakeReply::text(200, "");
  slow.head_delay = 20ms;
  slow.chunk_delay = 30ms;
  slow.chunks = {"one ", "two ", "three"};
  fake.on("GET", "/slow", slow);
  FakeReply late = FakeReply::json(200, "{}");
  late.head_delay = 30ms;
  fake.on("GET", "/late", late);

  auto seen = get_path("/slow");
  EXPECT_EQ(seen.error, "");
  EXPECT_EQ(joined(seen), "one two three");
  EXPECT_EQ(joined(get_path("/late")), "{}");
}

TEST_F(FakeHttpsTest, EventsStreamOneByOne) {
  // The server writes each event only after the reader has taken the one before, so the events can
  // only arrive if they are streamed rather than buffered whole.
  std::counting_semaphore<16> taken(0);
  FakeReply events = FakeReply::sse({R"({"n":1})", R"({"n":2})", "[DONE]"});
  events.before_chunk = [&taken](std::size_t) { taken.acquire(); };
  fake.on("POST", "/v1/chat/completions", events);

  std::vector<std::string> got = run_coro<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    net::Request r = get("https://api.example.test/v1/chat/completions");
    r.method = "POST";
    r.body = "{}";
    auto reply = co_await client.send(r);
    if (!reply) co_return out;
    for (;;) {
      auto chunk = co_await reply->next_chunk();
      if (!chunk || !*chunk) break;
      out.push_back(**chunk);
      taken.release();
    }
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n", "data: [DONE]\n\n"}));
}

TEST_F(FakeHttpsTest, AbruptCloseBreaksTheBody) {
  FakeReply sized = FakeReply::text(200, "0123456789");
  sized.close_after = 4;
  FakeReply streamed = FakeReply::sse({"a", "b", "c"});
  streamed.close_after = 9;  // "data: a\n\n" and nothing more
  FakeReply at_start = FakeReply::text(200, "whole");
  at_start.close_after = 0;
  fake.on("GET", "/sized", sized).on("GET", "/streamed", streamed).on("GET", "/at-start", at_start);

  for (const char* path : {"/sized", "/streamed", "/at-start"}) {
    auto seen = get_path(path);
    EXPECT_EQ(seen.status, 200) << path;
    EXPECT_TRUE(seen.error.starts_with("error reading response body")) << path << ": " << seen.error;
  }
  EXPECT_EQ(joined(get_path("/sized")), "0123");
  EXPECT_EQ(joined(get_path("/streamed")), "data: a\n\n");
}

// Guards a hang: a fake destroyed before its server thread started listening used to lose its stop()
// and wait forever in its destructor. The check is that the loop returns at all; a regression shows as
// this test running into its CTest time-out (no timer here). Fifty rounds make the early-stop window
// likely to be hit.
TEST(FakeHttpsLifetime, DestroyedRightAfterConstructionShutsDown) {
  for (int i = 0; i < 50; ++i) {
    FakeHttps fake{{.hosts = {"api.example.test"}}};
  }
}

}  // namespace
}  // namespace corvane_net_testing
