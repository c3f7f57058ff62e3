#include "base/async/runtime.h"

#include <pthread.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/async/blocking_pool.h"
#include "base/async/yield.h"
#include "base/log/log.h"

namespace corvane::async {

namespace {

void name_this_thread(const std::string& prefix, unsigned index) {
  // Linux refuses names longer than 15 bytes; the full prefix stays in logs.
  std::string name = prefix.substr(0, 11) + "-" + std::to_string(index);
  if (name.size() > 15) name.resize(15);
  pthread_setname_np(pthread_self(), name.c_str());
}

asio::awaitable<void> spawn_body(TaskFn fn) {
  // Cancellation reaches a task as values from the primitives; Asio's default of throwing from the next
  // co_await after a cancellation would turn it into an escaping exception and abort the process.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await fn();
}

}  // namespace

void spawn(const asio::any_io_executor& ex, std::string name, TaskFn fn) {
  asio::co_spawn(ex, spawn_body(std::move(fn)), [name = std::move(name)](std::exception_ptr ep) {
    if (ep) detail::fail_spawned(name, ep);
  });
}

namespace detail {

void fail_spawned(const std::string& task, std::exception_ptr ep) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  corvane::log::error("corvane_base::async", "exception escaped a spawned task", {{"task", task}, {"error", what}});
  // The record may sit in a buffer; stderr is the last word before the abort.
  std::fprintf(stderr, "corvane_base::async: exception escaped spawned task %s: %s\n", task.c_str(), what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

asio::any_io_executor make_strand(const asio::any_io_executor& ex) { return asio::make_strand(ex); }

struct Runtime::Impl {
  std::optional<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::mutex mu;
  bool down = false;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
  unsigned n = options.worker_threads == 0 ? 1 : options.worker_threads;
  impl_->io.emplace(static_cast<int>(n));
  impl_->guard.emplace(impl_->io->get_executor());
  auto& pool = asio::use_service<detail::BlockingPool>(*impl_->io);
  pool.configure(options.blocking_threads, options.thread_name + "b");
  for (unsigned i = 0; i < n; ++i) {
    impl_->threads.emplace_back([io = &*impl_->io, name = options.thread_name, i] {
      name_this_thread(name, i);
      io->run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() const { return impl_->io->get_executor(); }

asio::any_io_executor Runtime::make_strand() const { return asio::make_strand(impl_->io->get_executor()); }

asio::io_context& Runtime::context() { return *impl_->io; }

void Runtime::shutdown() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->down) return;
    impl_->down = true;
  }
  impl_->guard.reset();
  impl_->io->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  // Blocking threads may still post completions; they must be gone before the io_context.
  asio::use_service<detail::BlockingPool>(*impl_->io).stop();
  // The io_context's destruction shuts its services down: parked handlers are destroyed, then every
  // queued handler, which frees the suspended coroutine frames.
  impl_->io.reset();
}

namespace detail {

asio::execution_context::id BlockingPool::id;

BlockingPool::BlockingPool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::configure(unsigned max_threads, std::string name) {
  std::lock_guard lk(mu_);
  max_threads_ = max_threads == 0 ? 1 : max_threads;
  name_ = std::move(name);
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lk(mu_);
  if (stopped_) {
    lk.unlock();
    return;  // the job (and the handler it owns) is destroyed here
  }
  queue_.push_back(std::move(job));
  if (idle_ == 0 && threads_.size() < max_threads_) {
    unsigned index = static_cast<unsigned>(threads_.size());
    threads_.emplace_back([this, index, name = name_] {
      name_this_thread(name, index);
      work_loop();
    });
    return;
  }
  // Woken after the lock is released: a thread woken while it is held would only block on it again.
  lk.unlock();
  cv_.notify_one();
}

void BlockingPool::work_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return stopped_ || !queue_.empty(); });
    --idle_;
    if (stopped_) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    job();
    job = nullptr;  // release the job's captures before waiting again
    lk.lock();
  }
}

void BlockingPool::stop() {
  std::deque<std::move_only_function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
  // Dropped jobs destroy their handlers, which hands the waiting coroutine frames back to their
  // context for destruction.
  dropped.clear();
}

void BlockingPool::shutdown() { stop(); }

asio::awaitable<void> run_blocking_erased(std::move_only_function<void()> job) {
  auto ex = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&pool, &job](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        pool.submit([h = std::move(handler), work = std::move(work), &job]() mutable {
          std::exception_ptr ep;
          try {
            job();
          } catch (...) {
            ep = std::current_exception();
          }
          auto target = asio::get_associated_executor(h);
          // The exception travels by move: the blocking thread keeps no reference to it afterwards.
          asio::post(target, [h = std::move(h), ep = std::move(ep)]() mutable { std::move(h)(ep); });
        });
      },
      asio::use_awaitable);
}

}  // namespace detail

asio::awaitable<void> yield_turn() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

void post_blocking(const asio::any_io_executor& ex, std::move_only_function<void()> job) {
  asio::use_service<detail::BlockingPool>(asio::query(ex, asio::execution::context)).submit(std::move(job));
}

}  // namespace corvane::async
