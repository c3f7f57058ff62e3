#include "memory/recall_hit.h"

#include <compare>
#include <limits>

namespace corvane::memory {
namespace tempr {

RecallHit hit_from_row(const CandidateRow& row, std::optional<float> relevance) {
  RecallHit hit;
  hit.entry_id = row.id;
  hit.content = row.content;
  hit.prompt_source = row.prompt_source;
  hit.relevance = relevance;
  hit.kind = row.kind;
  hit.tier = row.tier;
  hit.scope = row.scope;
  hit.actor_role = row.actor_role;
  if (row.category) hit.category = CompactString(*row.category);
  hit.event_ts = row.event_ts;
  hit.score = static_cast<float>(row.score);
  return hit;
}

std::vector<RecallHit> select_hits_by_tier(std::vector<ScoredCandidate> scored, std::size_t short_limit,
                                           std::size_t long_limit) {
  std::vector<RecallHit> hits;
  std::size_t long_taken = 0;
  std::size_t short_taken = 0;
  for (const auto& c : scored) {
    if (long_taken == long_limit && short_taken == short_limit) break;
    if (c.row.tier == "long" && long_taken < long_limit) {
      ++long_taken;
    } else if (c.row.tier == "short" && short_taken < short_limit) {
      ++short_taken;
    } else {
      continue;
    }
    hits.push_back(hit_from_row(c.row, c.relevance));
  }
  return hits;
}

bool exceeds_tier_quota(std::span<const CandidateRow> rows, std::size_t short_limit, std::size_t long_limit) {
  std::size_t longs = 0;
  std::size_t shorts = 0;
  for (const auto& r : rows) {
    if (r.tier == "long") ++longs;
    else if (r.tier == "short") ++shorts;
  }
  return longs > long_limit || shorts > short_limit;
}

}  // namespace tempr

namespace recall_steps {

const RecallHit& best_unlabelled_hit(const RecallHit& first, std::span<const RecallHit> rest) {
  constexpr float kMissing = -std::numeric_limits<float>::infinity();
  const RecallHit* best = &first;
  for (const auto& hit : rest) {
    if (hit.hops) continue;
    if (std::strong_order(best->relevance.value_or(kMissing), hit.relevance.value_or(kMissing)) <= 0) best = &hit;
  }
  return *best;
}

}  // namespace recall_steps
}  // namespace corvane::memory
