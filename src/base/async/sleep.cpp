#include "base/async/sleep.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "base/async/waiters.h"

namespace corvane::async {

namespace detail {

// One sleeper on a ManualClock, woken by a call the clock runs when the time comes.
class ManualSleepCore final : public CoreBase {
 public:
  explicit ManualSleepCore(std::shared_ptr<ManualClock> c) : clock(std::move(c)) {}
  ~ManualSleepCore() override {
    if (call) clock->cancel_call(call);
  }

  void wake() {
    std::unique_ptr<WaiterBase> w;
    {
      std::lock_guard lk(mu);
      w = waiters.pop_front();
    }
    if (w) static_cast<Waiter<>&>(*w).complete({});
  }

  const std::shared_ptr<ManualClock> clock;
  std::uint64_t call = 0;
};

static asio::awaitable<std::expected<void, AsyncError>> manual_sleep(std::shared_ptr<ManualClock> clock,
                                                                     Clock::steady_time at) {
  if (clock->now_steady() >= at) co_return std::expected<void, AsyncError>{};
  auto core = std::make_shared<ManualSleepCore>(clock);
  auto [ec] = co_await asio::async_initiate<const use_values_t&, void(std::error_code)>(
      [&core, &clock, at](auto handler) {
        auto w = make_waiter<>(std::move(handler));
        std::unique_lock lk(core->mu);
        park(*core, core->waiters, std::move(w), lk);
        // Registered after parking: if the time has come meanwhile, the call runs here and wakes us.
        core->call = clock->call_at(at, [weak = std::weak_ptr<ManualSleepCore>(core)] {
          if (auto c = weak.lock()) c->wake();
        });
      },
      use_values);
  if (ec) co_return std::unexpected(to_error(ec));
  co_return std::expected<void, AsyncError>{};
}

asio::awaitable<bool> race_deadline(asio::awaitable<void> op, std::shared_ptr<Clock> clock, Clock::steady_time at) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || sleep_until(std::move(clock), at));
  co_return r.index() == 1;
}

}  // namespace detail

asio::awaitable<std::expected<void, AsyncError>> sleep_until(std::shared_ptr<Clock> clock, Clock::steady_time at) {
  CORVANE_RETURN_IF_CANCELLED();
  if (auto manual = std::dynamic_pointer_cast<ManualClock>(clock)) {
    co_return co_await detail::manual_sleep(std::move(manual), at);
  }
  auto remaining = at - clock->now_steady();
  if (remaining.count() <= 0) co_return std::expected<void, AsyncError>{};
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, remaining);
  auto [ec] = co_await timer.async_wait(use_values);
  if (ec) co_return std::unexpected(AsyncError{AsyncError::Kind::cancelled});
  co_return std::expected<void, AsyncError>{};
}

asio::awaitable<std::expected<void, AsyncError>> sleep_for(std::shared_ptr<Clock> clock, std::chrono::nanoseconds d) {
  auto at = clock->now_steady() + std::chrono::duration_cast<Clock::steady_time::duration>(d);
  return sleep_until(std::move(clock), at);
}

}  // namespace corvane::async
