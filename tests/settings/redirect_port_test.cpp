// Binding a fixed redirect port: asking an older listener of ours to let go, giving up on one that
// does not, and refusing at once on other bind failures.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <memory>
#include <optional>

#include "base/async/cancellation.h"
#include "base/clock.h"
#include "base/log/log.h"
#include "net/loopback.h"
#include "net/oauth_callback.h"
#include "settings/plans/redirect_port.h"
#include "testkit/loopback_support.h"

namespace corvane_settings_testing {
namespace {

using namespace std::chrono_literals;
using corvane::ManualClock;
using corvane::settings::PlanAuthError;
using corvane::testkit::drain;
using corvane::testkit::RawPeer;
using tcp = asio::ip::tcp;
using Bound = std::expected<std::optional<tcp::acceptor>, PlanAuthError>;

// One call of the binder on the test thread, with its binds counted.
class Binder {
 public:
  Binder(asio::io_context& io, std::shared_ptr<ManualClock> clock) : io_(io), clock_(std::move(clock)) {}

  void start(std::uint16_t port, bool ask_to_stop, corvane::settings::RedirectBind bind =
                                                       corvane::settings::default_redirect_bind()) {
    auto counted = [this, bind = std::move(bind)](const asio::any_io_executor& ex, std::uint16_t p) {
      ++binds_;
      return bind(ex, p);
    };
    auto body = [this, port, ask_to_stop, counted = std::move(counted)]() mutable -> asio::awaitable<void> {
      auto op = corvane::settings::bind_redirect_port(port, ask_to_stop, clock_, std::move(counted));
      result_.emplace(co_await std::move(op));
    };
    corvane::async::spawn(io_.get_executor(), "test_bind", std::move(body), stop_);
    drain(io_);
  }
  // Moves the clock in steps of the retry gap until the call is over; the number of steps taken.
  int run_out() {
    int steps = 0;
    while (!result_ && steps < 20) {
      clock_->advance(200ms);
      drain(io_);
      ++steps;
    }
    return steps;
  }
  void cancel() {
    stop_.cancel();
    drain(io_);
  }

  int binds() const { return binds_; }
  std::optional<Bound>& result() { return result_; }

 private:
  asio::io_context& io_;
  std::shared_ptr<ManualClock> clock_;
  corvane::async::CancellationToken stop_;
  int binds_ = 0;
  std::optional<Bound> result_;
};

struct BinderTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Binder binder{io, clock};
};

std::size_t pending_connections(tcp::acceptor& holder) {
  holder.non_blocking(true);
  std::size_t n = 0;
  for (;;) {
    asio::error_code ec;
    tcp::socket s(holder.get_executor());
    holder.accept(s, ec);
    if (ec) return n;
    ++n;
  }
}

TEST_F(BinderTest, AFreePortBindsAtOnce) {
  const std::uint16_t port = corvane::testkit::loopback_listener(io).local_endpoint().port();
  binder.start(port, true);
  ASSERT_TRUE(binder.result());
  ASSERT_TRUE(binder.result()->has_value());
  ASSERT_TRUE(binder.result()->value().has_value());
  EXPECT_EQ(binder.result()->value()->local_endpoint().port(), port);
  EXPECT_EQ(binder.binds(), 1);
}

TEST_F(BinderTest, AnOlderListenerThatQuitsOnCancelGivesThePortUp) {
  auto held = corvane::testkit::loopback_listener(io);
  const std::uint16_t port = held.local_endpoint().port();
  std::optional<corvane::net::RedirectOutcome> older;
  corvane::net::RedirectWaitParams params;
  params.cancel_path = "/cancel";
  params.callback_path = "/auth/callback";
  auto body = [&, held = std::move(held)]() mutable -> asio::awaitable<void> {
    auto wait = corvane::net::oauth_callback::wait_for_redirect(std::move(held), params, clock);
    older = co_await std::move(wait);
  };
  corvane::async::spawn(io.get_executor(), "older_wait", std::move(body));
  drain(io);

  binder.start(port, true);
  EXPECT_EQ(older, corvane::net::RedirectOutcome::of(corvane::net::RedirectOutcome::Kind::Cancelled));
  EXPECT_FALSE(binder.result()) << "binds only after the retry gap";
  EXPECT_EQ(binder.run_out(), 1);
  ASSERT_TRUE(binder.result()->has_value());
  ASSERT_TRUE(binder.result()->value().has_value());
  EXPECT_EQ(binder.binds(), 2);
}

TEST_F(BinderTest, AHolderThatIgnoresTheCancelLeavesNoListenerAfterTenTries) {
  for (const bool ask : {true, false}) {
    SCOPED_TRACE(ask ? "asking" : "not asking");
    auto holder = corvane::testkit::loopback_listener(io);
    const std::uint16_t port = holder.local_endpoint().port();
    Binder b(io, clock);
    b.start(port, ask);
    EXPECT_EQ(b.run_out(), 10);
    ASSERT_TRUE(b.result()->has_value());
    EXPECT_FALSE(b.result()->value().has_value());
    EXPECT_EQ(b.binds(), 10);
    // At most one cancel request per call, and none when not asked to.
    if (!ask) {
      EXPECT_EQ(pending_connections(holder), 0u);
      continue;
    }
    tcp::socket cancel(io);
    holder.accept(cancel);
    std::string got(256, '\0');
    got.resize(cancel.read_some(asio::buffer(got)));
    EXPECT_EQ(got, corvane::net::loopback::cancel_request(port));
    EXPECT_EQ(pending_connections(holder), 0u);
  }
}

TEST_F(BinderTest, AnyOtherBindFailureIsListenFailedAtOnce) {
  auto refuse = [](const asio::any_io_executor&, std::uint16_t) -> std::expected<tcp::acceptor, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  };
  auto holder = corvane::testkit::loopback_listener(io);
  const std::uint16_t port = holder.local_endpoint().port();
  binder.start(port, true, refuse);
  ASSERT_TRUE(binder.result());
  ASSERT_FALSE(binder.result()->has_value());
  const PlanAuthError& e = binder.result()->error();
  EXPECT_EQ(e.kind, PlanAuthError::Kind::ListenFailed);
  EXPECT_EQ(e.text, "could not bind 127.0.0.1:" + std::to_string(port) + ": Permission denied");
  EXPECT_EQ(e.message(), "could not listen for the sign-in redirect: " + e.text);
  EXPECT_EQ(binder.binds(), 1);
  EXPECT_EQ(pending_connections(holder), 0u);
}

