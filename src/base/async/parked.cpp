#include "base/async/parked.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>
#include <unordered_map>

namespace corvane::async::detail {

namespace {

struct Registry;

}  // namespace

// One parked await: the coroutine's handler until the result arrives or the context drops it.
class ParkedCore {
 public:
  std::mutex mu;
  bool finished = false;          // completed or dropped: nothing more happens
  bool cancel_requested = false;  // the slot fired or the context dropped the await
  std::move_only_function<void()> cancel_hook;
  std::shared_ptr<Registry> registry;
  // Set while parked; guarded by the registry's lock, which complete and drop both take.
  std::move_only_function<void(NodePtr)> resume;
  std::move_only_function<void()> release;  // frees the handler unrun

  void request_cancel() {
    std::move_only_function<void()> hook;
    {
      std::lock_guard lk(mu);
      if (finished || cancel_requested) return;
      cancel_requested = true;
      hook = std::move(cancel_hook);
      cancel_hook = nullptr;
    }
    if (hook) hook();
  }
};

namespace {

struct Registry {
  std::mutex mu;
  bool closed = false;
  std::unordered_map<ParkedCore*, std::shared_ptr<ParkedCore>> parked;

  void close_and_drop() {
    std::unordered_map<ParkedCore*, std::shared_ptr<ParkedCore>> taken;
    {
      std::lock_guard lk(mu);
      closed = true;
      taken.swap(parked);
    }
    for (auto& [raw, core] : taken) {
      // The hook first, while the operation can still be told to stop; then the handler goes unrun.
      core->request_cancel();
      std::move_only_function<void()> release;
      {
        std::lock_guard lk(mu);
        std::lock_guard ck(core->mu);
        core->finished = true;
        release = std::move(core->release);
        core->release = nullptr;
        core->resume = nullptr;
      }
      if (release) release();
    }
  }
};

// Awaits still parked when their context shuts down are dropped there, while the context exists.
class ParkedService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ParkedService(asio::execution_context& context)
      : asio::execution_context::service(context), registry_(std::make_shared<Registry>()) {}
  const std::shared_ptr<Registry>& registry() const { return registry_; }

 private:
  void shutdown() override { registry_->close_and_drop(); }
  std::shared_ptr<Registry> registry_;
};

asio::execution_context::id ParkedService::id;

}  // namespace

bool parked_complete(ParkedCore& core, NodePtr value) {
  std::move_only_function<void(NodePtr)> resume;
  std::shared_ptr<Registry> registry;
  {
    std::lock_guard ck(core.mu);
    if (core.finished) return false;
    registry = core.registry;
  }
  {
    std::lock_guard lk(registry->mu);
    std::lock_guard ck(core.mu);
    if (core.finished || registry->closed) return false;
    core.finished = true;
    core.cancel_hook = nullptr;
    resume = std::move(core.resume);
    core.resume = nullptr;
    core.release = nullptr;
    // Posting under the registry's lock: a context shutting down meanwhile either sees the await
    // parked (and drops it) or finds its handler already queued, which the context then destroys.
    resume(std::move(value));
    registry->parked.erase(&core);  // may drop the registry's reference; the caller holds another
  }
  return true;
}

void parked_on_cancel(ParkedCore& core, std::move_only_function<void()> hook) {
  {
    std::lock_guard ck(core.mu);
    if (core.finished && !core.cancel_requested) return;
    if (!core.cancel_requested) {
      core.cancel_hook = std::move(hook);
      return;
    }
  }
  hook();
}

asio::awaitable<NodePtr> park(std::move_only_function<void(std::shared_ptr<ParkedCore>)> start) {
  auto initiate = [](auto handler, std::move_only_function<void(std::shared_ptr<ParkedCore>)> start) {
    using H = decltype(handler);
    auto executor = asio::get_associated_executor(handler);
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    auto core = std::make_shared<ParkedCore>();
    core->registry = asio::use_service<ParkedService>(context).registry();

    // The handler and the work guard live in one shared box: `resume` moves them into a posted
    // function; `release` destroys them unrun.
    using Work = std::decay_t<decltype(asio::prefer(executor, asio::execution::outstanding_work.tracked))>;
    struct Box {
      std::optional<H> handler;
      std::optional<Work> work;
    };
    auto box = std::make_shared<Box>();
    box->handler.emplace(std::move(handler));
    box->work.emplace(asio::prefer(executor, asio::execution::outstanding_work.tracked));

    core->resume = [box](NodePtr value) {
      Work work = std::move(*box->work);
      auto posted = [h = std::move(*box->handler), value = std::move(value)]() mutable {
        // Cleared on the coroutine's executor, where the slot is also emitted.
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(std::move(value));
      };
      box->handler.reset();
      box->work.reset();
      asio::post(work, std::move(posted));
    };
    core->release = [box] {
      box->handler.reset();
      box->work.reset();
    };

    auto slot = asio::get_associated_cancellation_slot(*box->handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr(core)](asio::cancellation_type) {
        if (auto c = weak.lock()) c->request_cancel();
      });
    }
    {
      std::lock_guard lk(core->registry->mu);
      if (core->registry->closed) {
        core->finished = true;
        core->resume = nullptr;
        core->release = nullptr;
        box->handler.reset();
        box->work.reset();
        return;
      }
      core->registry->parked.emplace(core.get(), core);
    }
    start(core);
  };
  NodePtr value = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(NodePtr)>(
      initiate, asio::use_awaitable, std::move(start));
  co_return value;
}

}  // namespace corvane::async::detail
