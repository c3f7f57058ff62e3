// The lock-order checker: locks taken in rank order pass; any other order, a second take by one thread,
// or a lock still held where code is about to suspend ends the process with both locks named.
#include "base/ranked_mutex.h"

#include <gtest/gtest.h>

#include <mutex>

namespace corvane_ranked_mutex_test {

using corvane::RankedMutex;
namespace lock_order = corvane::lock_order;

struct Locks {
  RankedMutex snapshot{10, "snapshot lock"};
  RankedMutex state{20, "state lock"};
  RankedMutex claims{30, "claims map lock"};
};

TEST(RankedMutex, LocksInRankOrderPassAndAreForgottenOnUnlock) {
  Locks l;
  {
    std::lock_guard a(l.snapshot);
    std::lock_guard b(l.state);
    std::lock_guard c(l.claims);
    EXPECT_EQ(lock_order::held_count(), lock_order::checking() ? 3u : 0u);
  }
  EXPECT_EQ(lock_order::held_count(), 0u);
  // Released out of order, then taken again from the bottom: nothing is remembered wrongly.
  l.state.lock();
  l.claims.lock();
  l.state.unlock();
  l.claims.unlock();
  std::lock_guard again(l.snapshot);
  EXPECT_EQ(lock_order::held_count(), lock_order::checking() ? 1u : 0u);
}

TEST(RankedMutexDeathTest, OutOfOrderDoubleTakeAndHeldAcrossASuspensionAbort) {
  if (!lock_order::checking()) GTEST_SKIP() << "the checker is compiled out of release builds";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*run)(Locks&);
    const char* message;
  };
  const Case cases[] = {
      {"snapshot under state",
       [](Locks& l) {
         std::lock_guard a(l.state);
         std::lock_guard b(l.snapshot);
       },
       "lock order violated: the snapshot lock taken under the state lock"},
      {"async lock under state",
       [](Locks& l) {
         std::lock_guard a(l.state);
         lock_order::check_before(10, "snapshot lock");
       },
       "lock order violated: the snapshot lock taken under the state lock"},
      {"state twice",
       [](Locks& l) {
         std::lock_guard a(l.state);
         (void)l.state.try_lock();
       },
       "lock order violated: the state lock taken twice by one thread"},
      {"held across a suspension",
       [](Locks& l) {
         std::lock_guard a(l.state);
         lock_order::assert_none_held("a log append");
       },
       "lock order violated: the state lock held across a suspension \\(a log append\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          Locks l;
          c.run(l);
        },
        c.message);
  }
}

}  // namespace corvane_ranked_mutex_test
