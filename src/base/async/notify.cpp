#include "base/async/notify.h"

#include "base/async/waiters.h"

namespace corvane::async {

namespace detail {

class NotifyCore final : public CoreBase {
 public:
  bool permit = false;
  bool closed = false;
};

static void finish(Done& done, std::error_code ec) {
  for (auto& w : done) static_cast<Waiter<>&>(*w).complete(ec);
}

static asio::awaitable<std::expected<void, AsyncError>> notify_wait(std::shared_ptr<NotifyCore> core) {
  {
    std::lock_guard lk(core->mu);
    if (core->closed) co_return std::unexpected(AsyncError{AsyncError::Kind::closed});
    if (core->permit) {
      core->permit = false;
      co_return std::expected<void, AsyncError>{};
    }
  }
  CORVANE_RETURN_IF_CANCELLED();
  auto [ec] = co_await asio::async_initiate<const use_values_t&, void(std::error_code)>(
      [&core](auto handler) {
        auto w = make_waiter<>(std::move(handler));
        std::unique_lock lk(core->mu);
        if (core->closed || core->permit) {
          std::error_code ec = core->closed ? closed_code() : std::error_code{};
          core->permit = false;
          lk.unlock();
          w->complete(ec);
          return;
        }
        park(*core, core->waiters, std::move(w), lk);
      },
      use_values);
  if (ec) co_return std::unexpected(to_error(ec));
  co_return std::expected<void, AsyncError>{};
}

}  // namespace detail

Notify::Notify() : core_(std::make_shared<detail::NotifyCore>()) {}

Notify::~Notify() { close(); }

void Notify::notify_one() {
  std::unique_ptr<detail::WaiterBase> w;
  {
    std::lock_guard lk(core_->mu);
    if (core_->closed) return;
    w = core_->waiters.pop_front();
    if (!w) core_->permit = true;
  }
  if (w) static_cast<detail::Waiter<>&>(*w).complete({});
}

void Notify::notify_all() {
  detail::Done done;
  {
    std::lock_guard lk(core_->mu);
    core_->waiters.take_all(done);
  }
  detail::finish(done, {});
}

void Notify::close() {
  detail::Done done;
  {
    std::lock_guard lk(core_->mu);
    core_->closed = true;
    core_->waiters.take_all(done);
  }
  detail::finish(done, detail::closed_code());
}

asio::awaitable<std::expected<void, AsyncError>> Notify::wait() { return detail::notify_wait(core_); }

}  // namespace corvane::async
