#include "memory/short_id_sets.h"

#include <algorithm>

namespace corvane::memory {

std::vector<std::int64_t> sorted_distinct(std::vector<std::int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

namespace pre_consolidator {

std::vector<std::int64_t> repeated_ids(std::span<const std::int64_t> ids, IdSet& seen) {
  std::vector<std::int64_t> out;
  for (std::int64_t id : ids) {
    if (!seen.insert(id).second) out.push_back(id);
  }
  return out;
}

std::vector<std::int64_t> ids_in_both(const IdSet& a, const IdSet& b) {
  const IdSet& walk = a.size() <= b.size() ? a : b;
  const IdSet& other = a.size() <= b.size() ? b : a;
  std::vector<std::int64_t> out;
  for (std::int64_t id : walk) {
    if (other.contains(id)) out.push_back(id);
  }
  return out;
}

std::vector<std::int64_t> ids_only_in(const IdSet& a, const IdSet& b) {
  std::vector<std::int64_t> out;
  for (std::int64_t id : a) {
    if (!b.contains(id)) out.push_back(id);
  }
  return out;
}

std::vector<std::int64_t> kept_short_ids(std::span<const PreMemoryDraft> memories) {
  std::vector<std::int64_t> out;
  for (const auto& m : memories) out.insert(out.end(), m.covers_short_ids.begin(), m.covers_short_ids.end());
  return out;
}

}  // namespace pre_consolidator

namespace final_pass {

std::vector<std::int64_t> ids_not_found(std::span<const std::int64_t> requested, const IdSet& found) {
  std::vector<std::int64_t> out;
  for (std::int64_t id : requested) {
    if (!found.contains(id)) out.push_back(id);
  }
  return out;
}

}  // namespace final_pass
}  // namespace corvane::memory
