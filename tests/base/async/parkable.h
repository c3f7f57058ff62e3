#pragma once
// One waiting operation per primitive of the async kit, each arranged so that the wait cannot end by
// itself: for tests that must hold for every primitive (deadlines, shutdown).
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/cancellation.h"
#include "base/async/channel.h"
#include "base/async/notify.h"
#include "base/async/oneshot.h"
#include "base/async/semaphore.h"
#include "base/async/single_flight.h"
#include "base/async/sleep.h"
#include "base/async/watch.h"
#include "base/clock.h"

namespace corvane_parkable {

using namespace std::chrono_literals;
using corvane::ManualClock;

// Everything a waiting operation can park on, each arranged so that the wait cannot end by itself.
struct Parkable {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::pair<corvane::async::Sender<int>, corvane::async::Receiver<int>> ch = corvane::async::channel<int>(1);
  std::pair<corvane::async::OneshotSender<int>, corvane::async::OneshotReceiver<int>> reply =
      corvane::async::oneshot<int>();
  std::pair<corvane::async::WatchSender<int>, corvane::async::WatchReceiver<int>> cell = corvane::async::watch<int>(0);
  corvane::async::Notify notify;
  corvane::async::Mutex mutex{clock};
  std::optional<corvane::async::Mutex::Guard> held;
  corvane::async::Semaphore empty_pool{0, clock};
  corvane::async::CancellationToken token;
  corvane::async::SingleFlight<int> flight;
  corvane::async::Notify fetch_gate;  // holds the single-flight fetch until the test ends

  Parkable() {
    EXPECT_TRUE(ch.first.try_send(0));
    held = mutex.try_lock();
  }
  ~Parkable() { fetch_gate.notify_one(); }
};

struct Case {
  std::string name;
  // Parks on one primitive and returns the kind of error the wait ended with ("ok" if none).
  std::function<asio::awaitable<std::string>(Parkable&)> wait;
};

template <class R>
inline std::string outcome(const R& r) {
  return r ? std::string("ok") : r.error().message();
}

inline std::vector<Case> cases() {
  return {
      {"channel send", [](Parkable& p) -> asio::awaitable<std::string> { co_return outcome(co_await p.ch.first.send(1)); }},
      {"oneshot receive",
       [](Parkable& p) -> asio::awaitable<std::string> { co_return outcome(co_await p.reply.second.receive()); }},
      {"watch changed",
       [](Parkable& p) -> asio::awaitable<std::string> { co_return outcome(co_await p.cell.second.changed()); }},
      {"notify wait", [](Parkable& p) -> asio::awaitable<std::string> { co_return outcome(co_await p.notify.wait()); }},
      {"mutex lock", [](Parkable& p) -> asio::awaitable<std::string> { co_return outcome(co_await p.mutex.lock()); }},
      {"semaphore acquire",
       [](Parkable& p) -> asio::awaitable<std::string> { co_return outcome(co_await p.empty_pool.acquire()); }},
      {"token cancelled",
       [](Parkable& p) -> asio::awaitable<std::string> { co_return outcome(co_await p.token.cancelled()); }},
      {"single flight",
       [](Parkable& p) -> asio::awaitable<std::string> {
         auto* gate = &p.fetch_gate;
         corvane::async::SingleFlight<int>::Fetch fetch = [gate]() -> asio::awaitable<int> {
           co_await gate->wait();
           co_return 1;
         };
         co_return outcome(co_await p.flight.run("k", std::move(fetch)));
       }},
      {"longer sleep",
       [](Parkable& p) -> asio::awaitable<std::string> {
         co_return outcome(co_await corvane::async::sleep_for(p.clock, 10s));
       }},
  };
}

}  // namespace corvane_parkable
