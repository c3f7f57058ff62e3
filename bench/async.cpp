// The async kit beside plain-thread anchors measured in the same run:
//  - round trip: a coroutine sends a job on the bounded channel to a thread blocked in receive(), which
//    answers through a one-shot reply (the event-log writer's pattern), beside the same exchange between
//    two threads over a std::mutex + std::condition_variable queue and reply slot;
//  - contention: 1,000 coroutines on a 4-thread runtime taking and returning permits of a FIFO
//    semaphore of 16, beside 1,000 threads doing the same on std::counting_semaphore.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/async/channel.h"
#include "base/async/oneshot.h"
#include "base/async/runtime.h"
#include "base/async/semaphore.h"

namespace {

constexpr int kRoundTrips = 2000;

struct Job {
  int value;
  corvane::async::OneshotSender<int> reply;
};

void BM_channel_round_trip(benchmark::State& state) {
  auto [tx, rx] = corvane::async::channel<Job>(256);
  std::thread writer([rx = std::move(rx)]() mutable {
    while (auto job = rx.receive()) (void)job->reply.send(job->value + 1);
  });
  asio::io_context io;
  for (auto _ : state) {
    asio::co_spawn(
        io,
        [&tx = tx]() -> asio::awaitable<void> {
          for (int i = 0; i < kRoundTrips; ++i) {
            auto [reply_tx, reply_rx] = corvane::async::oneshot<int>();
            Job job{i, std::move(reply_tx)};
            (void)co_await tx.send(std::move(job));
            auto r = co_await reply_rx.receive();
            benchmark::DoNotOptimize(r);
          }
        },
        [](std::exception_ptr) {});
    io.restart();
    io.run();
  }
  { auto gone = std::move(tx); }
  writer.join();
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

// Two threads, a request queue and a reply slot, each under a mutex with a condition variable.
void BM_mutex_cv_round_trip_anchor(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv_req, cv_rep;
  std::deque<int> requests;
  std::optional<int> reply;
  bool done = false;
  std::thread writer([&] {
    std::unique_lock lk(mu);
    for (;;) {
      cv_req.wait(lk, [&] { return done || !requests.empty(); });
      if (requests.empty()) return;
      int v = requests.front();
      requests.pop_front();
      reply = v + 1;
      cv_rep.notify_one();
    }
  });
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      std::unique_lock lk(mu);
      requests.push_back(i);
      cv_req.notify_one();
      cv_rep.wait(lk, [&] { return reply.has_value(); });
      benchmark::DoNotOptimize(*reply);
      reply.reset();
    }
  }
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv_req.notify_one();
  writer.join();
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

constexpr int kContenders = 1000;
constexpr int kCycles = 50;
constexpr std::ptrdiff_t kPermits = 16;

void BM_semaphore_1000_coroutines(benchmark::State& state) {
  corvane::async::Runtime rt({.worker_threads = 4});
  for (auto _ : state) {
    corvane::async::Semaphore sem(kPermits);
    std::atomic<int> left{kContenders};
    std::promise<void> all_done;
    for (int c = 0; c < kContenders; ++c) {
      corvane::async::spawn(rt.executor(), "contender", [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kCycles; ++i) {
          auto permit = co_await sem.acquire();
          // Hold the permit across a trip through the scheduler so that others really contend.
          auto ex = co_await asio::this_coro::executor;
          co_await asio::post(ex, asio::use_awaitable);
        }
        if (left.fetch_sub(1) == 1) all_done.set_value();
      });
    }
    all_done.get_future().wait();
  }
  state.SetItemsProcessed(state.iterations() * kContenders * kCycles);
}

void BM_counting_semaphore_1000_threads_anchor(benchmark::State& state) {
  for (auto _ : state) {
    std::counting_semaphore<> sem(kPermits);
    std::vector<std::thread> threads;
    threads.reserve(kContenders);
    for (int c = 0; c < kContenders; ++c) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCycles; ++i) {
          sem.acquire();
          std::this_thread::yield();
          sem.release();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kContenders * kCycles);
}

BENCHMARK(BM_channel_round_trip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_mutex_cv_round_trip_anchor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_semaphore_1000_coroutines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_counting_semaphore_1000_threads_anchor)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the usual table, then each figure beside its anchor.
class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end() || r.error_occurred) continue;
      // With repetitions, the median stands for the benchmark; otherwise its single run does.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      const std::string key = r.run_name.str();
      if (median || !from_median_.count(key)) ns_per_item_[key] = 1e9 / it->second.value;
      if (median) from_median_.insert(key);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    line("channel send + one-shot reply round trip", "BM_channel_round_trip/real_time",
         "mutex+cv queue round trip", "BM_mutex_cv_round_trip_anchor/real_time");
    line("semaphore(16), 1000 coroutines, per acquire", "BM_semaphore_1000_coroutines/real_time",
         "counting_semaphore(16), 1000 threads", "BM_counting_semaphore_1000_threads_anchor/real_time");
  }

 private:
  void line(const char* ours, const std::string& ours_key, const char* anchor, const std::string& anchor_key) {
    double a = ns_per_item_[ours_key], b = ns_per_item_[anchor_key];
    std::printf("%-46s %10.0f ns   beside   %-38s %10.0f ns   (ratio %.2f)\n", ours, a, anchor, b, b > 0 ? a / b : 0.0);
  }
  std::map<std::string, double> ns_per_item_;
  std::set<std::string> from_median_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
