// The retry schedule: doubling, the 30 s cap, clock-derived jitter, retry-after, and the reset that lies
// beyond what five retries could wait.
#include "core/stream_backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>

#include "base/clock.h"
#include "router/router_error.h"
#include "settings/endpoint_kind.h"

namespace corvane_stream_backoff_test {

using namespace corvane;
using namespace std::chrono_literals;
using core::stream_backoff::reset_beyond_budget;
using core::stream_backoff::retry_budget;
using core::stream_backoff::retry_delay;
using core::stream_backoff::wait_delay;
using router::RouterError;

constexpr std::int64_t kNow = 1'767'225'600;  // 2026-01-01T00:00:00Z, in seconds

// A clock at kNow + `seconds`, with `subsec` nanoseconds past the second.
ManualClock clock_at(std::int64_t subsec, std::int64_t seconds = 0) {
  ManualClock c;
  c.set_system(Clock::system_time{} + std::chrono::seconds(kNow + seconds) + std::chrono::nanoseconds(subsec));
  return c;
}

RouterError limited(std::optional<std::chrono::nanoseconds> after, std::optional<std::int64_t> reset = std::nullopt) {
  return RouterError::RateLimited{settings::EndpointKind::OpenAiPlan, after, reset};
}

const RouterError kNetwork = RouterError::Network{"connect: refused"};

TEST(StreamBackoff, DelaysDoubleToTheCapAndTakeJitterFromTheClock) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds (*delay)(std::int64_t subsec);
    std::int64_t subsec;
    std::chrono::nanoseconds expected;
  };
  const Case cases[] = {
      // Q = 125 ms for 0.5 s: 999,999,999 mod 126 = 117.
      {"attempt 1, jitter 117", [](std::int64_t n) { return retry_delay(kNetwork, 1, clock_at(n)); }, 999'999'999,
       500ms + 117ms},
      {"attempt 1, no jitter at .0", [](std::int64_t n) { return retry_delay(kNetwork, 1, clock_at(n)); }, 0, 500ms},
      {"attempt 2", [](std::int64_t n) { return retry_delay(kNetwork, 2, clock_at(n)); }, 0, 1s},
      {"attempt 6", [](std::int64_t n) { return retry_delay(kNetwork, 6, clock_at(n)); }, 0, 16s},
      // 32 s capped to 30 s; Q = 7500: 999,999,999 mod 7501 = 4,184 ms.
      {"attempt 7, jitter 999,999,999 mod 7501", [](std::int64_t n) { return retry_delay(kNetwork, 7, clock_at(n)); },
       999'999'999, 30s + 4184ms},
      {"attempt 0 counts as the largest exponent",
       [](std::int64_t n) { return retry_delay(kNetwork, 0, clock_at(n)); }, 0, 30s},
      {"retry-after 45 s is capped whatever the attempt",
       [](std::int64_t n) { return retry_delay(limited(45s), 1, clock_at(n)); }, 0, 30s},
      {"retry-after 30.2 s loses its fraction",
       [](std::int64_t n) { return retry_delay(limited(30'200ms), 3, clock_at(n)); }, 0, 30s},
      {"retry-after 30 s kept", [](std::int64_t n) { return retry_delay(limited(30s), 3, clock_at(n)); }, 0, 30s},
      {"retry-after 0 has no jitter",
       [](std::int64_t n) { return retry_delay(limited(0s), 3, clock_at(n)); }, 999'999'999, 0s},
      {"negative retry-after counts as 0",
       [](std::int64_t n) { return retry_delay(limited(-5s), 1, clock_at(n)); }, 999'999'999, 0s},
      {"retry-after 1.5 s keeps its fraction",
       [](std::int64_t n) { return retry_delay(limited(1500ms), 9, clock_at(n)); }, 0, 1500ms},
      {"a rate limit without retry-after doubles",
       [](std::int64_t n) { return retry_delay(limited(std::nullopt), 3, clock_at(n)); }, 0, 2s},
      {"wait normal attempt 3", [](std::int64_t n) { return wait_delay(3, false, clock_at(n)); }, 0, 2s},
      {"wait slow attempt 1", [](std::int64_t n) { return wait_delay(1, true, clock_at(n)); }, 0, 5s},
      {"wait slow attempt 3", [](std::int64_t n) { return wait_delay(3, true, clock_at(n)); }, 0, 20s},
      {"wait slow attempt 4 capped",
       [](std::int64_t n) { return wait_delay(4, true, clock_at(n)); }, 999'999'999, 30s + 4184ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.delay(c.subsec), c.expected);
  }
}

TEST(StreamBackoff, JitterStaysWithinAQuarterForEverySubSecond) {
  for (std::int64_t subsec = 0; subsec < 1'000'000'000; subsec += 7'777'777) {
    const auto d7 = retry_delay(kNetwork, 7, clock_at(subsec));
    EXPECT_GE(d7, 30s);
    EXPECT_LE(d7, 37'500ms);
    const auto d1 = retry_delay(kNetwork, 1, clock_at(subsec));
    EXPECT_GE(d1, 500ms);
    EXPECT_LE(d1, 625ms);
  }
  ManualClock before_1970;
  before_1970.set_system(Clock::system_time{} - 1s + 999ms);
  EXPECT_EQ(retry_delay(kNetwork, 1, before_1970), 500ms);
}

TEST(StreamBackoff, BudgetsAndResetsBeyondThem) {
  EXPECT_EQ(retry_budget(kNetwork), 19u);
  EXPECT_EQ(retry_budget(limited(std::nullopt, kNow + 5)), 19u);
  EXPECT_EQ(retry_budget(limited(10s)), 62u);
  EXPECT_EQ(retry_budget(limited(30s)), 187u);
  EXPECT_EQ(retry_budget(limited(400s)), 187u);
  EXPECT_EQ(retry_budget(limited(0s)), 0u);

  struct Case {
    const char* name;
    RouterError error;
    bool beyond;
  };
  const Case cases[] = {
      {"reset 19 s ahead", limited(std::nullopt, kNow + 19), false},
      {"reset 20 s ahead", limited(std::nullopt, kNow + 20), true},
      {"reset in the past", limited(std::nullopt, kNow - 3600), false},
      {"reset far in the past", limited(std::nullopt, std::numeric_limits<std::int64_t>::min()), false},
      {"reset at the end of time", limited(std::nullopt, std::numeric_limits<std::int64_t>::max()), true},
      {"no reset", limited(std::nullopt), false},
      {"another error", kNetwork, false},
      {"retry-after 0, reset 1 s ahead", limited(0s, kNow + 1), true},
      {"retry-after 0, reset now", limited(0s, kNow), false},
      {"retry-after 10 s, reset 62 s ahead", limited(10s, kNow + 62), false},
      {"retry-after 10 s, reset 63 s ahead", limited(10s, kNow + 63), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reset_beyond_budget(c.error, clock_at(999'999'999)), c.beyond);
  }
  ManualClock before_1970;
  before_1970.set_system(Clock::system_time{} - 10s);
  EXPECT_FALSE(reset_beyond_budget(limited(std::nullopt, kNow), before_1970));
}

}  // namespace corvane_stream_backoff_test
