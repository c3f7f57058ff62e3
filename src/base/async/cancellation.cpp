#include "base/async/cancellation.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>

#include <functional>
#include <vector>

#include "base/async/waiters.h"

namespace corvane::async {

namespace detail {

class CancelCore final : public CoreBase {
 public:
  bool cancelled = false;
  // Run once, outside the lock, when the token is cancelled (each posts to its task's executor);
  // removed when their task ends, so a long-lived token does not collect dead tasks.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> on_cancel;
  std::uint64_t next_callback = 1;
  // Set on a child: its entry in the parent's on_cancel, dropped when the child goes away, so that a
  // long-lived parent does not collect dead children.
  std::weak_ptr<CancelCore> parent;
  std::uint64_t parent_callback = 0;

  ~CancelCore() {
    if (auto p = parent.lock()) {
      std::lock_guard lk(p->mu);
      std::erase_if(p->on_cancel, [id = parent_callback](const auto& e) { return e.first == id; });
    }
  }
};

static void cancel_core(const std::shared_ptr<CancelCore>& core) {
  Done done;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lk(core->mu);
    if (core->cancelled) return;
    core->cancelled = true;
    core->waiters.take_all(done);
    callbacks.swap(core->on_cancel);
  }
  for (auto& w : done) static_cast<Waiter<>&>(*w).complete({});
  for (auto& [id, cb] : callbacks) cb();
}

static asio::awaitable<std::expected<void, AsyncError>> wait_cancelled(std::shared_ptr<CancelCore> core) {
  {
    std::lock_guard lk(core->mu);
    if (core->cancelled) co_return std::expected<void, AsyncError>{};
  }
  CORVANE_RETURN_IF_CANCELLED();
  auto [ec] = co_await asio::async_initiate<const use_values_t&, void(std::error_code)>(
      [&core](auto handler) {
        auto w = make_waiter<>(std::move(handler));
        std::unique_lock lk(core->mu);
        if (core->cancelled) {
          lk.unlock();
          w->complete({});
          return;
        }
        park(*core, core->waiters, std::move(w), lk);
      },
      use_values);
  if (ec) co_return std::unexpected(to_error(ec));
  co_return std::expected<void, AsyncError>{};
}

}  // namespace detail

CancellationToken::CancellationToken() : core_(std::make_shared<detail::CancelCore>()) {}

void CancellationToken::cancel() const { detail::cancel_core(core_); }

CancellationToken CancellationToken::child() const {
  auto kid = std::make_shared<detail::CancelCore>();
  {
    std::lock_guard lk(core_->mu);
    if (core_->cancelled) {
      kid->cancelled = true;
    } else {
      // The parent holds the child weakly: a child nobody holds any more has nothing left to cancel.
      const auto id = core_->next_callback++;
      core_->on_cancel.emplace_back(id, [weak = std::weak_ptr<detail::CancelCore>(kid)] {
        if (auto k = weak.lock()) detail::cancel_core(k);
      });
      kid->parent = core_;
      kid->parent_callback = id;
    }
  }
  return CancellationToken(std::move(kid));
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lk(core_->mu);
  return core_->cancelled;
}

asio::awaitable<std::expected<void, AsyncError>> CancellationToken::cancelled() const {
  return detail::wait_cancelled(core_);
}

namespace {

asio::awaitable<void> token_task_body(TaskFn fn) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await fn();
}

}  // namespace

void spawn(const asio::any_io_executor& ex, std::string name, TaskFn fn, const CancellationToken& token) {
  // The signal lives as long as the task (its completion handler holds it) and is only emitted on the
  // task's executor, as Asio requires of cancellation slots.
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto strand = make_strand(ex);
  // Called at most once. The strand goes along with the post, so the cancelling thread holds no part of
  // the task's context by the time the task may end and its owner destroy that context.
  auto emit = [signal, strand]() mutable {
    detail::post_then_let_go(std::move(strand), [signal] { signal->emit(asio::cancellation_type::terminal); });
  };
  bool already;
  std::uint64_t id = 0;
  auto core = token.core_;
  {
    std::lock_guard lk(core->mu);
    already = core->cancelled;
    if (!already) {
      id = core->next_callback++;
      core->on_cancel.emplace_back(id, emit);
    }
  }
  auto done = [name = std::move(name), signal, weak = std::weak_ptr<detail::CancelCore>(core), id](std::exception_ptr ep) {
    if (ep) detail::fail_spawned(name, ep);
    if (auto c = weak.lock()) {
      std::lock_guard lk(c->mu);
      std::erase_if(c->on_cancel, [id](const auto& e) { return e.first == id; });
    }
  };
  asio::co_spawn(strand, token_task_body(std::move(fn)), asio::bind_cancellation_slot(signal->slot(), std::move(done)));
  if (already) emit();
}

}  // namespace corvane::async
