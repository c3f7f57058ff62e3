#pragma once
// What the cost resolvers of one router share: the clock that times their waits between lookup
// attempts, and the slots that bound how many generation lookups run at once. Start-up recovery can
// start a resolver for every open cost of a long log at once; the slots make the rest queue (in arrival
// order) instead of crowding live calls off the HTTP client.
//
// Made once by the router and handed to every OpenRouterClient it makes; a client made by hand has none
// and its resolvers make their own (system clock, own slots).
#include <cstddef>
#include <functional>
#include <memory>

#include "base/async/semaphore.h"
#include "base/clock.h"

namespace corvane::router {

class CostLookups {
 public:
  static constexpr std::size_t kMaxInFlight = 16;

  explicit CostLookups(std::shared_ptr<Clock> clock)
      : clock_(clock ? std::move(clock) : Clock::system()), slots_(kMaxInFlight, clock_) {}
  CostLookups(const CostLookups&) = delete;
  CostLookups& operator=(const CostLookups&) = delete;

  const std::shared_ptr<Clock>& clock() const { return clock_; }
  // A resolver holds one slot from before its first attempt until its outcome is settled.
  async::Semaphore& slots() { return slots_; }

  // Called on the resolver's thread just before it waits for its next attempt, with the steady time it
  // waits until (already fixed, so moving a manual clock from here on cannot stretch the wait). Set it
  // before any resolver starts; tests use it to learn when every resolver is waiting.
  std::function<void(Clock::steady_time until)> before_wait;

 private:
  std::shared_ptr<Clock> clock_;
  async::Semaphore slots_;
};

}  // namespace corvane::router
