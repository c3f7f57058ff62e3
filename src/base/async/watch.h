#pragma once
// Watch cell: one writer publishes the latest value; readers see it with its version and wait for a
// newer one. Intermediate values may be skipped; the latest is never missed. Dropping the writer
// closes the cell (readers keep the last value).
//
//   auto [head_tx, head_rx] = corvane::async::watch<std::int64_t>(0);
//   head_tx.send(42);                                  // any thread
//   auto next = co_await head_rx.changed();            // expected<Versioned<int64_t>, AsyncError>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "base/async/error.h"

namespace corvane::async {

template <class T>
struct Versioned {
  T value;
  std::uint64_t version;  // 0 for the initial value, +1 per send
};

namespace detail {
class WatchCore;
struct WatchSnapshot {
  std::shared_ptr<const void> value;
  std::uint64_t version;
  bool closed;
};
std::shared_ptr<WatchCore> make_watch_core(std::shared_ptr<const void> initial);
void watch_send(WatchCore& core, std::shared_ptr<const void> value);
void watch_close(WatchCore& core);
WatchSnapshot watch_current(WatchCore& core);
// Waits until the version is above `seen`; error `closed` when the cell closed with nothing newer.
asio::awaitable<std::expected<WatchSnapshot, AsyncError>> watch_changed(std::shared_ptr<WatchCore> core,
                                                                        std::uint64_t seen);
}  // namespace detail

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

template <class T>
class WatchReceiver {
 public:
  // The latest value and its version; marks it seen.
  Versioned<T> get() {
    auto s = detail::watch_current(*core_);
    seen_ = s.version;
    return {*std::static_pointer_cast<const T>(s.value), s.version};
  }
  bool is_closed() const { return detail::watch_current(*core_).closed; }

  // Waits for a value newer than the last one this receiver saw (returns at once if there is one) and
  // marks it seen. Errors: `closed` (writer gone, nothing newer), `cancelled`. The receiver must stay
  // alive until the wait ends.
  asio::awaitable<std::expected<Versioned<T>, AsyncError>> changed() {
    auto s = co_await detail::watch_changed(core_, seen_);
    if (!s) co_return std::unexpected(s.error());
    seen_ = s->version;
    co_return Versioned<T>{*std::static_pointer_cast<const T>(s->value), s->version};
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  explicit WatchReceiver(std::shared_ptr<detail::WatchCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::WatchCore> core_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Publishes a new value and wakes every waiting reader. Any thread. Ignored once closed.
  void send(T value) { detail::watch_send(*core_, std::make_shared<const T>(std::move(value))); }
  void close() {
    if (core_) detail::watch_close(*core_);
  }
  // A new reader that has seen the current value.
  WatchReceiver<T> subscribe() const {
    WatchReceiver<T> r(core_);
    r.seen_ = detail::watch_current(*core_).version;
    return r;
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::WatchCore> core_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto core = detail::make_watch_core(std::make_shared<const T>(std::move(initial)));
  return {WatchSender<T>(core), WatchReceiver<T>(core)};
}

}  // namespace corvane::async
