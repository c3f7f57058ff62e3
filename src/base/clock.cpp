#include "base/clock.h"

#include <algorithm>
#include <map>
#include <vector>

namespace corvane {

namespace {

class SystemClock final : public Clock {
 public:
  system_time now_system() const override { return std::chrono::system_clock::now(); }
  steady_time now_steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::int64_t Clock::now_micros() const { return clock::micros_since_epoch_saturating(now_system()); }

std::int64_t Clock::now_millis() const { return now_micros() / 1000; }

std::shared_ptr<Clock> Clock::system() {
  // Leaked on purpose: timers and loggers may read it during static destruction.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

struct ManualClock::Impl {
  mutable std::mutex mu;
  system_time wall;
  // Starts well away from the steady epoch so that "deadline minus timeout" never underflows.
  steady_time steady = steady_time{} + std::chrono::hours(1);
  std::uint64_t next_id = 1;
  // Keyed by (due, id): due order, then registration order.
  std::map<std::pair<steady_time, std::uint64_t>, std::function<void()>> calls;

  // Runs every call now due, in order. Each is taken out under the lock and run outside it, so a call
  // may register or cancel others.
  void run_due() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        auto it = calls.begin();
        if (it == calls.end() || it->first.first > steady) return;
        fn = std::move(it->second);
        calls.erase(it);
      }
      fn();
    }
  }
};

ManualClock::ManualClock(system_time start) : impl_(std::make_shared<Impl>()) { impl_->wall = start; }

Clock::system_time ManualClock::now_system() const {
  std::lock_guard lk(impl_->mu);
  return impl_->wall;
}

Clock::steady_time ManualClock::now_steady() const {
  std::lock_guard lk(impl_->mu);
  return impl_->steady;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  {
    std::lock_guard lk(impl_->mu);
    // Steady time never goes backwards, whatever the caller passes.
    if (by.count() > 0) impl_->steady += std::chrono::duration_cast<steady_time::duration>(by);
    impl_->wall += std::chrono::duration_cast<system_time::duration>(by);
  }
  impl_->run_due();
}

void ManualClock::set_system(system_time t) {
  std::lock_guard lk(impl_->mu);
  impl_->wall = t;
}

std::uint64_t ManualClock::call_at(steady_time due, std::function<void()> fn) {
  std::uint64_t id;
  {
    std::lock_guard lk(impl_->mu);
    id = impl_->next_id++;
    impl_->calls.emplace(std::make_pair(due, id), std::move(fn));
  }
  impl_->run_due();
  return id;
}

void ManualClock::cancel_call(std::uint64_t id) {
  std::lock_guard lk(impl_->mu);
  std::erase_if(impl_->calls, [id](const auto& e) { return e.first.second == id; });
}

}  // namespace corvane
