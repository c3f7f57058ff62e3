#pragma once
// The shape shared by the small process-wide caches of fetched data: a map behind one mutex, entries
// stamped with the monotonic instant they were stored, stale ones removed when looked up, and at most
// `capacity` entries, the one stored longest ago evicted when a new key arrives. The mutex is held only
// for one map operation, never across a wait.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/clock.h"

namespace corvane::settings {

template <class V>
class FreshCache {
 public:
  // An entry is fresh while at most `max_age` has passed since it was stored (`max_age` itself still
  // fresh).
  FreshCache(std::shared_ptr<const Clock> clock, std::chrono::nanoseconds max_age, std::size_t capacity)
      : clock_(std::move(clock)), max_age_(max_age), capacity_(capacity) {}

  const Clock& clock() const { return *clock_; }

  // The fresh value under `key`; a stale entry is removed on the way.
  std::optional<V> get_fresh(std::string_view key) {
    const Clock::steady_time now = clock_->now_steady();
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    if (now - it->second.stored > max_age_) {
      map_.erase(it);
      return std::nullopt;
    }
    return it->second.value;
  }

  // Stores `value` under `key` stamped `stored`, replacing an entry of the same key; a new key arriving
  // at a full cache first evicts the entry stored longest ago.
  void insert(std::string key, V value, Clock::steady_time stored) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end() && map_.size() >= capacity_ && !map_.empty()) {
      auto oldest = map_.begin();
      for (auto e = map_.begin(); e != map_.end(); ++e) {
        if (e->second.stored < oldest->second.stored) oldest = e;
      }
      map_.erase(oldest);
    }
    map_.insert_or_assign(std::move(key), Entry{std::move(value), stored});
  }
  void insert_now(std::string key, V value) { insert(std::move(key), std::move(value), clock_->now_steady()); }

  void clear() {
    std::lock_guard lock(mu_);
    map_.clear();
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }
  bool contains(std::string_view key) const {
    std::lock_guard lock(mu_);
    return map_.contains(key);
  }

 private:
  struct Entry {
    V value;
    Clock::steady_time stored;
  };
  // Looked up by view: a model id is longer than the short-string buffer, and a lookup sits on hot
  // paths (the router's context windows), so it must not allocate.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
  };
  std::shared_ptr<const Clock> clock_;
  std::chrono::nanoseconds max_age_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> map_;
};

}  // namespace corvane::settings
