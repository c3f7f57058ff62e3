#include "relay/unix_clock.h"

#include <chrono>

namespace corvane::relay::clock {

std::uint64_t unix_seconds(const Clock& clock) {
  const auto since = clock.now_system().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_seconds() { return unix_seconds(*Clock::system()); }

}  // namespace corvane::relay::clock
