#include "base/async/watch.h"

#include <optional>

#include "base/async/waiters.h"

namespace corvane::async::detail {

class WatchCore final : public CoreBase {
 public:
  std::shared_ptr<const void> value;
  std::uint64_t version = 0;
  bool closed = false;
};

std::shared_ptr<WatchCore> make_watch_core(std::shared_ptr<const void> initial) {
  auto core = std::make_shared<WatchCore>();
  core->value = std::move(initial);
  return core;
}

static void wake(WatchCore& core, bool close, std::shared_ptr<const void> value) {
  Done done;
  std::shared_ptr<const void> old;
  {
    std::lock_guard lk(core.mu);
    if (core.closed) return;
    if (close) {
      core.closed = true;
    } else {
      old = std::exchange(core.value, std::move(value));
      ++core.version;
    }
    core.waiters.take_all(done);
  }
  // Waiters re-read the cell when they resume, so the same wake serves a new value and a close.
  for (auto& w : done) static_cast<Waiter<>&>(*w).complete({});
}

void watch_send(WatchCore& core, std::shared_ptr<const void> value) { wake(core, false, std::move(value)); }

void watch_close(WatchCore& core) { wake(core, true, nullptr); }

WatchSnapshot watch_current(WatchCore& core) {
  std::lock_guard lk(core.mu);
  return {core.value, core.version, core.closed};
}

// Under mu: the answer for a reader that saw `seen`, if there is one now.
static std::optional<std::expected<WatchSnapshot, AsyncError>> settled_locked(WatchCore& core, std::uint64_t seen) {
  if (core.version > seen) return WatchSnapshot{core.value, core.version, core.closed};
  if (core.closed) return std::unexpected(AsyncError{AsyncError::Kind::closed});
  return std::nullopt;
}

asio::awaitable<std::expected<WatchSnapshot, AsyncError>> watch_changed(std::shared_ptr<WatchCore> core,
                                                                        std::uint64_t seen) {
  for (;;) {
    {
      std::lock_guard lk(core->mu);
      if (auto r = settled_locked(*core, seen)) co_return std::move(*r);
    }
    CORVANE_RETURN_IF_CANCELLED();
    auto [ec] = co_await asio::async_initiate<const use_values_t&, void(std::error_code)>(
        [&core, seen](auto handler) {
          auto w = make_waiter<>(std::move(handler));
          std::unique_lock lk(core->mu);
          if (settled_locked(*core, seen)) {
            lk.unlock();
            w->complete({});
            return;
          }
          park(*core, core->waiters, std::move(w), lk);
        },
        use_values);
    if (ec) co_return std::unexpected(to_error(ec));
  }
}

}  // namespace corvane::async::detail
