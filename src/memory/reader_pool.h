#pragma once
// The store's fixed pool of query-only reader connections. A read checks out one reader, runs on it and
// gives it back when the lease goes:
//
//   auto lease = pool.checkout();
//   auto rows = run_query(lease.connection());
//
// Picking: a rotating start index (wrapping at 2^64) is tried first, then the slots after it, each without
// waiting; when every slot is busy the read waits for its start slot alone, even if another frees first,
// so each read queues on one slot. A lease must not outlive its pool.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "events/sqlite.h"

namespace corvane::memory {

// The number of processors this process may run on (sched_getaffinity), or nullopt when unknown.
std::optional<std::size_t> available_processors();
// Readers for that many processors: clamped to 2..8, 4 when unknown.
std::size_t reader_count_for(std::optional<std::size_t> processors);

class ReaderPool {
 public:
  // Run on a reader the first time it is checked out, under its slot's lock, before the lease is handed
  // out: settings too costly for open. False leaves the reader to be tried again on its next checkout.
  using FirstUse = std::function<bool(events::sqlite::Connection&)>;

  // Takes the readers in slot order; there must be at least one.
  explicit ReaderPool(std::vector<events::sqlite::Connection> readers, FirstUse first_use = {});
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    events::sqlite::Connection& connection() const { return *conn_; }
    std::size_t slot() const { return slot_; }

   private:
    friend class ReaderPool;
    Lease(std::unique_lock<std::mutex> lock, events::sqlite::Connection* conn, std::size_t slot)
        : lock_(std::move(lock)), conn_(conn), slot_(slot) {}
    std::unique_lock<std::mutex> lock_;
    events::sqlite::Connection* conn_;
    std::size_t slot_;
  };

  // Blocks only when every reader is busy (see above). Never fails.
  Lease checkout();
  std::size_t size() const { return slots_.size(); }

  // For tests: called with the slot index just before a checkout blocks because every slot was busy.
  void set_wait_observer(std::function<void(std::size_t)> observer) { on_wait_ = std::move(observer); }

 private:
  struct Slot {
    std::mutex mu;
    events::sqlite::Connection conn;
    bool ready = false;  // under mu: first_use_ has succeeded on conn
    explicit Slot(events::sqlite::Connection c) : conn(std::move(c)) {}
  };
  Lease lease(std::unique_lock<std::mutex> lock, std::size_t slot);

  std::vector<std::unique_ptr<Slot>> slots_;
  FirstUse first_use_;
  std::atomic<std::uint64_t> next_reader_{0};
  std::function<void(std::size_t)> on_wait_;
};

}  // namespace corvane::memory
