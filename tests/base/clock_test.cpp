#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvane_clock_test {

using namespace std::chrono_literals;
using corvane::Clock;
using corvane::ManualClock;

TEST(ManualClock, CallsRunWhenDueInDueOrder) {
  ManualClock clock;
  auto t0 = clock.now_steady();
  std::vector<int> ran;
  clock.call_at(t0 + 30ms, [&] { ran.push_back(30); });
  clock.call_at(t0 + 10ms, [&] { ran.push_back(10); });
  auto cancelled = clock.call_at(t0 + 20ms, [&] { ran.push_back(20); });
  clock.call_at(t0 + 10ms, [&] { ran.push_back(11); });  // same time: registration order
  clock.cancel_call(cancelled);
  clock.advance(9ms);
  EXPECT_TRUE(ran.empty());
  clock.advance(1ms);
  EXPECT_EQ(ran, (std::vector<int>{10, 11}));
  clock.advance(1h);
  EXPECT_EQ(ran, (std::vector<int>{10, 11, 30}));
  clock.advance(1h);
  EXPECT_EQ(ran.size(), 3u) << "a call runs once";
}

TEST(ManualClock, ACallAlreadyDueRunsAtOnceAndMayRegisterAnother) {
  ManualClock clock;
  auto now = clock.now_steady();
  std::vector<int> ran;
  clock.call_at(now, [&] {
    ran.push_back(1);
    clock.call_at(clock.now_steady() + 1s, [&] { ran.push_back(2); });  // re-entrant: no deadlock
  });
  EXPECT_EQ(ran, (std::vector<int>{1}));
  clock.advance(1s);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(ManualClock, WallTimeMovesWithAdvanceAndSetButSteadyNeverGoesBack) {
  ManualClock clock(Clock::system_time{} + 1000s);
  EXPECT_EQ(clock.now_micros(), 1'000'000'000);
  EXPECT_EQ(clock.now_millis(), 1'000'000);
  auto steady = clock.now_steady();
  clock.advance(-5s);
  EXPECT_EQ(clock.now_steady(), steady);
  EXPECT_EQ(clock.now_micros(), 995'000'000);
  clock.set_system(Clock::system_time{} - 1s);
  EXPECT_EQ(clock.now_micros(), 0) << "before the epoch saturates to 0";
  EXPECT_EQ(clock.now_steady(), steady);
}

TEST(SystemClock, IsOneSharedInstanceTellingRealTime) {
  auto a = Clock::system();
  EXPECT_EQ(a.get(), Clock::system().get());
  auto real = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  EXPECT_NEAR(static_cast<double>(a->now_micros()), static_cast<double>(real), 60e6);
}

}  // namespace corvane_clock_test
