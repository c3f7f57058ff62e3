#include "base/async/channel.h"

#include <condition_variable>
#include <deque>

#include "base/async/waiters.h"

namespace corvane::async::detail {

// `waiters` holds the parked senders, each with its value in `node`.
class ChannelCore final : public CoreBase {
 public:
  explicit ChannelCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  // Moves parked senders' values into free slots, oldest first. Under `mu`.
  void promote_locked(Done& done) {
    while (!waiters.empty() && queue.size() < capacity) {
      auto w = waiters.pop_front();
      queue.push_back(std::move(w->node));
      done.push_back(std::move(w));
    }
  }

  const std::size_t capacity;
  std::deque<NodePtr> queue;
  std::condition_variable cv;
  std::size_t senders = 1;
  bool receiver_closed = false;
};

std::shared_ptr<ChannelCore> make_channel_core(std::size_t capacity) {
  return std::make_shared<ChannelCore>(capacity);
}

static void complete_all(Done& done, std::error_code ec) {
  for (auto& w : done) static_cast<Waiter<>&>(*w).complete(ec);
  done.clear();
}

asio::awaitable<std::expected<void, AsyncError>> channel_send(std::shared_ptr<ChannelCore> core, NodePtr node) {
  {
    std::unique_lock lk(core->mu);
    if (core->receiver_closed) co_return std::unexpected(AsyncError{AsyncError::Kind::closed});
    if (core->waiters.empty() && core->queue.size() < core->capacity) {
      core->queue.push_back(std::move(node));
      lk.unlock();
      core->cv.notify_one();
      co_return std::expected<void, AsyncError>{};
    }
  }
  CORVANE_RETURN_IF_CANCELLED();
  auto [ec] = co_await asio::async_initiate<const use_values_t&, void(std::error_code)>(
      [&core, &node](auto handler) {
        auto w = make_waiter<>(std::move(handler));
        std::unique_lock lk(core->mu);
        if (core->receiver_closed) {
          lk.unlock();
          w->complete(closed_code());
          return;
        }
        if (core->waiters.empty() && core->queue.size() < core->capacity) {
          core->queue.push_back(std::move(node));
          lk.unlock();
          core->cv.notify_one();
          w->complete({});
          return;
        }
        w->node = std::move(node);
        park(*core, core->waiters, std::move(w), lk);
      },
      use_values);
  if (ec) co_return std::unexpected(to_error(ec));
  co_return std::expected<void, AsyncError>{};
}

std::expected<void, AsyncError> channel_try_send(ChannelCore& core, NodePtr& node) {
  {
    std::lock_guard lk(core.mu);
    if (core.receiver_closed) return std::unexpected(AsyncError{AsyncError::Kind::closed});
    if (!core.waiters.empty() || core.queue.size() >= core.capacity)
      return std::unexpected(AsyncError{AsyncError::Kind::full});
    core.queue.push_back(std::move(node));
  }
  core.cv.notify_one();
  return {};
}

static std::expected<NodePtr, AsyncError> take_front_locked(ChannelCore& core, Done& done) {
  NodePtr node = std::move(core.queue.front());
  core.queue.pop_front();
  core.promote_locked(done);
  return node;
}

std::expected<NodePtr, AsyncError> channel_receive(ChannelCore& core) {
  Done done;
  std::expected<NodePtr, AsyncError> out;
  {
    std::unique_lock lk(core.mu);
    core.cv.wait(lk, [&] { return !core.queue.empty() || core.senders == 0 || core.receiver_closed; });
    if (core.queue.empty()) return std::unexpected(AsyncError{AsyncError::Kind::closed});
    out = take_front_locked(core, done);
  }
  complete_all(done, {});
  return out;
}

std::expected<NodePtr, AsyncError> channel_try_receive(ChannelCore& core) {
  Done done;
  std::expected<NodePtr, AsyncError> out;
  {
    std::lock_guard lk(core.mu);
    if (core.queue.empty()) {
      bool closed = core.senders == 0 || core.receiver_closed;
      return std::unexpected(AsyncError{closed ? AsyncError::Kind::closed : AsyncError::Kind::empty});
    }
    out = take_front_locked(core, done);
  }
  complete_all(done, {});
  return out;
}

void channel_add_sender(ChannelCore& core) {
  std::lock_guard lk(core.mu);
  ++core.senders;
}

void channel_drop_sender(ChannelCore& core) {
  bool last;
  {
    std::lock_guard lk(core.mu);
    last = --core.senders == 0;
  }
  if (last) core.cv.notify_all();
}

void channel_close_receiver(ChannelCore& core, bool drop_queued) {
  Done done;
  std::deque<NodePtr> dropped;
  {
    std::lock_guard lk(core.mu);
    core.receiver_closed = true;
    core.waiters.take_all(done);
    if (drop_queued) dropped.swap(core.queue);
  }
  core.cv.notify_all();
  // Values are destroyed outside the lock: their destructors may be arbitrary.
  for (auto& w : done) w->node.reset();
  complete_all(done, closed_code());
}

std::size_t channel_size(ChannelCore& core) {
  std::lock_guard lk(core.mu);
  return core.queue.size();
}

}  // namespace corvane::async::detail
