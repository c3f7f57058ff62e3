#include "base/async/single_flight.h"

#include <gtest/gtest.h>

#include "async_testkit.h"
#include "base/async/notify.h"

namespace corvane_single_flight_test {

using corvane::async::AsyncError;
using corvane_async_testkit::settle;
using corvane_async_testkit::start;
using Got = std::optional<std::expected<std::string, AsyncError>>;

struct Flights {
  asio::io_context io;
  corvane::async::SingleFlight<std::string> flight;
  corvane::async::Notify gate;  // each notify lets one fetch finish
  int fetches = 0;

  corvane_async_testkit::Started call(std::string key, std::shared_ptr<Got> got) {
    auto s = start(io, [this, key, got]() -> asio::awaitable<void> {
      corvane::async::SingleFlight<std::string>::Fetch fetch = [this, key]() -> asio::awaitable<std::string> {
        int n = ++fetches;
        co_await gate.wait();
        co_return key + "#" + std::to_string(n);
      };
      *got = co_await flight.run(key, std::move(fetch));
    });
    settle(io);
    return s;
  }
};

TEST(SingleFlight, ConcurrentCallersShareOneFetchPerKey) {
  Flights f;
  std::vector<std::shared_ptr<Got>> a, b;
  for (int i = 0; i < 3; ++i) f.call("a", a.emplace_back(std::make_shared<Got>()));
  f.call("b", b.emplace_back(std::make_shared<Got>()));
  EXPECT_EQ(f.fetches, 2);
  EXPECT_EQ(f.flight.in_flight(), 2u);
  f.gate.notify_one();
  settle(f.io);
  f.gate.notify_one();
  settle(f.io);
  for (auto& g : a) EXPECT_EQ(**g, "a#1");
  EXPECT_EQ(**b[0], "b#2");
  EXPECT_EQ(f.flight.in_flight(), 0u);
}

TEST(SingleFlight, ACallAfterTheRunEndedStartsANewOne) {
  Flights f;
  auto first = std::make_shared<Got>(), second = std::make_shared<Got>();
  f.call("k", first);
  f.gate.notify_one();
  settle(f.io);
  f.call("k", second);
  f.gate.notify_one();
  settle(f.io);
  EXPECT_EQ(**first, "k#1");
  EXPECT_EQ(**second, "k#2");
}

TEST(SingleFlight, ACancelledCallerStopsWaitingWithoutCuttingTheFetchShort) {
  Flights f;
  auto leader = std::make_shared<Got>(), follower = std::make_shared<Got>();
  auto s = f.call("k", leader);
  f.call("k", follower);
  s.cancel();
  settle(f.io);
  EXPECT_EQ((*leader)->error().kind, AsyncError::Kind::cancelled);
  EXPECT_FALSE(follower->has_value());
  f.gate.notify_one();
  settle(f.io);
  EXPECT_EQ(**follower, "k#1");
  EXPECT_EQ(f.fetches, 1);
}

}  // namespace corvane_single_flight_test
