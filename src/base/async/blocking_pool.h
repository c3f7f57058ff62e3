#pragma once
// Internal to the async kit: the blocking pool, an Asio service of the io_context so that
// run_blocking() finds it from the caller's executor and so that it is stopped before the context
// goes away.
#include <asio/execution_context.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::async::detail {

class BlockingPool final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& ctx);
  ~BlockingPool() override;

  void configure(unsigned max_threads, std::string name);
  // Queues a job; a thread is started when none is idle and the limit allows. After stop() the job is
  // destroyed unrun.
  void submit(std::move_only_function<void()> job);
  // Joins the threads (running jobs finish) and destroys the queued jobs. Idempotent.
  void stop();

 private:
  void shutdown() override;
  void work_loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  unsigned idle_ = 0;
  unsigned max_threads_ = 16;
  std::string name_ = "corvane-blk";
  bool stopped_ = false;
};

}  // namespace corvane::async::detail
