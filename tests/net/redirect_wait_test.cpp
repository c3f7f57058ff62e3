// The loopback redirect listener over real sockets: every request it may meet, the limits on what it
// holds, and how the wait ends.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/cancellation.h"
#include "base/clock.h"
#include "base/log/log.h"
#include "net/form_encoding.h"
#include "net/loopback.h"
#include "net/oauth_callback.h"
#include "testkit/http_support.h"
#include "testkit/loopback_support.h"

namespace corvane_net_testing {
namespace {

using namespace std::chrono_literals;
using corvane::ManualClock;
using corvane::net::RedirectOutcome;
using corvane::net::RedirectWaitParams;
using corvane::testkit::RawPeer;
namespace loopback = corvane::net::loopback;
namespace oauth_callback = corvane::net::oauth_callback;
using O = RedirectOutcome;

constexpr const char* kAllowed = "https://allowed.example";

RedirectWaitParams test_params(bool with_cancel_path = true) {
  RedirectWaitParams p;
  if (with_cancel_path) p.cancel_path = "/cancel";
  p.callback_path = "/auth/callback";
  p.success_text = "Signed in.";
  p.failure_text = "Not signed in.";
  p.allowed_origins = {kAllowed};
  return p;
}

const std::string kStatus404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kSuccessPage = loopback::html_page_answer("Signed in.", {});
const std::string kFailurePage = loopback::html_page_answer("Not signed in.", {});
const std::string kCors =
    "Access-Control-Allow-Origin: https://allowed.example\r\nAccess-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\nAccess-Control-Allow-Private-Network: true\r\nVary: Origin\r\n";

// One wait on a listener of its own, run on the test thread.
class Wait {
 public:
  explicit Wait(RedirectWaitParams params = test_params()) {
    auto listener = corvane::testkit::loopback_listener(io_);
    port_ = listener.local_endpoint().port();
    auto body = [this, listener = std::move(listener), params = std::move(params)]() mutable -> asio::awaitable<void> {
      auto wait = oauth_callback::wait_for_redirect(std::move(listener), std::move(params), clock_);
      outcome_ = co_await std::move(wait);
    };
    corvane::async::spawn(io_.get_executor(), "test_wait", std::move(body), stop_);
    drain();
  }
  ~Wait() { cancel(); }

  std::uint16_t port() const { return port_; }
  void drain() { corvane::testkit::drain(io_); }
  void advance(std::chrono::nanoseconds by) {
    clock_->advance(by);
    drain();
  }
  void cancel() {
    stop_.cancel();
    drain();
  }
  const std::optional<RedirectOutcome>& outcome() const { return outcome_; }
  // Sends `request` on a new connection and gives what came back once everything settled.
  std::string exchange(std::string_view request) {
    RawPeer peer(port_);
    peer.send(request);
    drain();
    std::string reply = peer.take();
    EXPECT_TRUE(peer.closed()) << "the connection stays open after the reply";
    return reply;
  }

