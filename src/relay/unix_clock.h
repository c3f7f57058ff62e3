#pragma once
// The wall clock in whole seconds since the Unix epoch: expiry times of sign-in codes and tokens, and the
// time a device record was added.
#include <cstdint>

#include "base/clock.h"

namespace corvane::relay::clock {

// Whole seconds since 1970-01-01 00:00:00 UTC on `clock`, fractions dropped; 0 when it reads earlier.
std::uint64_t unix_seconds(const Clock& clock);
// The same on the system clock. Cannot fail.
std::uint64_t unix_seconds();

}  // namespace corvane::relay::clock
