#include "base/async/single_flight.h"

#include <unordered_map>

#include "base/async/runtime.h"
#include <optional>

#include "base/async/waiters.h"

namespace corvane::async::detail {

// One key's run; `waiters` are the callers waiting for it.
class Flight final : public CoreBase {
 public:
  std::shared_ptr<const void> result;
  bool done = false;
};

class FlightGroup {
 public:
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Flight>> running;
};

std::shared_ptr<FlightGroup> make_flight_group() { return std::make_shared<FlightGroup>(); }

std::size_t flight_count(FlightGroup& group) {
  std::lock_guard lk(group.mu);
  return group.running.size();
}

static void finish(FlightGroup& group, const std::string& key, const std::shared_ptr<Flight>& flight,
                   std::shared_ptr<const void> result) {
  {
    // Unlisted first: a caller arriving from now on starts a fresh run instead of joining a finished one.
    std::lock_guard lk(group.mu);
    auto it = group.running.find(key);
    if (it != group.running.end() && it->second == flight) group.running.erase(it);
  }
  Done done;
  {
    std::lock_guard lk(flight->mu);
    flight->result = std::move(result);
    flight->done = true;
    flight->waiters.take_all(done);
  }
  for (auto& w : done) static_cast<Waiter<>&>(*w).complete({});
}

asio::awaitable<std::expected<std::shared_ptr<const void>, AsyncError>> flight_run(std::shared_ptr<FlightGroup> group,
                                                                                     std::string key,
                                                                                     ErasedFetch fetch) {
  CORVANE_RETURN_IF_CANCELLED();
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lk(group->mu);
    auto& slot = group->running[key];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    }
    flight = slot;
  }
  if (leader) {
    // Awaited into a local and the task built apart: g++ 12 miscompiles a co_await among the arguments
    // of a call that also converts a lambda.
    auto ex = co_await asio::this_coro::executor;
    TaskFn task = [group, key, flight, fetch = std::move(fetch)]() mutable -> asio::awaitable<void> {
      auto result = co_await fetch();
      finish(*group, key, flight, std::move(result));
    };
    spawn(ex, "single_flight", std::move(task));
  }
  auto [ec] = co_await asio::async_initiate<const use_values_t&, void(std::error_code)>(
      [&flight](auto handler) {
        auto w = make_waiter<>(std::move(handler));
        std::unique_lock lk(flight->mu);
        if (flight->done) {
          lk.unlock();
          w->complete({});
          return;
        }
        park(*flight, flight->waiters, std::move(w), lk);
      },
      use_values);
  if (ec) co_return std::unexpected(to_error(ec));
  std::lock_guard lk(flight->mu);
  co_return flight->result;
}

}  // namespace corvane::async::detail
