#pragma once
// The stochastic pick: now and then one long entry that the search did not find joins a recall's hits,
// drawn uniformly among the 50 entries recalled most and most lately. Its draws come from a random
// source that tests script; the process uses the kernel's.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "events/sqlite.h"
#include "memory/candidates.h"
#include "memory/memory_error.h"
#include "memory/recall_hit.h"
#include "memory/sql_error.h"

namespace corvane::memory {

class MemoryStore;

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual std::uint64_t next_u64() = 0;
  virtual std::uint32_t next_u32() = 0;
};

// getrandom(2); safe to share between threads.
std::shared_ptr<RandomSource> os_random_source();

namespace queries {

// Of the eligible entries (top_recalled_long_ids of `scopes` at `now`), the one at a 32-bit draw modulo
// their count, read with entry_by_id; none when there is none, when the drawn id is excluded or already a
// hit (no second draw), or when the entry is gone meanwhile.
SqlResult<std::optional<CandidateRow>> stochastic_candidate(events::sqlite::Connection& conn,
                                                            std::span<const std::string> scopes, std::int64_t now,
                                                            bool include_rules,
                                                            const std::unordered_set<std::int64_t>& excluded,
                                                            std::span<const RecallHit> hits, RandomSource& random);

}  // namespace queries

namespace tempr {

// No scope or no hit: nothing. Else u = (64 random bits >> 11) * 2^-53; unless u < `probability`,
// nothing (0 never picks). Else, on one pooled reader, stochastic_candidate; a row found is appended as
// the last hit, without relevance, `hops` "stochastic". Blocks; fails only with the store's error, the
// hits then unchanged.
std::expected<void, MemoryError> stochastic_pick(MemoryStore& store, std::span<const std::string> scopes,
                                                 std::vector<RecallHit>& hits,
                                                 const std::unordered_set<std::int64_t>& excluded, double probability,
                                                 std::int64_t now, bool include_rules, RandomSource& random);

}  // namespace tempr
}  // namespace corvane::memory