TEST_F(BinderTest, LogsACancelNobodyAnsweredAtDebugAndGoesOn) {
  corvane::log::set_filter("debug");
  corvane::log::Capture logs;
  // The port looks busy, but nothing listens there to take the request.
  const std::uint16_t port = corvane::testkit::loopback_listener(io).local_endpoint().port();
  auto busy = [](const asio::any_io_executor&, std::uint16_t) -> std::expected<tcp::acceptor, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::address_in_use));
  };
  binder.start(port, true, busy);
  binder.run_out();
  corvane::log::set_filter("info");
  EXPECT_EQ(binder.binds(), 10);
  const auto records = logs.records();
  int lines = 0;
  for (const auto& r : records) {
    if (r.message != "no login server answered the cancel request on this port") continue;
    ++lines;
    EXPECT_EQ(r.level, corvane::log::Level::debug);
    ASSERT_NE(r.field("port"), nullptr);
    EXPECT_EQ(*r.field("port"), std::to_string(port));
    ASSERT_NE(r.field("error"), nullptr);
    EXPECT_EQ(*r.field("error"), "Connection refused");
  }
  EXPECT_EQ(lines, 1);
}

TEST_F(BinderTest, CancellingTheCallBindsNothing) {
  auto holder = corvane::testkit::loopback_listener(io);
  binder.start(holder.local_endpoint().port(), false);
  binder.cancel();
  ASSERT_TRUE(binder.result());
  ASSERT_TRUE(binder.result()->has_value());
  EXPECT_FALSE(binder.result()->value().has_value());
  EXPECT_EQ(binder.binds(), 1);
}

// The one test on the ports the ChatGPT sign-in really uses. Skipped when something else on this
// machine holds them, since that is not ours to cancel.
TEST_F(BinderTest, SerialRealPortsTakeOverOurOwnOlderListener) {
  asio::error_code ec;
  tcp::acceptor older(io);
  older.open(tcp::v4());
  older.set_option(tcp::acceptor::reuse_address(true));
  older.bind({asio::ip::make_address_v4("127.0.0.1"), 1455}, ec);
  if (ec) GTEST_SKIP() << "port 1455 is held by another process: " << ec.message();
  older.listen();
  {
    tcp::acceptor probe(io);
    probe.open(tcp::v4());
    probe.set_option(tcp::acceptor::reuse_address(true));
    probe.bind({asio::ip::make_address_v4("127.0.0.1"), 1457}, ec);
    if (ec) GTEST_SKIP() << "port 1457 is held by another process: " << ec.message();
  }
  corvane::net::RedirectWaitParams params;
  params.cancel_path = "/cancel";
  params.callback_path = "/auth/callback";
  auto body = [&, older = std::move(older)]() mutable -> asio::awaitable<void> {
    auto wait = corvane::net::oauth_callback::wait_for_redirect(std::move(older), params, clock);
    co_await std::move(wait);
  };
  corvane::async::spawn(io.get_executor(), "older_wait", std::move(body));
  drain(io);

  binder.start(1455, true);
  binder.run_out();
  ASSERT_TRUE(binder.result()->has_value());
  ASSERT_TRUE(binder.result()->value().has_value());
  EXPECT_EQ(binder.result()->value()->local_endpoint().port(), 1455);

  Binder second(io, clock);
  second.start(1457, false);
  ASSERT_TRUE(second.result());
  ASSERT_TRUE(second.result()->value().has_value());
  EXPECT_EQ(second.result()->value()->local_endpoint().port(), 1457);
}

}  // namespace
}  // namespace corvane_settings_testing
