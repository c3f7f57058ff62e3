#pragma once
// How long a session waits before retrying a model call, and when a rate limit resets so far away that
// retrying is pointless. Pure functions of an attempt number, an error and the wall clock; the waits
// themselves (raced against the session's cancellation) belong to the callers.
//
// Delays double from a base (0.5 s, or 5 s on the slow schedule) up to 30 s, then gain a jitter of up
// to a quarter of the capped delay, in whole milliseconds, taken from the wall clock's sub-second part
// so that sessions failing together do not retry together.
#include <chrono>
#include <cstdint>

namespace corvane {
class Clock;
}
namespace corvane::router {
class RouterError;
}

namespace corvane::core::stream_backoff {

inline constexpr std::chrono::nanoseconds kBase = std::chrono::milliseconds(500);
inline constexpr std::chrono::nanoseconds kSlowBase = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kCap = std::chrono::seconds(30);
inline constexpr std::uint32_t kMaxExponent = 6;
// The streaming call retries at most this many times.
inline constexpr std::uint32_t kRetryAttempts = 5;

// The wait before retry `attempt` (1 for the first retry) of a streamed call: a rate limit's retry-after
// when it carries one (a negative one counts as 0), else 0.5 s doubled per attempt; capped, plus jitter.
std::chrono::nanoseconds retry_delay(const router::RouterError& error, std::uint32_t attempt, const Clock& clock);

// The turn driver's own backoff: 0.5 s (5 s when `slow`) doubled per attempt; capped, plus jitter.
std::chrono::nanoseconds wait_delay(std::uint32_t attempt, bool slow, const Clock& clock);

// The longest total the five retries could wait for `error`, in whole seconds: each attempt's capped
// delay plus its largest jitter, summed, the fraction dropped. 19 without a retry-after.
std::uint64_t retry_budget(const router::RouterError& error);

// True only for a rate limit with a reset time that lies more than the retry budget ahead of now. False
// when the clock reads before 1970.
bool reset_beyond_budget(const router::RouterError& error, const Clock& clock);

}  // namespace corvane::core::stream_backoff
