#pragma once
// The async runtime: one io_context run by a small pool of threads, strands for per-session state, a
// blocking pool for work that must not hold an I/O thread, and spawn() to start coroutines.
//
//   corvane::async::Runtime rt({.worker_threads = 2});
//   auto strand = rt.make_strand();
//   corvane::async::spawn(strand, "session_loop", [state]() -> asio::awaitable<void> {
//     auto rows = co_await corvane::async::run_blocking([state] { return state->db.read(); });
//     ...                                   // resumes on `strand`, never on a blocking thread
//   });
//
// Coroutine parameters are taken by value and spawn() is handed the lambda itself (not a call of it):
// references into a caller's frame dangle once the caller returns. Never co_await inside the argument
// list of a call that also converts a lambda (`spawn(co_await this_coro::executor, "x", [p]{...})`):
// g++ 12 destroys the lambda's captures twice. Await into a local first.
#include <asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace asio {
class io_context;
}

namespace corvane::async {

struct RuntimeOptions {
  unsigned worker_threads = 2;
  // Upper bound on blocking threads; they are started on demand and kept until shutdown.
  unsigned blocking_threads = 64;
  // Prefix of the OS thread names (Linux allows 15 bytes; longer prefixes are cut).
  std::string thread_name = "corvane-rt";
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Calls shutdown().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() const;
  // A new strand on this runtime: handlers posted to it never run concurrently.
  asio::any_io_executor make_strand() const;
  asio::io_context& context();

  // Stops the workers, joins them and the blocking pool, then destroys the io_context. Coroutines
  // still parked on any primitive are destroyed without resuming (their frames are freed). Idempotent;
  // must not be called from one of this runtime's threads. The accessors above are invalid afterwards.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A new strand on `ex`'s execution context.
asio::any_io_executor make_strand(const asio::any_io_executor& ex);

using TaskFn = std::move_only_function<asio::awaitable<void>()>;

// Starts `fn()` as a coroutine on `ex`. An exception escaping it is a bug: it is logged with the task's
// name and the process aborts. Cancellation and errors are values in this code base, so nothing
// legitimate escapes; to that end the task's co_awaits do not throw after a cancellation (Asio's
// default), the kit's waits return `cancelled` instead.
void spawn(const asio::any_io_executor& ex, std::string name, TaskFn fn);

// Queues `job` on the blocking pool of `ex`'s context and returns at once: a detached blocking task,
// for callers that must never wait on it (a desktop toast). After shutdown the job is destroyed unrun.
void post_blocking(const asio::any_io_executor& ex, std::move_only_function<void()> job);

namespace detail {
// Logs the escape and aborts the process.
[[noreturn]] void fail_spawned(const std::string& task, std::exception_ptr ep);

asio::awaitable<void> run_blocking_erased(std::move_only_function<void()> job);

template <class R>
asio::awaitable<R> run_blocking_typed(std::move_only_function<R()> fn) {
  if constexpr (std::is_void_v<R>) {
    co_await run_blocking_erased(std::move(fn));
  } else {
    std::optional<R> out;
    co_await run_blocking_erased([&fn, &out] { out.emplace(fn()); });
    co_return std::move(*out);
  }
}
}  // namespace detail

// Runs `fn` on the blocking pool of the calling coroutine's io_context and resumes on the caller's
// executor with its result. Not cancellable: once started the work runs to completion, and the caller
// waits for it. An exception from `fn` is rethrown here.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  // Not a coroutine itself: a coroutine frame holding a caller's lambda type would be instantiated
  // per lambda (and g++ warns about frames of types without linkage).
  return detail::run_blocking_typed<std::invoke_result_t<F&>>(std::move(fn));
}

}  // namespace corvane::async
