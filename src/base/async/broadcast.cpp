#include "base/async/broadcast.h"

#include <optional>
#include <vector>

#include "base/async/waiters.h"

namespace corvane::async {

std::string BroadcastError::message() const {
  switch (kind) {
    case Kind::lagged:
      return "receiver lagged behind and missed " + std::to_string(missed) + " values";
    case Kind::closed:
      return "channel closed";
    case Kind::empty:
      return "no value waiting";
    case Kind::cancelled:
      return "cancelled";
  }
  return "cancelled";
}

namespace detail {

class BroadcastCore final : public CoreBase {
 public:
  struct Slot {
    std::shared_ptr<const void> value;
  };
  explicit BroadcastCore(std::size_t capacity) : ring(capacity == 0 ? 1 : capacity) {}

  std::vector<Slot> ring;
  std::uint64_t tail = 0;  // sequence number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  bool closed = false;
};

std::shared_ptr<BroadcastCore> make_broadcast_core(std::size_t capacity) {
  return std::make_shared<BroadcastCore>(capacity);
}

static void wake_all(BroadcastCore& core, std::unique_lock<std::mutex>& lk) {
  Done done;
  core.waiters.take_all(done);
  lk.unlock();
  // Receivers re-read the ring when they resume.
  for (auto& w : done) static_cast<Waiter<>&>(*w).complete({});
}

std::size_t broadcast_send(BroadcastCore& core, std::shared_ptr<const void> value) {
  std::shared_ptr<const void> overwritten;  // released after the unlock: its destructor may be heavy
  std::unique_lock lk(core.mu);
  if (core.receivers == 0 || core.closed) return 0;
  auto& slot = core.ring[core.tail % core.ring.size()];
  overwritten = std::exchange(slot.value, std::move(value));
  ++core.tail;
  std::size_t reached = core.receivers;
  wake_all(core, lk);
  return reached;
}

void broadcast_add_sender(BroadcastCore& core) {
  std::lock_guard lk(core.mu);
  ++core.senders;
}

void broadcast_drop_sender(BroadcastCore& core) {
  std::unique_lock lk(core.mu);
  if (--core.senders > 0) return;
  core.closed = true;
  wake_all(core, lk);
}

std::uint64_t broadcast_subscribe(BroadcastCore& core) {
  std::lock_guard lk(core.mu);
  ++core.receivers;
  return core.tail;
}

void broadcast_unsubscribe(BroadcastCore& core) {
  std::vector<BroadcastCore::Slot> dropped;
  std::lock_guard lk(core.mu);
  if (--core.receivers > 0) return;
  // Nobody can read the kept values any more: let them go now rather than when they are overwritten.
  dropped.resize(core.ring.size());
  core.ring.swap(dropped);
}

std::size_t broadcast_receiver_count(BroadcastCore& core) {
  std::lock_guard lk(core.mu);
  return core.receivers;
}

// Under mu: the answer for a receiver at `next`, if there is one now.
static std::optional<std::expected<std::shared_ptr<const void>, BroadcastError>> settled_locked(
    BroadcastCore& core, std::uint64_t& next) {
  if (next < core.tail) {
    const std::uint64_t cap = core.ring.size();
    const std::uint64_t oldest = core.tail > cap ? core.tail - cap : 0;
    if (next < oldest) {
      BroadcastError lag{BroadcastError::Kind::lagged, oldest - next};
      next = oldest;
      return std::unexpected(lag);
    }
    auto value = core.ring[next % cap].value;
    ++next;
    return value;
  }
  if (core.closed) return std::unexpected(BroadcastError{BroadcastError::Kind::closed});
  return std::nullopt;
}

std::expected<std::shared_ptr<const void>, BroadcastError> broadcast_try_receive(BroadcastCore& core,
                                                                                std::uint64_t& next) {
  std::lock_guard lk(core.mu);
  if (auto r = settled_locked(core, next)) return std::move(*r);
  return std::unexpected(BroadcastError{BroadcastError::Kind::empty});
}

asio::awaitable<std::expected<std::shared_ptr<const void>, BroadcastError>> broadcast_receive(
    std::shared_ptr<BroadcastCore> core, std::uint64_t* next) {
  for (;;) {
    {
      std::lock_guard lk(core->mu);
      if (auto r = settled_locked(*core, *next)) co_return std::move(*r);
    }
    {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        co_return std::unexpected(BroadcastError{BroadcastError::Kind::cancelled});
    }
    auto [ec] = co_await asio::async_initiate<const use_values_t&, void(std::error_code)>(
        [&core, next](auto handler) {
          auto w = make_waiter<>(std::move(handler));
          std::unique_lock lk(core->mu);
          // Something may have arrived between the check above and this park: do not sleep through it.
          if (*next < core->tail || core->closed) {
            lk.unlock();
            w->complete({});
            return;
          }
          park(*core, core->waiters, std::move(w), lk);
        },
        use_values);
    if (ec) {
      auto e = to_error(ec);
      co_return std::unexpected(BroadcastError{e.kind == AsyncError::Kind::cancelled ? BroadcastError::Kind::cancelled
                                                                                    : BroadcastError::Kind::closed});
    }
  }
}

}  // namespace detail
}  // namespace corvane::async
