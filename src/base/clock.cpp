#include "base/clock.h"

#include <algorithm>
#include <vector>

namespace corvane {

namespace {

std::int64_t micros_saturating(Clock::system_time t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return us < 0 ? 0 : us;
}

class SystemClock final : public Clock {
 public:
  system_time now_system() const override { return std::chrono::system_clock::now(); }
  steady_time now_steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::int64_t Clock::now_micros() const { return micros_saturating(now_system()); }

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
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Observer>>> observers;

  void notify() {
    std::vector<std::shared_ptr<Observer>> copy;
    {
      std::lock_guard lk(mu);
      copy.reserve(observers.size());
      for (auto& [id, fn] : observers) copy.push_back(fn);
    }
    for (auto& fn : copy) (*fn)();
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
  impl_->notify();
}

void ManualClock::set_system(system_time t) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->wall = t;
  }
  impl_->notify();
}

std::uint64_t ManualClock::add_observer(Observer fn) {
  std::lock_guard lk(impl_->mu);
  auto id = impl_->next_id++;
  impl_->observers.emplace_back(id, std::make_shared<Observer>(std::move(fn)));
  return id;
}

void ManualClock::remove_observer(std::uint64_t id) {
  std::lock_guard lk(impl_->mu);
  std::erase_if(impl_->observers, [id](const auto& e) { return e.first == id; });
}

}  // namespace corvane
