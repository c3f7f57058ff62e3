// The HTTP engine and the client profiles against the fake HTTPS server.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <asio/io_context.hpp>

#include <future>
#include <thread>

#include "base/async/sleep.h"
#include "base/clock.h"
#include "testkit/http_support.h"
#include "net/http_client.h"

namespace corvane_net_testing {
namespace {

using namespace corvane::testkit;

namespace http_client = corvane::net::http_client;
namespace http_body = corvane::net::http_body;
using corvane::testkit::FakeHttps;
using corvane::testkit::FakeReply;
using corvane::testkit::FakeRequest;
using namespace std::chrono_literals;

net::Engine& engine() { return **net::Engine::process(); }

class EngineAgainstFake : public ::testing::Test {
 protected:
  FakeHttps fake;
  net::ScopedTransportOverride route{{"127.0.0.1", fake.port(), fake.ca_pem()}};

  void TearDown() override {
    auto stats = engine().settle();
    EXPECT_EQ(stats.slots, 0u) << "an exchange outlived its test";
    EXPECT_EQ(stats.easy_handles, 0u);
  }

  // Status, Location and body of one request, read whole.
  struct Seen {
    int status = 0;
    std::string location;
    std::string body;
    std::string error;
  };
  Seen exchange(const net::Client& client, net::Request request) {
    return run_coro<Seen>([&]() -> asio::awaitable<Seen> {
      Seen seen;
      auto reply = co_await client.send(request);
      if (!reply) {
        seen.error = reply.error().message();
        co_return seen;
      }
      seen.status = reply->status();
      seen.location = std::string(reply->header("location").value_or(""));
      auto body = co_await http_body::read_capped(std::move(*reply), 1 << 20);
      if (body) seen.body = *body;
      else seen.error = body.error().message();
      co_return seen;
    });
  }
};

TEST_F(EngineAgainstFake, ARealHostReachesTheFakeWithItsNameAndCertificateChecked) {
  fake.on("GET", "/api/v1/models", FakeReply::json(200, R"({"data":[]})"));
  auto seen = exchange(test_client(), get("https://openrouter.ai/api/v1/models?x=1"));
  EXPECT_EQ(seen.error, "");
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.body, R"({"data":[]})");
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Host"), "openrouter.ai");
  EXPECT_EQ(log[0].query, "x=1");

