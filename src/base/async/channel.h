#pragma once
// Multi-producer, single-consumer channel: coroutines send (and wait, in FIFO order, while it is full);
// one consumer receives, either a plain thread blocking in receive() (a dedicated worker's job queue)
// or a coroutine awaiting receive_async(). An unbounded channel never makes a sender wait.
//
//   auto [tx, rx] = corvane::async::channel<Job>(256);
//   std::thread writer([rx = std::move(rx)]() mutable {
//     while (auto job = rx.receive()) run(*job);       // ends once every sender is gone and it drained
//   });
//   // in a coroutine:
//   auto sent = co_await tx.send(Job{...});            // expected<void, AsyncError>: closed / cancelled
//
//   auto [in_tx, in_rx] = corvane::async::unbounded_channel<Input>();
//   (void)in_tx.try_send(Input{...});                  // any thread; fails only with `closed`
//   auto next = co_await in_rx.receive_async();        // expected<Input, AsyncError>; next() is the same
//
// A lone producer that must notice its consumer leaving while it waits for something else (a stream
// pump reading its source) waits on tx.receiver_gone() beside that wait, and on tx.ready() for room
// (ready() takes nothing, so losing a race to another wait costs no value; try_send then succeeds).
//
// Closing: dropping the Receiver (or Receiver::close) fails every waiting and later send with
// `closed`; dropping the last Sender lets the receiver drain what is queued and then get `closed`.
// A send that was cancelled while waiting has not queued its value; a send that reports success has.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <utility>

#include "base/async/error.h"
#include "base/async/node.h"

namespace corvane::async {

namespace detail {
class ChannelCore;
std::shared_ptr<ChannelCore> make_channel_core(std::size_t capacity);
asio::awaitable<std::expected<void, AsyncError>> channel_send(std::shared_ptr<ChannelCore> core, NodePtr node);
std::expected<void, AsyncError> channel_try_send(ChannelCore& core, NodePtr& node);
std::expected<NodePtr, AsyncError> channel_receive(ChannelCore& core);
asio::awaitable<std::expected<NodePtr, AsyncError>> channel_receive_async(std::shared_ptr<ChannelCore> core);
std::expected<NodePtr, AsyncError> channel_try_receive(ChannelCore& core);
void channel_add_sender(ChannelCore& core);
void channel_drop_sender(ChannelCore& core);
void channel_close_receiver(ChannelCore& core, bool drop_queued);
std::size_t channel_size(ChannelCore& core);
asio::awaitable<std::expected<void, AsyncError>> channel_ready(std::shared_ptr<ChannelCore> core);
asio::awaitable<std::expected<void, AsyncError>> channel_receiver_gone(std::shared_ptr<ChannelCore> core);
bool channel_receiver_closed(ChannelCore& core);
bool channel_has_room(ChannelCore& core);
}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) detail::channel_add_sender(*core_);
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() {
    if (core_) detail::channel_drop_sender(*core_);
  }

  // Queues `value`, waiting while the channel is full. Waiting senders are served first come, first
  // served. Errors: `closed` (receiver gone), `cancelled` (the wait was cancelled; nothing was queued).
  asio::awaitable<std::expected<void, AsyncError>> send(T value) const {
    return detail::channel_send(core_, detail::box(std::move(value)));
  }

  // Queues `value` only if that needs no wait. Errors: `full` (also when other senders are waiting),
  // `closed`.
  std::expected<void, AsyncError> try_send(T value) const {
    auto node = detail::box(std::move(value));
    return detail::channel_try_send(*core_, node);
  }

  // Completes once a value could be queued without a wait: a free slot and no sender parked before
  // it. Nothing is reserved: with several senders another may take the slot first. Errors: `closed`
  // (receiver gone), `cancelled`.
  asio::awaitable<std::expected<void, AsyncError>> ready() const { return detail::channel_ready(core_); }

  // Completes once the receiver is gone (dropped or closed), at once when it is already. Error:
  // `cancelled`. Values still queued do not matter: a dropped receiver discards them.
  asio::awaitable<std::expected<void, AsyncError>> receiver_gone() const {
    return detail::channel_receiver_gone(core_);
  }

  // The receiver is gone: every send fails with `closed`.
  bool is_closed() const { return detail::channel_receiver_closed(*core_); }
  // try_send would queue now (it may still fail with `closed`).
  bool has_room() const { return detail::channel_has_room(*core_); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ChannelCore> core_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // Blocks the calling thread until a value is queued. Error: `closed` once every sender is gone (or
  // close() was called) and the queue is drained. Never call it on an I/O thread.
  std::expected<T, AsyncError> receive() {
    auto node = detail::channel_receive(*core_);
    if (!node) return std::unexpected(node.error());
    return detail::unbox<T>(*node);
  }

  // Waits, as a coroutine, until a value is queued; one receive at a time. Errors: `closed` as for
  // receive(); `cancelled` (nothing was taken: the value stays queued for the next receive). The
  // receiver must stay alive until the wait ends.
  asio::awaitable<std::expected<T, AsyncError>> receive_async() {
    auto node = co_await detail::channel_receive_async(core_);
    if (!node) co_return std::unexpected(node.error());
    co_return detail::unbox<T>(*node);
  }

  // receive_async under the name a stream reader expects.
  asio::awaitable<std::expected<T, AsyncError>> next() { return receive_async(); }

  // Errors: `empty`, or `closed` as for receive().
  std::expected<T, AsyncError> try_receive() {
    auto node = detail::channel_try_receive(*core_);
    if (!node) return std::unexpected(node.error());
    return detail::unbox<T>(*node);
  }

  // Refuses further sends and fails the waiting ones with `closed`; what is queued can still be received.
  void close() { detail::channel_close_receiver(*core_, false); }

  std::size_t size() const { return detail::channel_size(*core_); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
  void reset() {
    if (core_) detail::channel_close_receiver(*core_, true);
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore> core_;
};

// A channel holding at most `capacity` queued values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = detail::make_channel_core(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// A channel without a capacity limit: send() never waits and try_send() never fails with `full`.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto core = detail::make_channel_core(static_cast<std::size_t>(-1));
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace corvane::async
