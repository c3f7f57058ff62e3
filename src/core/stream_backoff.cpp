#include "core/stream_backoff.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/clock.h"
#include "router/router_error.h"

namespace corvane::core::stream_backoff {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

nanoseconds doubled(nanoseconds base, std::uint32_t attempt) {
  // Attempt 0 wraps to the largest exponent, like any attempt past the seventh.
  const std::uint32_t exponent = (attempt >= 1 && attempt - 1 < kMaxExponent) ? attempt - 1 : kMaxExponent;
  return base * (std::int64_t{1} << exponent);
}

// Longer than the cap, fraction included, becomes the cap; a shorter delay keeps its nanoseconds.
nanoseconds capped(nanoseconds d) { return std::clamp(d, nanoseconds::zero(), kCap); }

// The largest jitter of a capped delay, in whole milliseconds.
std::int64_t quarter_ms(nanoseconds capped_delay) {
  return std::chrono::duration_cast<milliseconds>(capped_delay).count() / 4;
}

std::int64_t subsec_nanos(const Clock& clock) {
  const auto since = clock.now_system().time_since_epoch();
  if (since < decltype(since)::zero()) return 0;
  return std::chrono::duration_cast<nanoseconds>(since).count() % 1'000'000'000;
}

nanoseconds with_jitter(nanoseconds before_cap, const Clock& clock) {
  const nanoseconds c = capped(before_cap);
  const std::int64_t q = quarter_ms(c);
  return c + milliseconds(subsec_nanos(clock) % (q + 1));
}

std::optional<nanoseconds> retry_after_of(const router::RouterError& error) {
  const auto* limited = error.get_if<router::RouterError::RateLimited>();
  if (!limited || !limited->retry_after) return std::nullopt;
  return std::max(*limited->retry_after, nanoseconds::zero());
}

nanoseconds delay_before_cap(const router::RouterError& error, std::uint32_t attempt) {
  if (auto after = retry_after_of(error)) return *after;
  return doubled(kBase, attempt);
}

}  // namespace

nanoseconds retry_delay(const router::RouterError& error, std::uint32_t attempt, const Clock& clock) {
  return with_jitter(delay_before_cap(error, attempt), clock);
}

nanoseconds wait_delay(std::uint32_t attempt, bool slow, const Clock& clock) {
  return with_jitter(doubled(slow ? kSlowBase : kBase, attempt), clock);
}

std::uint64_t retry_budget(const router::RouterError& error) {
  nanoseconds total{0};
  for (std::uint32_t attempt = 1; attempt <= kRetryAttempts; ++attempt) {
    const nanoseconds c = capped(delay_before_cap(error, attempt));
    total += c + milliseconds(quarter_ms(c));
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(total).count());
}

bool reset_beyond_budget(const router::RouterError& error, const Clock& clock) {
  const auto* limited = error.get_if<router::RouterError::RateLimited>();
  if (!limited || !limited->reset_at) return false;
  const auto since = clock.now_system().time_since_epoch();
  if (since < decltype(since)::zero()) return false;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t budget = static_cast<std::int64_t>(std::min<std::uint64_t>(retry_budget(error), kMax));
  std::int64_t ahead = 0;
  if (__builtin_sub_overflow(*limited->reset_at, now, &ahead)) ahead = *limited->reset_at < 0 ? std::numeric_limits<std::int64_t>::min() : kMax;
  return ahead > budget;
}

}  // namespace corvane::core::stream_backoff