 private:
  asio::io_context io_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  corvane::async::CancellationToken stop_;
  std::uint16_t port_ = 0;
  std::optional<RedirectOutcome> outcome_;
};

TEST(RedirectWait, AnswersEachRequestAndSettlesOnlyOnTheRedirect) {
  struct Case {
    const char* name;
    bool cancel_path;
    std::string request;
    std::string reply;
    std::optional<RedirectOutcome> outcome;
  };
  const auto get = [](std::string target, std::string headers = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
  };
  const Case cases[] = {
      {"code and state", true, get("/auth/callback?code=abc&state=xyz"), kSuccessPage,
       O::with_code("abc", "xyz")},
      {"an error with its description, decoded", true,
       get("/auth/callback?error=access_denied&error_description=User%20cancelled"), kFailurePage,
       O::with_text(O::Kind::NotCompleted, "User cancelled")},
      {"an error alone", true, get("/auth/callback?error=access_denied"), kFailurePage,
       O::with_text(O::Kind::NotCompleted, "access_denied")},
      {"an error wins over a code", true, get("/auth/callback?code=abc&error=denied+by+user"), kFailurePage,
       O::with_text(O::Kind::NotCompleted, "denied by user")},
      {"the later of two codes", true, get("/auth/callback?code=1&code=2"), kSuccessPage,
       O::with_code("2", std::nullopt)},
      {"an empty code is a code", true, get("/auth/callback?code="), kSuccessPage, O::with_code("", std::nullopt)},
      {"the callback without a query", true, get("/auth/callback"), kStatus404, std::nullopt},
      {"the callback with neither code nor error", true, get("/auth/callback?state=s"), kStatus404, std::nullopt},
      {"a favicon", true, get("/favicon.ico"), kStatus404, std::nullopt},
      {"the cancel path", true, get("/cancel"),
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", O::of(O::Kind::Cancelled)},
      {"cancel without a cancel path", false, get("/cancel"), kStatus404, std::nullopt},
      {"a preflight from an allowed origin", true,
       "OPTIONS /auth/callback HTTP/1.1\r\nOrigin: https://allowed.example\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n" + kCors + "\r\n", std::nullopt},
      {"a preflight from another origin", true, "options /auth/callback HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", std::nullopt},
      {"ORIGIN in capitals with spaces around its value", true,
       get("/auth/callback?code=c", "ORIGIN :   https://allowed.example  \r\n"),
       loopback::html_page_answer("Signed in.", loopback::cors_headers(kAllowed, {kAllowed})),
       O::with_code("c", std::nullopt)},
      {"a header after the blank line is not read", true,
       get("/favicon.ico") + "Origin: https://allowed.example\r\n\r\n", kStatus404, std::nullopt},
      {"HEAD gets the whole page", true, "HEAD /auth/callback?code=h HTTP/1.1\r\n\r\n", kSuccessPage,
       O::with_code("h", std::nullopt)},
      {"POST is routed by path", true, "POST /auth/callback?code=p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       kSuccessPage, O::with_code("p", std::nullopt)},
      {"a target that forms no URL", true, get(":99999"),
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", std::nullopt},
      {"two requests on one connection: one reply, for the first", true,
       get("/favicon.ico") + get("/auth/callback?code=second"), kStatus404, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wait wait(test_params(c.cancel_path));
    EXPECT_EQ(wait.exchange(c.request), c.reply);
    EXPECT_EQ(wait.outcome(), c.outcome);
    if (!c.outcome) {
      // The wait goes on: the redirect still settles it.
      EXPECT_EQ(wait.exchange(get("/auth/callback?code=late")), kSuccessPage);
      EXPECT_EQ(wait.outcome(), O::with_code("late", std::nullopt));
    }
  }
}

TEST(RedirectWait, AssemblesAHeadSentInPiecesAndAnswersASilentClientAfterFiveSeconds) {
  Wait wait;
  RawPeer split(wait.port());
  RawPeer silent(wait.port());
  for (std::string_view piece : {"GET /fav", "icon.ico HTTP/1.1\r\n", "Host: x\r\n\r"}) {
    split.send(piece);
    wait.drain();
    EXPECT_EQ(split.take(), "");
  }
  split.send("\n");
  wait.drain();
  EXPECT_EQ(split.take(), kStatus404);

  // The silent one is still waiting for its five seconds; "/" is not the callback.
  EXPECT_EQ(silent.take(), "");
  wait.advance(4999ms);
  EXPECT_EQ(silent.take(), "");
  wait.advance(1ms);
  EXPECT_EQ(silent.take(), kStatus404);
  EXPECT_TRUE(silent.closed());
  EXPECT_EQ(wait.outcome(), std::nullopt);
}

TEST(RedirectWait, DropsConnectionsInProgressOnceTheRedirectArrived) {
  Wait wait;
  RawPeer half(wait.port());
  half.send("GET /favicon.ico HTTP/1.1\r\n");
  wait.drain();
  EXPECT_EQ(wait.exchange("GET /auth/callback?code=c HTTP/1.1\r\n\r\n"), kSuccessPage);
  EXPECT_EQ(wait.outcome(), O::with_code("c", std::nullopt));
  half.take();
  EXPECT_TRUE(half.closed());
  EXPECT_EQ(half.received(), "");
}

TEST(RedirectWait, ParsesOnlyTheFirstSixteenKibibytesOfAHead) {
  Wait wait;
  RawPeer peer(wait.port());
  // Never ends its head: answered at once once past the limit, from the request line already read.
  peer.send("GET /auth/callback?code=big HTTP/1.1\r\nX-Filler: " + std::string(64 * 1024, 'a'));
  wait.drain();
  EXPECT_EQ(peer.take(), kSuccessPage);
  EXPECT_EQ(wait.outcome(), O::with_code("big", std::nullopt));
}

TEST(RedirectWait, ServesAThirtyThirdConnectionOnlyOnceOneOfThirtyTwoIsDone) {
  Wait wait;
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (int i = 0; i < 32; ++i) idle.push_back(std::make_unique<RawPeer>(wait.port()));
  wait.drain();
  RawPeer late(wait.port());
  late.send("GET /auth/callback?code=33 HTTP/1.1\r\n\r\n");
  wait.drain();
  EXPECT_EQ(late.take(), "");
  EXPECT_EQ(wait.outcome(), std::nullopt);

  idle[7]->send("GET /favicon.ico HTTP/1.1\r\n\r\n");
  wait.drain();
  EXPECT_EQ(idle[7]->take(), kStatus404);
  EXPECT_EQ(late.take(), kSuccessPage);
  EXPECT_EQ(wait.outcome(), O::with_code("33", std::nullopt));
}

TEST(RedirectWait, TimesOutAfterItsLimitAndFreesThePort) {
  Wait wait;
  RawPeer idle(wait.port());
  wait.advance(299s);
  EXPECT_EQ(wait.outcome(), std::nullopt);
  wait.advance(1s);
  EXPECT_EQ(wait.outcome(), O::of(O::Kind::TimedOut));
  // Closed with the wait: no reply for a connection in progress, and the port binds again.
  idle.take();
  EXPECT_TRUE(idle.closed());
  EXPECT_EQ(idle.received(), "");
  asio::io_context io;
  asio::error_code ec;
  asio::ip::tcp::acceptor again(io);
  again.open(asio::ip::tcp::v4());
  again.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  again.bind({asio::ip::make_address_v4("127.0.0.1"), wait.port()}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(RedirectWait, ALimitPastTheClocksRangeMeansNoLimit) {
  RedirectWaitParams params = test_params();
  params.time_limit = std::chrono::nanoseconds::max();
  Wait wait(params);
  wait.advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(wait.outcome(), std::nullopt);
  EXPECT_EQ(wait.exchange("GET /auth/callback?code=z HTTP/1.1\r\n\r\n"), kSuccessPage);
}

TEST(RedirectWait, CancellingTheWaitClosesTheListenerAndItsConnections) {
  corvane::log::Capture logs;
  Wait wait;
  RawPeer pending(wait.port());
  wait.drain();
  wait.cancel();
  EXPECT_EQ(wait.outcome(), O::of(O::Kind::Cancelled));
  pending.take();
  EXPECT_TRUE(pending.closed());
  EXPECT_EQ(pending.received(), "");
  RawPeer late(wait.port());
  EXPECT_FALSE(late.connected());
  // Only a cancel request is logged, not the caller's own cancellation.
  EXPECT_EQ(logs.count("corvane_net::loopback", "a local request cancelled the sign-in redirect wait"), 0u);
}

TEST(RedirectWait, LogsACancelRequestWithItsPort) {
  corvane::log::Capture logs;
  Wait wait;
  wait.exchange(corvane::net::loopback::cancel_request(wait.port()));
  EXPECT_EQ(wait.outcome(), O::of(O::Kind::Cancelled));
  const auto records = logs.records();
  ASSERT_EQ(logs.count("corvane_net::loopback", "a local request cancelled the sign-in redirect wait"), 1u);
  for (const auto& r : records) {
    if (r.target == "corvane_net::loopback") {
      ASSERT_NE(r.field("port"), nullptr);
      EXPECT_EQ(*r.field("port"), std::to_string(wait.port()));
    }
  }
}

TEST(LoopbackHead, ReadsTheRequestLineAndTheFirstOrigin) {
  struct Case {
    std::string bytes;
    loopback::RequestHead head;
  };
  const Case cases[] = {
      {"", {"", "", std::nullopt}},
      {"GET", {"GET", "", std::nullopt}},
      {"  GET \t /x   HTTP/1.1 extra\r\n", {"GET", "/x", std::nullopt}},
      {"GET /x\nOrigin:a\nOrigin: b\n\n", {"GET", "/x", "a"}},
      {"GET /x\r\nNoColon\r\nX-Origin: z\r\norigin:\r\n\r\n", {"GET", "/x", ""}},
      {"GET /x\r\n   \r\nOrigin: late\r\n", {"GET", "/x", std::nullopt}},
      {"GET /\xFF\r\n", {"GET", "/\xEF\xBF\xBD", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto head = loopback::parse_head(c.bytes);
    EXPECT_EQ(head.method, c.head.method);
    EXPECT_EQ(head.target, c.head.target);
    EXPECT_EQ(head.origin, c.head.origin);
  }
}

TEST(LoopbackCors, FiveHeadersForAListedOriginOnly) {
  const std::vector<std::string> allowed = {"https://a.example", "https://b.example"};
  const auto headers = loopback::cors_headers("https://b.example", allowed);
  ASSERT_EQ(headers.size(), 5u);
  EXPECT_EQ(headers[0].name, "Access-Control-Allow-Origin");
  EXPECT_EQ(headers[0].value, "https://b.example");
  EXPECT_TRUE(loopback::cors_headers("https://B.example", allowed).empty());
  EXPECT_TRUE(loopback::cors_headers(std::nullopt, allowed).empty());
  EXPECT_TRUE(loopback::cors_headers("https://a.example", {}).empty());
}

TEST(FormDecode, ReadsPairsAsBrowsersDo) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    Pairs pairs;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"flag&=v", {{"flag", ""}, {"", "v"}}},
      {"k=a+b%20c%2B", {{"k", "a b c+"}}},
      {"k=%zz%4&x=%E2%80%94", {{"k", "%zz%4"}, {"x", "\xE2\x80\x94"}}},
      {"k=%FF", {{"k", "\xEF\xBF\xBD"}}},
      {"a=b=c", {{"a", "b=c"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::net::form_decode(c.text), c.pairs) << c.text;
}

TEST(LoopbackCancelRequest, IsByteExact) {
  EXPECT_EQ(loopback::cancel_request(1455), "GET /cancel HTTP/1.1\r\nHost: 127.0.0.1:1455\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace corvane_net_testing
