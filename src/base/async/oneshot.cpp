#include "base/async/oneshot.h"

#include <condition_variable>
#include <optional>

#include "base/async/waiters.h"

namespace corvane::async::detail {

// `waiters` holds the receiver while it waits (one at most, in correct use).
class OneshotCore final : public CoreBase {
 public:
  enum class State { pending, ready, taken, sender_dropped };
  State state = State::pending;
  NodePtr value;
  bool receiver_gone = false;
  std::condition_variable cv;
};

std::shared_ptr<OneshotCore> make_oneshot_core() { return std::make_shared<OneshotCore>(); }

std::expected<void, AsyncError> oneshot_send(OneshotCore& core, NodePtr node) {
  std::unique_ptr<WaiterBase> w;
  {
    std::lock_guard lk(core.mu);
    if (core.receiver_gone || core.state != OneshotCore::State::pending) {
      // Dropped after the unlock, below, with `node`.
      return std::unexpected(AsyncError{AsyncError::Kind::closed});
    }
    w = core.waiters.pop_front();
    if (w) {
      core.state = OneshotCore::State::taken;
    } else {
      core.state = OneshotCore::State::ready;
      core.value = std::move(node);
    }
  }
  if (w) {
    static_cast<Waiter<NodePtr>&>(*w).complete({}, std::move(node));
  } else {
    core.cv.notify_all();
  }
  return {};
}

void oneshot_drop_sender(OneshotCore& core) {
  Done done;
  {
    std::lock_guard lk(core.mu);
    if (core.state != OneshotCore::State::pending) return;
    core.state = OneshotCore::State::sender_dropped;
    core.waiters.take_all(done);
  }
  core.cv.notify_all();
  for (auto& w : done) w->fail(sender_dropped_code());
}

void oneshot_drop_receiver(OneshotCore& core) {
  NodePtr value;
  {
    std::lock_guard lk(core.mu);
    core.receiver_gone = true;
    value = std::move(core.value);
  }
}

bool oneshot_receiver_gone(OneshotCore& core) {
  std::lock_guard lk(core.mu);
  return core.receiver_gone;
}

// Under mu: the result if there is one now.
static std::optional<std::expected<NodePtr, AsyncError>> settled_locked(OneshotCore& core) {
  using S = OneshotCore::State;
  switch (core.state) {
    case S::ready:
      core.state = S::taken;
      return std::move(core.value);
    case S::sender_dropped: return std::unexpected(AsyncError{AsyncError::Kind::sender_dropped});
    case S::taken: return std::unexpected(AsyncError{AsyncError::Kind::closed});
    case S::pending: break;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<NodePtr, AsyncError>> oneshot_receive(std::shared_ptr<OneshotCore> core) {
  {
    std::lock_guard lk(core->mu);
    if (auto r = settled_locked(*core)) co_return std::move(*r);
  }
  CORVANE_RETURN_IF_CANCELLED();
  std::optional<std::expected<NodePtr, AsyncError>> now;
  auto [ec, node] = co_await asio::async_initiate<const use_values_t&, void(std::error_code, NodePtr)>(
      [&core, &now](auto handler) {
        auto w = make_waiter<NodePtr>(std::move(handler));
        std::unique_lock lk(core->mu);
        if ((now = settled_locked(*core))) {
          lk.unlock();
          w->complete({}, nullptr);
          return;
        }
        park(*core, core->waiters, std::move(w), lk);
      },
      use_values);
  if (now) co_return std::move(*now);
  if (ec) co_return std::unexpected(to_error(ec));
  co_return std::move(node);
}

std::expected<NodePtr, AsyncError> oneshot_receive_blocking(OneshotCore& core) {
  std::unique_lock lk(core.mu);
  core.cv.wait(lk, [&] { return core.state != OneshotCore::State::pending; });
  return std::move(*settled_locked(core));
}

}  // namespace corvane::async::detail
