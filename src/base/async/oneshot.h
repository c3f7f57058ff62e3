#pragma once
// One-shot reply: one value from a sender (any thread) to one waiting coroutine, which resumes on its
// own executor. A sender destroyed without sending is seen by the receiver as `sender_dropped`.
//
//   auto [reply_tx, reply_rx] = corvane::async::oneshot<Result>();
//   jobs.send(Job{..., std::move(reply_tx)});           // the worker calls reply_tx.send(result)
//   auto r = co_await reply_rx.receive();               // expected<Result, AsyncError>
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <utility>

#include "base/async/error.h"
#include "base/async/node.h"

namespace corvane::async {

namespace detail {
class OneshotCore;
std::shared_ptr<OneshotCore> make_oneshot_core();
std::expected<void, AsyncError> oneshot_send(OneshotCore& core, NodePtr node);
void oneshot_drop_sender(OneshotCore& core);
void oneshot_drop_receiver(OneshotCore& core);
asio::awaitable<std::expected<NodePtr, AsyncError>> oneshot_receive(std::shared_ptr<OneshotCore> core);
std::expected<NodePtr, AsyncError> oneshot_receive_blocking(OneshotCore& core);
bool oneshot_receiver_gone(OneshotCore& core);
}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~OneshotSender() { reset(); }

  // Delivers the value; callable from any thread, never blocks. The sender is spent afterwards.
  // Error: `closed` when the receiver is gone (the value is dropped) or the sender was spent already.
  std::expected<void, AsyncError> send(T value) {
    if (!core_) return std::unexpected(AsyncError{AsyncError::Kind::closed});
    auto core = std::move(core_);
    return detail::oneshot_send(*core, detail::box(std::move(value)));
  }

  // True once the receiver is gone: the work whose result nobody waits for may be skipped.
  bool is_closed() const { return !core_ || detail::oneshot_receiver_gone(*core_); }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore> core) : core_(std::move(core)) {}
  void reset() {
    if (core_) detail::oneshot_drop_sender(*core_);
    core_.reset();
  }
  std::shared_ptr<detail::OneshotCore> core_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~OneshotReceiver() { reset(); }

  // Waits for the value. Errors: `sender_dropped`; `cancelled` (the value, if it comes, stays for a
  // later receive); `closed` when the value was taken already.
  asio::awaitable<std::expected<T, AsyncError>> receive() {
    auto node = co_await detail::oneshot_receive(core_);
    if (!node) co_return std::unexpected(node.error());
    co_return detail::unbox<T>(*node);
  }

  // The same, blocking the calling thread; for plain threads only, never an I/O thread.
  std::expected<T, AsyncError> receive_blocking() {
    auto node = detail::oneshot_receive_blocking(*core_);
    if (!node) return std::unexpected(node.error());
    return detail::unbox<T>(*node);
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore> core) : core_(std::move(core)) {}
  void reset() {
    if (core_) detail::oneshot_drop_receiver(*core_);
    core_.reset();
  }
  std::shared_ptr<detail::OneshotCore> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto core = detail::make_oneshot_core();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace corvane::async
