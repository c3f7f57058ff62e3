#pragma once
// One recalled entry as a recall builds it, and the small steps that make and size the hit list: the
// pool row during scoring, the per-tier selection, the quota test that gates the rerank, and the pick of
// the best hit a frame shows.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/compact_string.h"
#include "memory/candidates.h"

namespace corvane::memory {

struct RecallHit {
  std::int64_t entry_id = 0;
  std::string content;
  std::optional<std::string> prompt_source;
  // Absent for a ranked hit; "<anchor id>,<relation>" for a completion row; "stochastic" for the pick.
  std::optional<std::string> hops;
  std::optional<float> relevance;  // present when the row was reranked
  CompactString kind;
  CompactString tier;
  CompactString scope;
  CompactString actor_role;
  std::optional<CompactString> category;
  std::int64_t event_ts = 0;
  float score = 0.0f;  // the fused score; 0 for completion and pick hits

  friend bool operator==(const RecallHit&, const RecallHit&) = default;
};

// One pool row while it is scored: its optional rerank relevance and its final score.
struct ScoredCandidate {
  CandidateRow row;
  std::optional<float> relevance;
  double score = 0.0;
};

namespace tempr {

inline constexpr std::size_t SHORT_HIT_LIMIT = 5;
inline constexpr std::size_t LONG_HIT_LIMIT = 10;
inline constexpr std::string_view STOCHASTIC_HOPS = "stochastic";

// The row's entry fields, its fused score narrowed to f32, `relevance` as given and no hops. Confidence,
// recall count and last recall time stay behind.
RecallHit hit_from_row(const CandidateRow& row, std::optional<float> relevance);

// Best first: up to `long_limit` rows of tier exactly "long" and `short_limit` of tier exactly "short",
// in scored order; other tiers are never taken. Stops once both limits are reached.
std::vector<RecallHit> select_hits_by_tier(std::vector<ScoredCandidate> scored, std::size_t short_limit,
                                           std::size_t long_limit);

// More than `short_limit` rows of tier "short" or more than `long_limit` of tier "long".
bool exceeds_tier_quota(std::span<const CandidateRow> rows, std::size_t short_limit, std::size_t long_limit);

}  // namespace tempr

namespace recall_steps {

// Of `first` (the caller chose it unlabelled) and `rest`, the unlabelled hit with the highest relevance
// under the total order of f32, an absent relevance counting as -infinity; ties go to the later hit.
const RecallHit& best_unlabelled_hit(const RecallHit& first, std::span<const RecallHit> rest);

}  // namespace recall_steps
}  // namespace corvane::memory
