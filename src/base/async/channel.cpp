#include "base/async/channel.h"

#include <condition_variable>
#include <deque>
#include <optional>

#include "base/async/waiters.h"

namespace corvane::async::detail {

// `waiters` holds the parked senders, each with its value in `node`; `receivers` the coroutine
// receive, while it waits on an empty queue. A receiver parks only on an empty queue and senders only
// on a full one, so the two lists are never both in use.
class ChannelCore final : public CoreBase {
 public:
  explicit ChannelCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  // Hands `node` to a parked receiver, or queues it. Under `mu`; the returned receiver (if any) is
  // completed by deliver() after the unlock.
  std::unique_ptr<WaiterBase> put_locked(NodePtr node) {
    if (auto r = receivers.pop_front()) {
      r->node = std::move(node);
      return r;
    }
    queue.push_back(std::move(node));
    return nullptr;
  }

  void deliver(std::unique_ptr<WaiterBase> receiver) {
    if (receiver) {
      NodePtr node = std::move(receiver->node);
      static_cast<Waiter<NodePtr>&>(*receiver).complete({}, std::move(node));
    } else {
      cv.notify_one();
    }
  }

  void cancel(std::uint64_t id) override {
    std::unique_ptr<WaiterBase> w;
    {
      std::lock_guard lk(mu);
      w = waiters.remove(id);
      if (!w) w = receivers.remove(id);
      if (!w) w = room.remove(id);
      if (!w) w = gone.remove(id);
    }
    if (w) w->fail(asio::error::operation_aborted);
  }

  // Moves parked senders' values into free slots, oldest first, then wakes the ready() waits if room
  // is left. Under `mu`.
  void promote_locked(Done& done) {
    while (!waiters.empty() && queue.size() < capacity) {
      auto w = waiters.pop_front();
      queue.push_back(std::move(w->node));
      done.push_back(std::move(w));
    }
    if (has_room_locked()) room.take_all(done);
  }

  bool has_room_locked() const { return waiters.empty() && queue.size() < capacity; }

  const std::size_t capacity;
  std::deque<NodePtr> queue;
  std::condition_variable cv;
  std::size_t senders = 1;
  bool receiver_closed = false;
  WaiterList receivers;
  // Senders waiting for room without a value (ready()), and for the receiver to go (receiver_gone()).
  WaiterList room;
  WaiterList gone;