  // A name the certificate does not cover is refused, override or not.
  auto refused = exchange(test_client(), get("https://not-covered.example/api/v1/models"));
  EXPECT_TRUE(refused.error.starts_with("TLS failure")) << refused.error;
}

TEST_F(EngineAgainstFake, RedirectsAreHandedBackNotFollowed) {
  FakeReply moved = FakeReply::text(302, "");
  moved.headers = {{"Location", "https://openrouter.ai/elsewhere"}};
  fake.on("GET", "/start", moved).on("GET", "/elsewhere", FakeReply::text(200, "followed"));

  // Following is never configured on a profile: a default config and the shared profile agree.
  for (auto config : {http_client::shared_config(), net::ClientConfig{}}) {
    fake.clear_requests();
    auto seen = exchange(test_client(config), get("https://openrouter.ai/start"));
    EXPECT_EQ(seen.status, 302);
    EXPECT_EQ(seen.location, "https://openrouter.ai/elsewhere");
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

TEST_F(EngineAgainstFake, NoUserAgentUnlessTheCallerSetsOne) {
  fake.on("GET", "/ua", FakeReply::text(200, "ok"));
  auto shared = http_client::shared();
  ASSERT_TRUE(shared.has_value());

  exchange(*shared, get("https://openrouter.ai/ua"));
  net::Request with = get("https://openrouter.ai/ua");
  with.headers = {{"User-Agent", "brisklode/1.2.3"}};
  exchange(*shared, with);
  net::ClientConfig branded = http_client::shared_config();
  branded.user_agent = "brisklode/1.2.3";
  exchange(test_client(branded), get("https://openrouter.ai/ua"));

  auto log = fake.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].header("User-Agent"), std::nullopt);
  EXPECT_EQ(log[1].header("User-Agent"), "brisklode/1.2.3");
  EXPECT_EQ(log[2].header("User-Agent"), "brisklode/1.2.3");
}

TEST_F(EngineAgainstFake, RequestHeadersAndBodyGoOutAsGiven) {
  fake.on("POST", "/echo", [](const FakeRequest& r) { return FakeReply::json(201, r.body); });
  net::Request post = get("https://openrouter.ai/echo");
  post.method = "POST";
  post.body = R"({"q":1})";
  post.headers = {{"Authorization", "Bearer k"}};
  auto seen = exchange(test_client(), post);
  EXPECT_EQ(seen.status, 201);
  EXPECT_EQ(seen.body, R"({"q":1})");
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(log[0].header("Content-Type"), std::nullopt) << "no invented form type";
  EXPECT_EQ(log[0].header("Expect"), std::nullopt);

  // A header that would smuggle a second header line is refused before anything is sent.
  for (const net::Header& bad : {net::Header{"X-Token", "t\r\nX-Admin: yes"}, net::Header{"X-Token", "t\nX"},
                                  net::Header{"X-A\r\nX-B", "v"}, net::Header{"", "v"}}) {
    net::Request smuggling = get("https://openrouter.ai/echo");
    smuggling.headers = {bad};
    auto refused = exchange(test_client(), smuggling);
    EXPECT_TRUE(refused.error.starts_with("error sending request: invalid header")) << refused.error;
  }
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(EngineAgainstFake, CancellingInFlightFreesTheHandleAndTheSlot) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  fake.on("GET", "/no-head", [gate](const FakeRequest&) {
    gate.wait();
    return FakeReply::text(200, "late");
  });
  FakeReply stalls = FakeReply::text(200, "");
  stalls.chunks = {"first", "never read"};
  stalls.before_chunk = [gate](std::size_t) { gate.wait(); };
  fake.on("GET", "/no-end", stalls);
  auto client = test_client();

  // Before the head, through the callback core.
  std::promise<std::expected<net::ResponseHead, net::HttpError>> head;
  auto ex = client.start(get("https://openrouter.ai/no-head"), [&head](auto r) { head.set_value(std::move(r)); });
  while (fake.requests().empty()) std::this_thread::yield();
  EXPECT_EQ(engine().settle().slots, 1u);
  ex->cancel();
  auto cancelled = head.get_future().get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, net::HttpErrorKind::cancelled);
  auto stats = engine().settle();
  EXPECT_EQ(stats.slots, 0u);
  EXPECT_EQ(stats.easy_handles, 0u);

  // Mid-body, through the awaitable face: dropping the Response cancels the request.
  auto first = run_coro<std::string>([&]() -> asio::awaitable<std::string> {
    auto reply = co_await client.send(get("https://openrouter.ai/no-end"));
    if (!reply) co_return reply.error().message();
    EXPECT_EQ(engine().settle().slots, 1u);
    auto chunk = co_await reply->next_chunk();
    co_return (chunk && *chunk) ? **chunk : "no chunk";
  });
  EXPECT_EQ(first, "first");
  stats = engine().settle();
  EXPECT_EQ(stats.slots, 0u);
  EXPECT_EQ(stats.easy_handles, 0u);
  release.set_value();
}

TEST_F(EngineAgainstFake, TheAwaitingCoroutinesCancellationReachesTheRequest) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  fake.on("GET", "/hang", [gate](const FakeRequest&) {
    gate.wait();
    return FakeReply::text(200, "late");
  });
  FakeReply stalls = FakeReply::text(200, "");
  stalls.chunks = {"first", "never read"};
  stalls.before_chunk = [gate](std::size_t) { gate.wait(); };
  fake.on("GET", "/stall", stalls);
  auto client = test_client();

  struct Case {
    const char* name;
    const char* path;
    bool read_first_chunk;  // cancel while awaiting the body rather than the head
  };
  for (const Case& c : {Case{"awaiting the head", "/hang", false}, Case{"awaiting a chunk", "/stall", true}}) {
    fake.clear_requests();
    asio::io_context io;
    asio::cancellation_signal signal;
    std::optional<net::HttpErrorKind> outcome;
    bool got_first = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto reply = co_await client.send(get(std::string("https://openrouter.ai") + c.path));
          if (!reply) {
            outcome = reply.error().kind;
            co_return;
          }
          auto first = co_await reply->next_chunk();
          got_first = first && *first;
          auto next = co_await reply->next_chunk();  // held back by the gate
          outcome = next ? net::HttpErrorKind::send : next.error().kind;
        },
        asio::bind_cancellation_slot(signal.slot(), rethrow_into_test));
    // Let the request reach the server (and the first chunk arrive) before cancelling.
    while (fake.requests().empty()) io.run_one_for(std::chrono::milliseconds(10));
    while (c.read_first_chunk && !got_first) io.run_one_for(std::chrono::milliseconds(10));
    io.poll();
    signal.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_EQ(outcome, net::HttpErrorKind::cancelled) << c.name;
    auto stats = engine().settle();
    EXPECT_EQ(stats.slots, 0u) << c.name;
    EXPECT_EQ(stats.easy_handles, 0u) << c.name;
  }
  release.set_value();
}

