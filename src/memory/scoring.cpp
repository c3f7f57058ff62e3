#include "memory/scoring.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <string>

namespace corvane::memory::tempr {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

double recency_factor(std::string_view tier, std::int64_t event_ts, std::int64_t now) {
  if (tier != "long") return 1.0;
  const double age = static_cast<double>(saturating_sub(now, event_ts));
  double x = age / -static_cast<double>(DAY_MICROS) / YEAR_DAYS + 1.0;
  x = std::max(x, RECENCY_FLOOR);
  x = std::min(x, 1.0);
  return (x - 0.5) * RECENCY_SPAN + 1.0;
}

double recall_frequency_factor(std::string_view tier, std::int64_t recall_count,
                               std::optional<std::int64_t> last_recalled_at, std::int64_t now) {
  if (tier != "long" || !last_recalled_at) return 1.0;
  const double count = static_cast<double>(std::max<std::int64_t>(recall_count, 0));
  const double since = static_cast<double>(saturating_sub(now, *last_recalled_at));
  const double y = std::exp(since / -static_cast<double>(RECALL_DECAY_MICROS)) * (std::log(count + 1.0) + 1.0);
  double s = y / (y + 1.0);
  // Comparisons leave a NaN (an overflowing exp) as it is, for the sort to place.
  if (s < 0.0) s = 0.0;
  if (s > 1.0) s = 1.0;
  return (s - 0.5) * RECALL_SPAN + 1.0;
}

double confidence_factor(std::string_view tier, std::optional<double> confidence) {
  if (tier != "long") return 1.0;
  double c = confidence.value_or(1.0);
  if (c < 0.0) c = 0.0;
  if (c > 1.0) c = 1.0;
  return (c - 0.5) * CONFIDENCE_SPAN + 1.0;
}

double final_score(const CandidateRow& row, std::optional<float> relevance, std::int64_t now) {
  const double base = relevance ? static_cast<double>(*relevance) : row.score;
  const double recency = recency_factor(row.tier, row.event_ts, now);
  const double recall = recall_frequency_factor(row.tier, row.recall_count, row.last_recalled_at, now);
  const double confidence = confidence_factor(row.tier, row.confidence);
  return ((base * recency) * recall) * confidence;
}

bool needs_rerank(std::span<const CandidateRow> pool, bool force) {
  if (pool.empty()) return false;
  return force || exceeds_tier_quota(pool, SHORT_HIT_LIMIT, LONG_HIT_LIMIT);
}

router::rerank::RerankRequest rerank_request(std::string_view query, std::span<const CandidateRow> pool) {
  router::rerank::RerankRequest request;
  request.query = std::string(query);
  request.documents.reserve(pool.size());
  for (const auto& row : pool) request.documents.push_back(row.content);
  request.top_n = static_cast<std::uint32_t>(pool.size());
  return request;
}

RelevanceMap relevance_map(std::span<const router::rerank::RerankHit> results, std::span<const CandidateRow> pool) {
  RelevanceMap out;
  out.reserve(results.size());
  for (const auto& r : results) {
    if (r.index >= pool.size()) continue;
    out.insert_or_assign(pool[r.index].id, r.score);
  }
  return out;
}

namespace {

// Positions of `scores`, highest first under the total order, stable. Sorting small keys and moving each
// row once afterwards beats moving whole rows around inside the sort.
std::vector<std::uint32_t> score_order(const std::vector<double>& scores) {
  std::vector<std::uint32_t> order(scores.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&scores](std::uint32_t a, std::uint32_t b) {
    return std::strong_order(scores[a], scores[b]) > 0;
  });
  return order;
}

}  // namespace

void sort_scored_candidates(std::vector<ScoredCandidate>& scored) {
  if (scored.size() < 2) return;
  std::vector<double> scores;
  scores.reserve(scored.size());
  for (const auto& s : scored) scores.push_back(s.score);
  std::vector<ScoredCandidate> out;
  out.reserve(scored.size());
  for (const auto i : score_order(scores)) out.push_back(std::move(scored[i]));
  scored = std::move(out);
}

std::vector<ScoredCandidate> score_pool(std::vector<CandidateRow> pool, const RelevanceMap& relevances,
                                        std::int64_t now) {
  struct Key {
    double score;
    std::optional<float> relevance;
    std::uint32_t at;
  };
  std::vector<Key> keys;
  keys.reserve(pool.size());
  for (std::uint32_t i = 0; i < pool.size(); ++i) {
    std::optional<float> relevance;
    if (!relevances.empty()) {
      if (const auto it = relevances.find(pool[i].id); it != relevances.end()) relevance = it->second;
    }
    keys.push_back(Key{final_score(pool[i], relevance, now), relevance, i});
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Key& a, const Key& b) { return std::strong_order(a.score, b.score) > 0; });
  std::vector<ScoredCandidate> scored;
  scored.reserve(pool.size());
  for (const auto& k : keys) scored.push_back(ScoredCandidate{std::move(pool[k.at]), k.relevance, k.score});
  return scored;
}

}  // namespace corvane::memory::tempr