 protected:
  void take_registry_locked(std::uint64_t registry, std::vector<std::unique_ptr<WaiterBase>>& out) override {
    receivers.take_registry(registry, out);
    room.take_registry(registry, out);
    gone.take_registry(registry, out);
  }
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
      auto receiver = core->put_locked(std::move(node));
      lk.unlock();
      core->deliver(std::move(receiver));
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
          auto receiver = core->put_locked(std::move(node));
          lk.unlock();
          core->deliver(std::move(receiver));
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
  std::unique_ptr<WaiterBase> receiver;
  {
    std::lock_guard lk(core.mu);
    if (core.receiver_closed) return std::unexpected(AsyncError{AsyncError::Kind::closed});
    if (!core.waiters.empty() || core.queue.size() >= core.capacity)
      return std::unexpected(AsyncError{AsyncError::Kind::full});
    receiver = core.put_locked(std::move(node));
  }
  core.deliver(std::move(receiver));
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

asio::awaitable<std::expected<NodePtr, AsyncError>> channel_receive_async(std::shared_ptr<ChannelCore> core) {
  {
    Done done;
    std::expected<NodePtr, AsyncError> out;
    {
      std::lock_guard lk(core->mu);
      if (core->queue.empty()) {
        if (core->senders == 0 || core->receiver_closed) co_return std::unexpected(AsyncError{AsyncError::Kind::closed});
      } else {
        out = take_front_locked(*core, done);
      }
    }
    if (out && *out) {
      complete_all(done, {});
      co_return out;
    }
  }
  CORVANE_RETURN_IF_CANCELLED();
  std::optional<std::expected<NodePtr, AsyncError>> now;
  auto [ec, node] = co_await asio::async_initiate<const use_values_t&, void(std::error_code, NodePtr)>(
      [&core, &now](auto handler) {
        auto w = make_waiter<NodePtr>(std::move(handler));
        Done done;
        std::unique_lock lk(core->mu);
        if (!core->queue.empty()) {
          now = take_front_locked(*core, done);
          lk.unlock();
          complete_all(done, {});
          w->complete({}, nullptr);
          return;
        }
        if (core->senders == 0 || core->receiver_closed) {
          lk.unlock();
          w->complete(closed_code(), nullptr);
          return;
        }
        park(*core, core->receivers, std::move(w), lk);
      },
      use_values);
  if (now) co_return std::move(*now);
  if (ec) co_return std::unexpected(to_error(ec));
  co_return std::move(node);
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
  Done receivers;
  {
    std::lock_guard lk(core.mu);
    last = --core.senders == 0;
    // A parked receiver means the queue is empty: nothing more will come.
    if (last) core.receivers.take_all(receivers);
  }
  if (last) core.cv.notify_all();
  for (auto& r : receivers) r->fail(closed_code());
}

void channel_close_receiver(ChannelCore& core, bool drop_queued) {
  Done done;
  Done receivers;
  Done gone;
  std::deque<NodePtr> dropped;
  {
    std::lock_guard lk(core.mu);
    core.receiver_closed = true;
    core.waiters.take_all(done);
    core.room.take_all(done);
    core.receivers.take_all(receivers);
    core.gone.take_all(gone);
    if (drop_queued) dropped.swap(core.queue);
  }
  core.cv.notify_all();
  // Values are destroyed outside the lock: their destructors may be arbitrary.
  for (auto& w : done) w->node.reset();
  complete_all(done, closed_code());
  for (auto& r : receivers) r->fail(closed_code());
  complete_all(gone, {});
}

// Parks until `ready(core)` holds, or fails with `closed` once the receiver is gone (`gone_is_success`
// turns that into the awaited outcome instead).
template <class Ready>
static asio::awaitable<std::expected<void, AsyncError>> park_until(std::shared_ptr<ChannelCore> core,
                                                                   WaiterList ChannelCore::*list, Ready ready,
                                                                   bool gone_is_success) {
  auto settled = [&]() -> std::optional<std::expected<void, AsyncError>> {
    if (core->receiver_closed) {
      if (gone_is_success) return std::expected<void, AsyncError>{};
      return std::unexpected(AsyncError{AsyncError::Kind::closed});
    }
    if (ready(*core)) return std::expected<void, AsyncError>{};
    return std::nullopt;
  };
  {
    std::lock_guard lk(core->mu);
    if (auto now = settled()) co_return *now;
  }
  CORVANE_RETURN_IF_CANCELLED();
  std::optional<std::expected<void, AsyncError>> now;
  auto [ec] = co_await asio::async_initiate<const use_values_t&, void(std::error_code)>(
      [&core, &now, &settled, list](auto handler) {
        auto w = make_waiter<>(std::move(handler));
        std::unique_lock lk(core->mu);
        if ((now = settled())) {
          lk.unlock();
          w->complete({});
          return;
        }
        park(*core, (*core).*list, std::move(w), lk);
      },
      use_values);
  if (now) co_return *now;
  if (ec) co_return std::unexpected(to_error(ec));
  co_return std::expected<void, AsyncError>{};
}

asio::awaitable<std::expected<void, AsyncError>> channel_ready(std::shared_ptr<ChannelCore> core) {
  return park_until(std::move(core), &ChannelCore::room, [](ChannelCore& c) { return c.has_room_locked(); }, false);
}

asio::awaitable<std::expected<void, AsyncError>> channel_receiver_gone(std::shared_ptr<ChannelCore> core) {
  return park_until(std::move(core), &ChannelCore::gone, [](ChannelCore&) { return false; }, true);
}

bool channel_receiver_closed(ChannelCore& core) {
  std::lock_guard lk(core.mu);
  return core.receiver_closed;
}

bool channel_has_room(ChannelCore& core) {
  std::lock_guard lk(core.mu);
  return core.has_room_locked();
}

std::size_t channel_size(ChannelCore& core) {
  std::lock_guard lk(core.mu);
  return core.queue.size();
}

}  // namespace corvane::async::detail
