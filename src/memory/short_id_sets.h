#pragma once
// The id-list derivations of consolidation submissions: repeats, overlaps and differences of short-id
// lists, the rows a submission keeps, the rows a final pass releases, and requested long ids that a reach
// query did not find. Pure and total; nothing here touches the store.
//
// Set-derived results come out in hash order; a caller that names them to a model sorts them first
// (sorted_distinct), and id_list() (consolidation_error.h) writes them.
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "memory/pre_consolidator_output.h"

namespace corvane::memory {

using IdSet = std::unordered_set<std::int64_t>;

// Ascending by signed value, each id once.
std::vector<std::int64_t> sorted_distinct(std::vector<std::int64_t> ids);

namespace pre_consolidator {

// The occurrences of ids already seen, in list order (an id listed k times occurs k - 1 times); `seen`
// ends holding every distinct id of the list and outlives the call.
std::vector<std::int64_t> repeated_ids(std::span<const std::int64_t> ids, IdSet& seen);
// The ids in both sets, in no particular order (the smaller set is walked).
std::vector<std::int64_t> ids_in_both(const IdSet& a, const IdSet& b);
// The ids of `a` that `b` lacks, in no particular order.
std::vector<std::int64_t> ids_only_in(const IdSet& a, const IdSet& b);
// Every memory's covers_short_ids, concatenated in submission order; repeats kept.
std::vector<std::int64_t> kept_short_ids(std::span<const PreMemoryDraft> memories);

}  // namespace pre_consolidator

namespace final_pass {

// Pending drafts' covered short ids by draft id.
using SupersededByDraft = std::unordered_map<std::string, std::vector<std::int64_t>>;

// The short ids released by the commits whose action is exactly "discard", in commit order, each such
// draft's stored list appended whole (repeats kept); a draft id naming no pending draft adds nothing.
// `Commit` is any decision record with `draft_id` and `action` texts.
template <class Commit>
std::vector<std::int64_t> discarded_short_ids(std::span<const Commit> commits, const SupersededByDraft& pending) {
  std::vector<std::int64_t> out;
  for (const Commit& c : commits) {
    if (std::string_view(c.action) != "discard") continue;
    auto it = pending.find(std::string(std::string_view(c.draft_id)));
    if (it != pending.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

// The requested ids that `found` lacks, in request order, repeats kept.
std::vector<std::int64_t> ids_not_found(std::span<const std::int64_t> requested, const IdSet& found);

}  // namespace final_pass
}  // namespace corvane::memory
