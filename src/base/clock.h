#pragma once
// Time: an injectable clock (system or manual) so that time-dependent behaviour is tested without sleeps.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane {

// Wall time is a signed count of microseconds since the Unix epoch; `now_steady` is monotonic.
class Clock {
 public:
  using steady_time = std::chrono::steady_clock::time_point;
  using system_time = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual system_time now_system() const = 0;
  virtual steady_time now_steady() const = 0;

  std::int64_t now_micros() const;  // saturating, 0 before the epoch
  std::int64_t now_millis() const;  // saturating, 0 before the epoch

  // The process's real clock (never destroyed).
  static std::shared_ptr<Clock> system();
};

// A clock that moves only when told. Thread-safe. The async kit's sleeps register calls that run when
// the clock is advanced past their time, so sleeps and deadlines on this clock fire without real waiting.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(system_time start = system_time{} + std::chrono::hours(24 * 365 * 56));
  system_time now_system() const override;
  steady_time now_steady() const override;

  void advance(std::chrono::nanoseconds by);
  void set_system(system_time t);  // moves the wall clock only (may go before 1970)

  // Calls `fn` once the steady time reaches `due` (at once, on this thread, if it has), outside the
  // clock's lock, on the thread that moves the clock. Calls that fall due in the same move run in `due`
  // order, ties in registration order. Returns an id for cancel_call; a call runs at most once. A call
  // may already be running when cancel_call returns, so `fn` must hold what it touches by shared or
  // weak ownership.
  std::uint64_t call_at(steady_time due, std::function<void()> fn);
  void cancel_call(std::uint64_t id);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

namespace clock {
// Microseconds since the epoch: none before the epoch or at 2^63 and beyond.
std::optional<std::int64_t> micros_since_epoch_checked(Clock::system_time t);
// Microseconds since the epoch: 0 before the epoch, clamped to INT64_MAX.
std::int64_t micros_since_epoch_saturating(Clock::system_time t);
}  // namespace clock

namespace time_fmt {
// UTC text "YYYY-MM-DDTHH:MM:SSZ"; sub-second digits dropped (floor), years of five digits written whole.
std::string rfc3339_from_micros(std::int64_t micros);
std::string rfc3339_from_secs(std::int64_t secs);
}  // namespace time_fmt

}  // namespace corvane
