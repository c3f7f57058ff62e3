#include "base/ranked_mutex.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace corvane {

namespace {

#ifdef NDEBUG
constexpr bool kChecking = false;
#else
constexpr bool kChecking = true;
#endif

struct Held {
  const RankedMutex* mu;
};

// Small: a thread rarely holds more than three ranked locks at once.
thread_local std::vector<Held> t_held;

[[noreturn]] void fail(const std::string& text) {
  // Straight to stderr and no logger: the logger may take locks of its own, and the process is going down.
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

void check_rank(const RankedMutex* mu, unsigned rank, std::string_view name) {
  for (const Held& h : t_held) {
    if (h.mu == mu) fail("lock order violated: the " + std::string(name) + " taken twice by one thread");
    if (h.mu->rank() >= rank)
      fail("lock order violated: the " + std::string(name) + " taken under the " + std::string(h.mu->name()));
  }
}

void check_before_lock(const RankedMutex& mu) { check_rank(&mu, mu.rank(), mu.name()); }

void forget(const RankedMutex& mu) {
  // Usually the innermost: search from the back.
  for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
    if (it->mu == &mu) {
      t_held.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace

void RankedMutex::lock() {
  if constexpr (kChecking) check_before_lock(*this);
  mu_.lock();
  if constexpr (kChecking) t_held.push_back({this});
}

bool RankedMutex::try_lock() {
  // A try never waits, so it cannot deadlock; only the double take is a fault.
  if constexpr (kChecking) {
    for (const Held& h : t_held)
      if (h.mu == this) fail("lock order violated: the " + std::string(name_) + " taken twice by one thread");
  }
  if (!mu_.try_lock()) return false;
  if constexpr (kChecking) t_held.push_back({this});
  return true;
}

void RankedMutex::unlock() {
  if constexpr (kChecking) forget(*this);
  mu_.unlock();
}

namespace lock_order {

bool checking() { return kChecking; }

void assert_none_held(std::string_view where) {
  if constexpr (kChecking) {
    if (!t_held.empty())
      fail("lock order violated: the " + std::string(t_held.back().mu->name()) + " held across a suspension (" +
           std::string(where) + ")");
  }
}

void check_before(unsigned rank, std::string_view name) {
  if constexpr (kChecking) check_rank(nullptr, rank, name);
}

std::size_t held_count() { return t_held.size(); }

}  // namespace lock_order

}  // namespace corvane