TEST_F(EngineAgainstFake, ADeadlineRaceCancelsTheRequestItBeats) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  fake.on("GET", "/hang", [gate](const FakeRequest&) {
    gate.wait();
    return FakeReply::text(200, "late");
  });
  auto client = test_client();
  auto clock = std::make_shared<corvane::ManualClock>();

  asio::io_context io;
  std::optional<std::expected<int, corvane::async::AsyncError>> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto request = [&client]() -> asio::awaitable<std::expected<int, corvane::async::AsyncError>> {
          auto reply = co_await client.send(get("https://openrouter.ai/hang"));
          if (!reply && reply.error().kind == net::HttpErrorKind::cancelled)
            co_return std::unexpected(corvane::async::AsyncError{corvane::async::AsyncError::Kind::cancelled});
          co_return reply ? reply->status() : -1;
        };
        auto at = clock->now_steady() + std::chrono::seconds(30);
        outcome = co_await corvane::async::with_deadline<int>(clock, at, request());
      },
      rethrow_into_test);
  while (fake.requests().empty()) io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_EQ(engine().settle().slots, 1u);
  clock->advance(std::chrono::seconds(30));
  io.run();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().kind, corvane::async::AsyncError::Kind::timed_out);
  auto stats = engine().settle();
  EXPECT_EQ(stats.slots, 0u);
  EXPECT_EQ(stats.easy_handles, 0u);
  release.set_value();
}

TEST_F(EngineAgainstFake, AContextDestroyedMidRequestTakesItsRequestsDown) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  fake.on("GET", "/hang", [gate](const FakeRequest&) {
    gate.wait();
    return FakeReply::text(200, "late");
  });
  auto client = test_client();
  auto frame_gone = std::make_shared<bool>(false);
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&client, frame_gone]() -> asio::awaitable<void> {
          // Set when the coroutine's frame is destroyed, resumed or not.
          std::shared_ptr<void> on_exit(nullptr, [frame_gone](void*) { *frame_gone = true; });
          auto reply = co_await client.send(get("https://openrouter.ai/hang"));
          ADD_FAILURE() << "resumed after its context was destroyed";
        },
        rethrow_into_test);
    while (fake.requests().empty()) io.run_one_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(*frame_gone);
  auto stats = engine().settle();
  EXPECT_EQ(stats.slots, 0u);
  EXPECT_EQ(stats.easy_handles, 0u);
  // The server answering now must find nothing to complete into.
  release.set_value();
}

TEST_F(EngineAgainstFake, TwoHundredConcurrentRequestsComplete) {
  FakeHttps busy({.hosts = {"openrouter.ai"}, .threads = 256});
  net::ScopedTransportOverride to_busy({"127.0.0.1", busy.port(), busy.ca_pem()});
  busy.on("GET", "/n/*", [](const FakeRequest& r) { return FakeReply::text(200, r.path.substr(3)); });
  // No time-outs: under a sanitizer, 200 TLS handshakes at once can outlast the shared 10 s connect limit.
  auto client = test_client();

  asio::io_context io;
  std::vector<std::string> bodies(200);
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto reply = co_await client.send(get("https://openrouter.ai/n/" + std::to_string(i)));
          if (!reply) {
            bodies[i] = reply.error().message();
            co_return;
          }
          auto body = co_await http_body::read_capped(std::move(*reply), 100);
          bodies[i] = body ? *body : body.error().message();
        },
        rethrow_into_test);
  }
  io.run();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(bodies[i], std::to_string(i));
  EXPECT_EQ(busy.requests().size(), 200u);
}

