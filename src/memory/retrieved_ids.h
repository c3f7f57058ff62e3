#pragma once
// RetrievedIds: the long-tier entry ids that one consolidation session's memory tools have returned to
// its model. Created empty per session and shared by reference between those tools (which add every
// long-tier id they hand out) and the check of the session's submission (which refuses a supersede or a
// relation naming an id the model never saw). Safe from any thread; each call takes the lock once.
//
//   auto retrieved = RetrievedIds::make();
//   retrieved->insert(hit.entry_id);                    // SearchMemory, MemoryNeighbors
//   auto unseen = retrieved->missing(supersede_ids);     // the submission check
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_set>
#include <vector>

namespace corvane::memory {

class RetrievedIds {
 public:
  using Ptr = std::shared_ptr<RetrievedIds>;

  // A new, empty, shared set.
  static Ptr make() { return std::make_shared<RetrievedIds>(); }

  RetrievedIds() = default;
  RetrievedIds(const RetrievedIds&) = delete;
  RetrievedIds& operator=(const RetrievedIds&) = delete;

  bool contains(std::int64_t id) const;
  void insert(std::int64_t id);
  void insert(std::span<const std::int64_t> ids);
  // The ids of `ids` the set lacks, in their order, repeats kept; one lock for the whole list.
  std::vector<std::int64_t> missing(std::span<const std::int64_t> ids) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::int64_t> ids_;
};

}  // namespace corvane::memory
