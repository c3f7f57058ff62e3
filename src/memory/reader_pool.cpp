#include "memory/reader_pool.h"

#include <sched.h>

#include <algorithm>

namespace corvane::memory {

std::optional<std::size_t> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  int n = CPU_COUNT(&set);
  if (n <= 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::size_t reader_count_for(std::optional<std::size_t> processors) {
  if (!processors) return 4;
  return std::clamp<std::size_t>(*processors, 2, 8);
}

ReaderPool::ReaderPool(std::vector<events::sqlite::Connection> readers, FirstUse first_use)
    : first_use_(std::move(first_use)) {
  slots_.reserve(readers.size());
  for (auto& c : readers) slots_.push_back(std::make_unique<Slot>(std::move(c)));
}

ReaderPool::Lease ReaderPool::lease(std::unique_lock<std::mutex> lock, std::size_t slot) {
  Slot& s = *slots_[slot];
  if (!s.ready) s.ready = !first_use_ || first_use_(s.conn);
  return Lease(std::move(lock), &s.conn, slot);
}

ReaderPool::Lease ReaderPool::checkout() {
  const std::size_t count = slots_.size();
  const std::uint64_t start = next_reader_.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t slot = static_cast<std::size_t>((start + i) % count);
    std::unique_lock lock(slots_[slot]->mu, std::try_to_lock);
    if (lock.owns_lock()) return lease(std::move(lock), slot);
  }
  const std::size_t slot = static_cast<std::size_t>(start % count);
  if (on_wait_) on_wait_(slot);
  std::unique_lock lock(slots_[slot]->mu);
  return lease(std::move(lock), slot);
}

}  // namespace corvane::memory