TEST_F(EngineAgainstFake, ASlowReaderPausesTheTransferAndLosesNothing) {
  std::string big;
  for (int i = 0; big.size() < (4u << 20); ++i) big += std::to_string(i) + ",";
  fake.on("GET", "/big", FakeReply::text(200, big));
  auto client = test_client();

  std::string got;
  std::size_t largest_chunk = 0;
  std::size_t paused_seen = 0;
  run_coro<bool>([&]() -> asio::awaitable<bool> {
    auto reply = co_await client.send(get("https://openrouter.ai/big"));
    if (!reply) co_return false;
    // Not reading: the engine must stop pulling once its window is full.
    while ((paused_seen = engine().settle().paused) == 0) std::this_thread::yield();
    for (;;) {
      auto chunk = co_await reply->next_chunk();
      if (!chunk || !*chunk) break;
      largest_chunk = std::max(largest_chunk, (*chunk)->size());
      got += **chunk;
    }
    co_return true;
  });
  EXPECT_EQ(paused_seen, 1u);
  EXPECT_LE(largest_chunk, net::Engine::kWindow);
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
}

// Idle limit: the peer stops mid-body and stays silent until the client has given up on it.
TEST_F(EngineAgainstFake, ASilentPeerFailsTheIdleLimit) {
  auto hold = std::make_shared<std::promise<void>>();
  auto held = hold->get_future().share();
  FakeReply reply = FakeReply::text(200, "");
  reply.chunks = {"first", "second"};
  reply.before_chunk = [held](std::size_t) { held.wait(); };
  fake.on("GET", "/silent", reply);
  auto client = test_client();

  net::Request request = get("https://openrouter.ai/silent");
  request.idle_timeout = 1s;
  std::string first;
  std::optional<net::HttpError> failure;
  run_coro<bool>([&]() -> asio::awaitable<bool> {
    auto r = co_await client.send(request);
    if (!r) co_return false;
    auto a = co_await r->next_chunk();
    if (a && *a) first = **a;
    auto b = co_await r->next_chunk();
    if (!b) failure = b.error();
    co_return true;
  });
  hold->set_value();
  EXPECT_EQ(first, "first");
  ASSERT_TRUE(failure.has_value()) << "the silent transfer was not cut";
  EXPECT_EQ(failure->kind, net::HttpErrorKind::timeout) << failure->message();
}

// A reader that leaves the transfer paused for longer than the idle limit loses nothing: the silence is
// its own, not the peer's.
TEST_F(EngineAgainstFake, APausedReaderIsNotIdle) {
  const std::string big(150 * 1024, 'p');
  auto at_second = std::make_shared<std::promise<void>>();
  auto reached = at_second->get_future();
  FakeReply reply = FakeReply::text(200, "");
  reply.chunks = {big, "end"};
  reply.chunk_delay = 1500ms;
  reply.before_chunk = [at_second](std::size_t) { at_second->set_value(); };
  fake.on("GET", "/paused", reply);
  auto client = test_client();

  net::Request request = get("https://openrouter.ai/paused");
  request.idle_timeout = 1s;
  std::string got;
  std::string error;
  run_coro<bool>([&]() -> asio::awaitable<bool> {
    auto r = co_await client.send(request);
    if (!r) co_return false;
    while (engine().settle().paused == 0) std::this_thread::yield();
    reached.wait();  // the peer has been quiet (and the reader paused) for longer than the limit
    for (;;) {
      auto chunk = co_await r->next_chunk();
      if (!chunk) {
        error = chunk.error().message();
        break;
      }
      if (!*chunk) break;
      got += **chunk;
    }
    co_return true;
  });
  EXPECT_EQ(error, "");
  EXPECT_EQ(got.size(), big.size() + 3);
}

