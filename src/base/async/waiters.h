#pragma once
// Internal to the async kit's .cpp files (never include it from a public header): the parked form of a
// completion handler, the FIFO list that holds them, and the per-execution-context registry that
// destroys parked handlers when their io_context shuts down, so a coroutine frame never outlives the
// context it would resume on.
//
// The rules every primitive follows:
//  - a waiter is parked and unparked under its core's mutex; its completion runs after the unlock;
//  - completion always posts the handler to the handler's own executor, never runs it inline;
//  - the cancellation slot holds only a weak reference and the waiter's id, so a late cancellation
//    (after the waiter completed) finds nothing and does nothing.
#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/async/error.h"
#include "base/async/node.h"
#include "base/async/token.h"

namespace corvane::async::detail {

class CoreBase;

class WaiterBase {
 public:
  WaiterBase() = default;
  WaiterBase(const WaiterBase&) = delete;
  WaiterBase& operator=(const WaiterBase&) = delete;
  virtual ~WaiterBase() = default;

  // Completes with an error and an empty payload.
  virtual void fail(std::error_code ec) = 0;

  WaiterBase* prev = nullptr;
  WaiterBase* next = nullptr;
  std::uint64_t id = 0;
  std::uint64_t registry = 0;
  // What the primitive needs to remember about this waiter (permits wanted, value to send).
  std::uint64_t want = 0;
  NodePtr node;
  asio::cancellation_slot slot;
};

template <class... Args>
class Waiter : public WaiterBase {
 public:
  virtual void complete(std::error_code ec, Args... args) = 0;
  void fail(std::error_code ec) override { complete(ec, Args{}...); }
};

// Posts `fn` to `ex` from any thread, such that `fn` runs only after this call has let go of `ex`'s
// context. The handler a primitive completes is often its context's last work: once it has run, the
// context's owner may destroy the context at once, while the completing thread would still be inside
// post (Asio's scheduler signals its condition variable after unlocking its queue), or still hold a
// copy of the executor. So the posted function first waits, briefly, for the poster to return.
template <class Executor, class Fn>
void post_then_let_go(Executor ex, Fn fn) {
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  asio::post(ex, [let_go, fn = std::move(fn)]() mutable {
    let_go->wait(false, std::memory_order_acquire);
    std::move(fn)();
  });
  {
    Executor gone = std::move(ex);  // a work-tracking executor's count drops here, before the release
  }
  let_go->store(true, std::memory_order_release);
  let_go->notify_one();
}

class ParkedRegistry;
ParkedRegistry& registry_of(const asio::any_io_executor& ex);
std::uint64_t registry_serial(const ParkedRegistry& r);

template <class Handler, class... Args>
class HandlerWaiter final : public Waiter<Args...> {
 public:
  explicit HandlerWaiter(Handler h)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {
    this->slot = asio::get_associated_cancellation_slot(handler_);
    reg_ = &registry_of(work_);
    this->registry = registry_serial(*reg_);
  }

  void complete(std::error_code ec, Args... args) override {
    // Taken before the handler is moved into the posted function (argument order is unspecified).
    auto ex = asio::get_associated_executor(handler_);
    // The work guard travels with the handler and is released on the waiter's own thread.
    post_then_let_go(std::move(ex), [h = std::move(handler_), w = std::move(work_), ec, ... a = std::move(args)]() mutable {
      std::move(h)(ec, std::move(a)...);
    });
  }

  ParkedRegistry* reg() const { return reg_; }

