#pragma once
// A mutex with a place in a lock order. Debug builds keep, per thread, the ranked mutexes it holds and
// abort the process (naming both locks) when a thread takes a mutex whose rank is not above every rank it
// already holds, or when code that is about to suspend (co_await) still holds a ranked mutex. Release
// builds keep only the plain mutex.
//
//   RankedMutex snapshot_mu{10, "snapshot lock"}, state_mu{20, "state lock"};
//   std::lock_guard a(snapshot_mu);
//   std::lock_guard b(state_mu);            // fine: 10 then 20
//   // taking snapshot_mu under state_mu aborts: "lock order violated: the snapshot lock taken under the state lock"
//
// Satisfies Lockable: use it with std::lock_guard, std::unique_lock and std::scoped_lock of one mutex.
#include <mutex>
#include <string_view>

namespace corvane {

class RankedMutex {
 public:
  // `name` must be a string that lives as long as the mutex (a literal).
  constexpr RankedMutex(unsigned rank, std::string_view name) : rank_(rank), name_(name) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  unsigned rank() const { return rank_; }
  std::string_view name() const { return name_; }

 private:
  std::mutex mu_;
  unsigned rank_;
  std::string_view name_;
};

namespace lock_order {

// True in builds that check the order (those without NDEBUG).
bool checking();

// Aborts (debug builds) when the calling thread holds any ranked mutex: called before a suspension, which
// may resume on another thread with the lock still taken. `where` names the suspension in the message.
void assert_none_held(std::string_view where);

// For a lock that is not a RankedMutex (an async mutex held across suspensions, which no thread owns):
// aborts (debug builds) when the calling thread holds a ranked mutex of rank `rank` or above, as
// RankedMutex::lock would: "lock order violated: the <name> taken under the <held>".
void check_before(unsigned rank, std::string_view name);

// How many ranked mutexes the calling thread holds (always 0 when not checking).
std::size_t held_count();

}  // namespace lock_order

}  // namespace corvane