// A body that keeps coming outlives the profile's whole-exchange limit when the request lifts it; the
// same request under the profile's limit is cut.
TEST_F(EngineAgainstFake, ARequestCanLiftTheWholeExchangeLimit) {
  FakeReply reply = FakeReply::text(200, "");
  reply.chunks = {"a", "b", "c", "d", "e", "f"};
  reply.chunk_delay = 300ms;
  fake.on("GET", "/steady", reply);
  net::ClientConfig config;
  config.request_timeout = 1000ms;
  auto client = test_client(config);

  struct Case {
    std::optional<std::chrono::milliseconds> whole;
    std::string body;
    bool timed_out;
  };
  for (const Case& c : {Case{0ms, "abcdef", false}, Case{std::nullopt, "", true}}) {
    net::Request request = get("https://openrouter.ai/steady");
    request.request_timeout = c.whole;
    request.idle_timeout = 1s;
    Seen seen = exchange(client, request);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.error.starts_with("the request timed out"), c.timed_out) << seen.error;
  }
}

// A one-shot plain TCP peer on 127.0.0.1: records the first request line and answers with `reply`.
struct OneShotPeer {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::string request_line;
  std::thread thread;

  explicit OneShotPeer(std::string reply) {
    thread = std::thread([this, reply = std::move(reply)] {
      asio::ip::tcp::socket s = acceptor.accept();
      std::string in;
      asio::error_code ec;
      asio::read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", ec);
      request_line = in.substr(0, in.find("\r\n"));
      asio::write(s, asio::buffer(reply), ec);
    });
  }
  ~OneShotPeer() {
    if (thread.joinable()) thread.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

constexpr const char* kOkReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// A plain TCP peer on 127.0.0.1 that meets the requests it reads, across its connections, with the acts
// given in order: `ok` answers and keeps the connection; `reset` drops the connection with a reset as soon
// as the request's head is read, as a server closing an idle kept-alive connection just then would.
struct ScriptedPeer {
  enum class Act { ok, reset };
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<Act> script;
  std::vector<std::string> request_lines;
  int connections = 0;
  std::thread thread;

  explicit ScriptedPeer(std::vector<Act> acts) : script(std::move(acts)) {
    thread = std::thread([this] {
      std::size_t next = 0;
      while (next < script.size()) {
        asio::ip::tcp::socket s = acceptor.accept();
        ++connections;
        std::string in;
        while (next < script.size()) {
          asio::error_code ec;
          const std::size_t head = asio::read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", ec);
          if (ec) break;  // the client let this connection go
          request_lines.push_back(in.substr(0, in.find("\r\n")));
          if (script[next++] == Act::reset) {
            s.set_option(asio::socket_base::linger(true, 0));
            s.close();
            break;
          }
          std::size_t length = 0;
          if (auto at = in.find("Content-Length: "); at != std::string::npos && at < head)
            length = std::stoul(in.substr(at + 16));
          if (in.size() < head + length) asio::read(s, asio::dynamic_buffer(in), asio::transfer_exactly(head + length - in.size()), ec);
          in.erase(0, head + length);
          asio::write(s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
        }
      }
      // A connection nobody would serve is refused rather than left waiting.
      acceptor.close();
    });
  }
  ~ScriptedPeer() {
    if (thread.joinable()) thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/x"; }
};

TEST(HttpEngineKeptAlive, ARequestFailedOnADroppedKeptAliveConnectionIsSentOnceMoreOnAFreshOne) {
  using Act = ScriptedPeer::Act;
  const std::string big(16u << 20, 'b');  // more than the socket buffers take: the reset meets the send
  struct Case {
    const char* name;
    std::vector<Act> script;
    const char* method;  // of the second request; the first is always a GET that leaves its connection open
    const std::string* body;
    bool second_ok;
    int connections;
  };
  const Case cases[] = {
      {"a GET is sent again on a fresh connection", {Act::ok, Act::reset, Act::ok}, "GET", nullptr, true, 2},
      {"a POST still going out is sent again", {Act::ok, Act::reset, Act::ok}, "POST", &big, true, 2},
      {"only once: a second drop is the caller's", {Act::ok, Act::reset, Act::reset}, "POST", &big, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    auto client = test_client();
    EXPECT_EQ(fetch_capped(client, peer.url(), 100), "ok");
    net::Request second = get(peer.url());
    second.method = c.method;
    if (c.body != nullptr) second.body = *c.body;
    const std::string got = run_coro<std::string>([&]() -> asio::awaitable<std::string> {
      auto reply = co_await client.send(second);
      if (!reply) co_return "error: " + reply.error().message();
      auto body = co_await http_body::read_capped(std::move(*reply), 100);
      co_return body ? *body : "error: " + body.error().message();
    });
    EXPECT_EQ(got == "ok", c.second_ok) << got;
    peer.thread.join();
    EXPECT_EQ(peer.connections, c.connections);
    EXPECT_EQ(peer.request_lines.size(), c.script.size());
  }
  // A connection of the request's own that is dropped is a failure at once.
  ScriptedPeer fresh({Act::reset});
  EXPECT_TRUE(fetch_capped(test_client(), fresh.url(), 100).starts_with("error: "));
  fresh.thread.join();
  EXPECT_EQ(fresh.connections, 1);
}

TEST(HttpEngineProxy, TheProxyComesFromTheEnvironment) {
  // The proxy is asked to tunnel; it refuses, which is enough to show the request went through it.
  OneShotPeer proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ::setenv("https_proxy", ("http://" + proxy.address()).c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto body = fetch_capped(test_client(), "https://catalog.example.test/api/v1/models", 100);
  ::unsetenv("https_proxy");
  proxy.thread.join();
  EXPECT_TRUE(body.starts_with("error: ")) << body;
  EXPECT_EQ(proxy.request_line, "CONNECT catalog.example.test:443 HTTP/1.1");
}

TEST(HttpEngineSchemes, OnlyHttpsOrPlainHttpToThisMachineIsSpoken) {
  // Nothing listens for the refused ones: a refusal must come before any connection or file read.
  const std::string refused = "error: " + corvane::net::HttpError{corvane::net::HttpErrorKind::send,
      "refused address: only https, or plain http to this machine, is allowed", 0}.message();
  for (const char* url : {"file:///etc/hostname", "dict://127.0.0.1:9/d:word", "ftp://127.0.0.1:9/x",
                          "gopher://127.0.0.1:9/", "http://catalog.example.test/api/v1/models",
                          "http://127.0.0.1.example.test/", "not an address", ""}) {
    EXPECT_EQ(fetch_capped(test_client(), url, 100), refused) << url;
  }
  for (const char* host : {"127.0.0.1", "localhost"}) {
    OneShotPeer local(kOkReply);
    const std::string port = std::to_string(local.acceptor.local_endpoint().port());
    EXPECT_EQ(fetch_capped(test_client(), std::string("http://") + host + ":" + port + "/x", 100), "ok") << host;
    EXPECT_EQ(local.request_line, "GET /x HTTP/1.1");
  }
}

TEST(HttpClientProfiles, SharedCarriesItsSettings) {
  const net::ClientConfig config = http_client::shared_config();
  EXPECT_EQ(config.request_timeout, 30s);
  EXPECT_EQ(config.connect_timeout, 10s);
  EXPECT_EQ(config.idle_per_host, 4u);
  EXPECT_EQ(config.user_agent, std::nullopt);
}

net::ClientConfig two_idle() {
  net::ClientConfig c = http_client::shared_config();
  c.idle_per_host = 2;
  return c;
}

TEST(HttpClientProfiles, AreBuiltOnceEvenWhenThreadsRace) {
  http_client::ProfileSlot slot(&two_idle);
  std::vector<std::expected<net::Client, net::HttpError>> got(8, std::unexpected(net::HttpError{}));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&got, &slot, i] { got[i] = slot.get(); });
  for (auto& t : threads) t.join();
  for (const auto& c : got) {
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->same_profile(*got[0]));
  }
  EXPECT_TRUE(slot.get()->same_profile(*got[0]));
  EXPECT_EQ(got[0]->config().idle_per_host, 2u);
  EXPECT_FALSE(http_client::shared()->same_profile(*got[0]));
  EXPECT_TRUE(http_client::shared()->same_profile(*http_client::shared()));
}

}  // namespace
}  // namespace corvane_net_testing