 private:
  Handler handler_;
  asio::any_io_executor work_;
  ParkedRegistry* reg_ = nullptr;
};

template <class... Args, class Handler>
std::unique_ptr<HandlerWaiter<std::decay_t<Handler>, Args...>> make_waiter(Handler&& h) {
  return std::make_unique<HandlerWaiter<std::decay_t<Handler>, Args...>>(std::forward<Handler>(h));
}

// FIFO of parked waiters; owns them.
class WaiterList {
 public:
  WaiterList() = default;
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;
  ~WaiterList();

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  WaiterBase* front() const { return head_; }
  void push_back(std::unique_ptr<WaiterBase> w);
  std::unique_ptr<WaiterBase> pop_front();
  std::unique_ptr<WaiterBase> remove(std::uint64_t id);  // null when not parked here
  void take_all(std::vector<std::unique_ptr<WaiterBase>>& out);
  void take_registry(std::uint64_t registry, std::vector<std::unique_ptr<WaiterBase>>& out);

 private:
  void unlink(WaiterBase* w);
  WaiterBase* head_ = nullptr;
  WaiterBase* tail_ = nullptr;
  std::size_t size_ = 0;
};

// A primitive's shared state. Held by shared_ptr: by its public handles and by every coroutine waiting
// on it, so it outlives its waiters.
class CoreBase : public std::enable_shared_from_this<CoreBase> {
 public:
  CoreBase() = default;
  CoreBase(const CoreBase&) = delete;
  CoreBase& operator=(const CoreBase&) = delete;
  virtual ~CoreBase() = default;

  // Called from a cancellation slot: unparks the waiter if it is still parked and fails it with
  // operation_aborted. The default looks in `waiters`.
  virtual void cancel(std::uint64_t id);
  // The waiters' io_context is shutting down: destroys (without running) every waiter parked from it.
  void abandon(std::uint64_t registry);

  // Parks `w` at the back of `list` and arms its cancellation slot. Requires `mu` held. Returns the
  // registry to enrol with once the lock is released (null when this core is enrolled already).
  ParkedRegistry* park_locked(WaiterList& list, std::unique_ptr<WaiterBase> w, ParkedRegistry* reg);
  // Completes the enrolment begun by park_locked; call without `mu`.
  void enrol(ParkedRegistry* reg);

  std::mutex mu;
  WaiterList waiters;

 protected:
  // Every list other than `waiters` in which this core parks; under `mu`.
  virtual void take_registry_locked(std::uint64_t registry, std::vector<std::unique_ptr<WaiterBase>>& out);

 private:
  std::uint64_t next_id_ = 1;
  std::vector<std::uint64_t> enrolled_;
};

struct CancelFn {
  std::weak_ptr<CoreBase> core;
  std::uint64_t id;
  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto c = core.lock()) c->cancel(id);
  }
};

// Parks a freshly made waiter under the lock the caller holds, then enrols after the caller unlocks.
template <class W>
void park(CoreBase& core, WaiterList& list, std::unique_ptr<W> w, std::unique_lock<std::mutex>& lk) {
  ParkedRegistry* reg = w->reg();
  ParkedRegistry* to_enrol = core.park_locked(list, std::move(w), reg);
  lk.unlock();
  core.enrol(to_enrol);
}

// Expands inside a wrapper coroutine before it parks: a coroutine that was cancelled already gets
// `cancelled` at once, instead of parking (or Asio throwing from the co_await of the initiation).
// Awaiting this_coro::cancellation_state is the one await that never throws.
#define CORVANE_RETURN_IF_CANCELLED(...)                                              \
  do {                                                                                \
    auto corvane_cs_ = co_await ::asio::this_coro::cancellation_state;                \
    if (corvane_cs_.cancelled() != ::asio::cancellation_type::none)                   \
      co_return ::std::unexpected(::corvane::async::AsyncError{::corvane::async::AsyncError::Kind::cancelled}); \
  } while (0)

std::error_code closed_code();          // the other side closed
std::error_code sender_dropped_code();  // a one-shot sender went away without a value
std::error_code timed_out_code();

// Maps a completion code to the kit's error.
AsyncError to_error(std::error_code ec);

using Done = std::vector<std::unique_ptr<WaiterBase>>;

}  // namespace corvane::async::detail
