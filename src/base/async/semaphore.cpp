#include "base/async/semaphore.h"

#include "base/async/sleep.h"
#include "base/async/waiters.h"

namespace corvane::async {

namespace detail {

// `waiters` holds the acquirers, each with the count it wants in `want`.
class SemaphoreCore final : public CoreBase {
 public:
  explicit SemaphoreCore(std::size_t n) : available(n) {}

  // Serves waiters from the head while the head's request fits. Under `mu`.
  void grant_locked(std::vector<std::pair<std::unique_ptr<WaiterBase>, std::size_t>>& granted) {
    while (!waiters.empty() && available >= waiters.front()->want) {
      auto w = waiters.pop_front();
      available -= w->want;
      std::size_t n = w->want;
      granted.emplace_back(std::move(w), n);
    }
  }

  void hand_out(std::vector<std::pair<std::unique_ptr<WaiterBase>, std::size_t>>& granted) {
    auto self = std::static_pointer_cast<SemaphoreCore>(shared_from_this());
    for (auto& [w, n] : granted) static_cast<Waiter<SemaphorePermit>&>(*w).complete({}, SemaphorePermit(self, n));
  }

  void release(std::size_t n) {
    std::vector<std::pair<std::unique_ptr<WaiterBase>, std::size_t>> granted;
    {
      std::lock_guard lk(mu);
      available += n;
      if (!closed) grant_locked(granted);
    }
    hand_out(granted);
  }

  // A cancelled head may have been holding back smaller requests behind it.
  void cancel(std::uint64_t id) override {
    std::vector<std::pair<std::unique_ptr<WaiterBase>, std::size_t>> granted;
    std::unique_ptr<WaiterBase> w;
    {
      std::lock_guard lk(mu);
      w = waiters.remove(id);
      if (w && !closed) grant_locked(granted);
    }
    if (w) w->fail(asio::error::operation_aborted);
    hand_out(granted);
  }

  std::size_t available;
  bool closed = false;
};

static asio::awaitable<std::expected<SemaphorePermit, AsyncError>> acquire(std::shared_ptr<SemaphoreCore> core,
                                                                           std::size_t n) {
  {
    std::lock_guard lk(core->mu);
    if (core->closed) co_return std::unexpected(AsyncError{AsyncError::Kind::closed});
    if (core->waiters.empty() && core->available >= n) {
      core->available -= n;
      co_return SemaphorePermit(core, n);
    }
  }
  CORVANE_RETURN_IF_CANCELLED();
  auto [ec, permit] = co_await asio::async_initiate<const use_values_t&, void(std::error_code, SemaphorePermit)>(
      [&core, n](auto handler) {
        auto w = make_waiter<SemaphorePermit>(std::move(handler));
        std::unique_lock lk(core->mu);
        if (core->closed) {
          lk.unlock();
          w->complete(closed_code(), SemaphorePermit());
          return;
        }
        if (core->waiters.empty() && core->available >= n) {
          core->available -= n;
          lk.unlock();
          w->complete({}, SemaphorePermit(core, n));
          return;
        }
        w->want = n;
        park(*core, core->waiters, std::move(w), lk);
      },
      use_values);
  if (ec) co_return std::unexpected(to_error(ec));
  co_return std::move(permit);
}

}  // namespace detail

void SemaphorePermit::release() {
  if (core_ && n_) core_->release(n_);
  core_.reset();
  n_ = 0;
}

Semaphore::Semaphore(std::size_t permits, std::shared_ptr<Clock> clock)
    : core_(std::make_shared<detail::SemaphoreCore>(permits)), clock_(std::move(clock)) {}

Semaphore::~Semaphore() { close(); }

asio::awaitable<std::expected<SemaphorePermit, AsyncError>> Semaphore::acquire(std::size_t n) {
  return detail::acquire(core_, n);
}

asio::awaitable<std::expected<SemaphorePermit, AsyncError>> Semaphore::acquire_for(std::chrono::nanoseconds timeout,
                                                                                   std::size_t n) {
  return with_timeout<SemaphorePermit>(clock_, timeout, detail::acquire(core_, n));
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lk(core_->mu);
  if (core_->closed || !core_->waiters.empty() || core_->available < n) return std::nullopt;
  core_->available -= n;
  return SemaphorePermit(core_, n);
}

void Semaphore::add_permits(std::size_t n) { core_->release(n); }

std::size_t Semaphore::available() const {
  std::lock_guard lk(core_->mu);
  return core_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lk(core_->mu);
  return core_->waiters.size();
}

void Semaphore::close() {
  detail::Done done;
  {
    std::lock_guard lk(core_->mu);
    core_->closed = true;
    core_->waiters.take_all(done);
  }
  for (auto& w : done) w->fail(detail::closed_code());
}

}  // namespace corvane::async
