#include "net/oauth_callback.h"

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include <limits>
#include <mutex>

#include "base/async/cancellation.h"
#include "base/async/notify.h"
#include "base/async/select.h"
#include "base/async/semaphore.h"
#include "base/async/sleep.h"
#include "base/async/token.h"
#include "net/loopback.h"

namespace corvane::net::oauth_callback {

namespace {

using async::AsyncError;
using tcp = asio::ip::tcp;
using Kind = RedirectOutcome::Kind;

// Connections in progress at once; more wait in the system's backlog.
constexpr std::size_t kMaxConnections = 32;

// What the connections hand back to the wait.
struct Settled {
  std::mutex mu;
  std::optional<RedirectOutcome> outcome;
  async::Notify wake;

  void settle(RedirectOutcome o) {
    {
      std::lock_guard lk(mu);
      if (outcome) return;  // the first request to settle the wait wins
      outcome = std::move(o);
    }
    wake.notify_one();
  }
  std::optional<RedirectOutcome> take() {
    std::lock_guard lk(mu);
    return std::move(outcome);
  }
};

// Connections run as tasks under this token; a wait that ends or is destroyed takes them all along.
struct StopOnExit {
  async::CancellationToken token;
  ~StopOnExit() { token.cancel(); }
};

asio::awaitable<std::expected<void, AsyncError>> accept_one(tcp::acceptor* listener, std::optional<tcp::socket>* out,
                                                            std::error_code* error) {
  auto [ec, socket] = co_await listener->async_accept(async::use_values);
  if (ec == asio::error::operation_aborted) co_return std::unexpected(AsyncError{AsyncError::Kind::cancelled});
  if (ec) *error = ec;
  else out->emplace(std::move(socket));
  co_return std::expected<void, AsyncError>{};
}

asio::awaitable<std::expected<void, AsyncError>> serve(std::shared_ptr<Settled> settled, tcp::socket connection,
                                                       RedirectWaitParams params, std::shared_ptr<Clock> clock) {
  auto served = loopback::serve_connection(std::move(connection), std::move(params), std::move(clock));
  auto outcome = co_await std::move(served);
  if (outcome) settled->settle(std::move(*outcome));
  co_return std::expected<void, AsyncError>{};
}

std::optional<Clock::steady_time> deadline_of(const Clock& clock, std::chrono::nanoseconds limit) {
  const auto now = clock.now_steady();
  if (limit <= std::chrono::nanoseconds::zero()) return now;
  using D = Clock::steady_time::duration;
  const auto room = D::max() - now.time_since_epoch();
  if (std::chrono::duration_cast<std::chrono::nanoseconds>(room) < limit) return std::nullopt;
  return now + std::chrono::duration_cast<D>(limit);
}

}  // namespace

asio::awaitable<RedirectOutcome> wait_for_redirect(tcp::acceptor listener, RedirectWaitParams params,
                                                   std::shared_ptr<Clock> clock) {
  const auto ex = co_await asio::this_coro::executor;
  const auto deadline = deadline_of(*clock, params.time_limit);
  auto settled = std::make_shared<Settled>();
  async::Semaphore slots(kMaxConnections, clock);
  StopOnExit stop;
  std::optional<RedirectOutcome> result;

  // The wait itself accepts, so the listener is only ever touched from this coroutine and is closed
  // before it returns; each connection is a task that settles through `settled`.
  while (!result) {
    std::optional<std::expected<async::SemaphorePermit, AsyncError>> permit;
    std::optional<std::expected<void, AsyncError>> accepted, woken, expired;
    std::optional<tcp::socket> connection;
    std::error_code accept_error;

    std::vector<asio::awaitable<void>> ops;
    if (auto free = slots.try_acquire()) {
      permit.emplace(std::move(*free));
      ops.push_back(async::store_result(accept_one(&listener, &connection, &accept_error), &accepted));
    } else {
      ops.push_back(async::store_result(slots.acquire(), &permit));
    }
    ops.push_back(async::store_result(settled->wake.wait(), &woken));
    if (deadline) ops.push_back(async::store_result(async::sleep_until(clock, *deadline), &expired));
    auto first = async::first_of(std::move(ops));
    co_await std::move(first);

    if (auto o = settled->take()) {
      result = std::move(o);
    } else if (accept_error) {
      result = RedirectOutcome::with_text(Kind::ListenFailed, accept_error.message());
    } else if (expired && *expired) {
      result = RedirectOutcome::of(Kind::TimedOut);
    } else if (connection && permit && *permit) {
      // The permit travels with the connection: it is given back when the connection is done.
      auto task = [settled, connection = std::move(*connection), slot = std::move(**permit), params,
                   clock]() mutable -> asio::awaitable<void> {
        auto served = serve(settled, std::move(connection), std::move(params), std::move(clock));
        co_await std::move(served);
        slot.release();
      };
      async::spawn(ex, "redirect_connection", std::move(task), stop.token);
    } else if ((woken && !*woken) || (accepted && !*accepted && !connection) ||
               (permit && !*permit && permit->error().kind == AsyncError::Kind::cancelled) ||
               (expired && !*expired)) {
      // Every wait of the round ended without its result: the awaiting coroutine was cancelled.
      const auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) result = RedirectOutcome::of(Kind::Cancelled);
    }
  }
  std::error_code ignored;
  listener.close(ignored);
  co_return std::move(*result);
}

}  // namespace corvane::net::oauth_callback
