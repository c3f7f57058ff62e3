#pragma once
// Broadcast channel: every value sent reaches every receiver that existed when it was sent. The channel
// keeps the last `capacity` values; a receiver that falls further behind loses the oldest of the values
// it had not read yet and is told how many it lost, then reads on from the oldest value still kept.
// Sending never waits.
//
//   corvane::async::Broadcast<Change> changes(256);
//   auto rx = changes.subscribe();                      // sees only what is sent from now on
//   changes.send(Change{...});                          // any thread; the number of receivers reached
//   auto next = co_await rx.receive();                  // expected<Change, BroadcastError>
//   if (!next && next.error().kind == BroadcastError::Kind::lagged) ... next.error().missed ...
//
// Closing: when the last Broadcast copy is gone, receivers read what is kept for them and then get
// `closed`. A send while no receiver exists reaches nobody and keeps nothing (it returns 0).
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace corvane::async {

struct BroadcastError {
  enum class Kind : std::uint8_t {
    lagged,     // `missed` values were overwritten before this receiver read them; read again for the rest
    closed,     // every sender is gone and this receiver has read everything kept for it
    empty,      // try_receive: nothing new yet
    cancelled,  // the wait's cancellation slot fired; nothing was taken
  };
  Kind kind;
  std::uint64_t missed = 0;

  // "receiver lagged behind and missed <n> values", "channel closed", "no value waiting", "cancelled".
  std::string message() const;
  friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

namespace detail {
class BroadcastCore;
std::shared_ptr<BroadcastCore> make_broadcast_core(std::size_t capacity);
std::size_t broadcast_send(BroadcastCore& core, std::shared_ptr<const void> value);
void broadcast_add_sender(BroadcastCore& core);
void broadcast_drop_sender(BroadcastCore& core);
// Registers a receiver and returns the sequence number of the next value it will see.
std::uint64_t broadcast_subscribe(BroadcastCore& core);
void broadcast_unsubscribe(BroadcastCore& core);
std::size_t broadcast_receiver_count(BroadcastCore& core);
// `next` is the receiver's position; advanced past what is returned (and past what was lost).
std::expected<std::shared_ptr<const void>, BroadcastError> broadcast_try_receive(BroadcastCore& core,
                                                                                std::uint64_t& next);
asio::awaitable<std::expected<std::shared_ptr<const void>, BroadcastError>> broadcast_receive(
    std::shared_ptr<BroadcastCore> core, std::uint64_t* next);
}  // namespace detail

template <class T>
class Broadcast;

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : core_(std::move(o.core_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { reset(); }

  // The next value for this receiver, without waiting. Errors: `lagged` (then call again), `empty`,
  // `closed`.
  std::expected<T, BroadcastError> try_receive() {
    auto v = detail::broadcast_try_receive(*core_, next_);
    if (!v) return std::unexpected(v.error());
    return *std::static_pointer_cast<const T>(*v);
  }

  // Waits, as a coroutine, for the next value. Errors: `lagged` (at once; call again), `closed`,
  // `cancelled`. One wait at a time; the receiver must stay alive until the wait ends.
  asio::awaitable<std::expected<T, BroadcastError>> receive() {
    auto v = co_await detail::broadcast_receive(core_, &next_);
    if (!v) co_return std::unexpected(v.error());
    co_return *std::static_pointer_cast<const T>(*v);
  }

 private:
  friend class Broadcast<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastCore> core, std::uint64_t next)
      : core_(std::move(core)), next_(next) {}
  void reset() {
    if (core_) detail::broadcast_unsubscribe(*core_);
    core_.reset();
  }
  std::shared_ptr<detail::BroadcastCore> core_;
  std::uint64_t next_ = 0;
};

// The sending side; copies share one channel.
template <class T>
class Broadcast {
 public:
  // `capacity`: how many values are kept for slow receivers (at least 1).
  explicit Broadcast(std::size_t capacity) : core_(detail::make_broadcast_core(capacity)) {}
  Broadcast(const Broadcast& o) : core_(o.core_) { detail::broadcast_add_sender(*core_); }
  Broadcast(Broadcast&&) noexcept = default;
  Broadcast& operator=(Broadcast o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Broadcast() {
    if (core_) detail::broadcast_drop_sender(*core_);
  }

  // Sends `value` to every current receiver and returns how many there are (0: nobody got it). Any
  // thread; never waits; wakes waiting receivers on their own executors.
  std::size_t send(T value) const { return detail::broadcast_send(*core_, std::make_shared<const T>(std::move(value))); }

  // A new receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    auto next = detail::broadcast_subscribe(*core_);
    return BroadcastReceiver<T>(core_, next);
  }

  std::size_t receiver_count() const { return detail::broadcast_receiver_count(*core_); }

 private:
  std::shared_ptr<detail::BroadcastCore> core_;
};

}  // namespace corvane::async
