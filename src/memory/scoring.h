#pragma once
// Scoring of a recall's pool: whether the pool goes to the reranker and how its answer becomes a relevance
// per entry, the three mild weights of long entries (recent, recalled often and lately, confident), the
// final score and its order.
//
//   if (tempr::needs_rerank(pool, force)) {
//     auto reply = co_await calls.rerank(tempr::rerank_request(query, pool), label, project);
//     relevances = tempr::relevance_map(reply->results, pool);
//   }
//   auto scored = tempr::score_pool(std::move(pool), relevances, now);   // best first
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "memory/candidates.h"
#include "memory/recall_hit.h"
#include "router/rerank.h"

namespace corvane::memory::tempr {

inline constexpr std::int64_t DAY_MICROS = 86'400'000'000;
inline constexpr double YEAR_DAYS = 365.0;
inline constexpr double RECENCY_FLOOR = 0.1;
inline constexpr std::int64_t RECALL_DECAY_MICROS = 2'592'000'000'000;
inline constexpr double RECENCY_SPAN = 0.2;
inline constexpr double RECALL_SPAN = 0.2;
inline constexpr double CONFIDENCE_SPAN = 0.1;

// a - b, held at the int64 bounds instead of wrapping.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

// Each is exactly 1.0 unless `tier` is exactly "long".
// x = (now - event_ts) / -DAY / 365 + 1, raised to 0.1 then capped at 1; (x - 0.5) * 0.2 + 1: 0.92 to 1.1.
double recency_factor(std::string_view tier, std::int64_t event_ts, std::int64_t now);
// 1.0 when never recalled; else y = exp((now - last) / -30 days) * (ln(max(count, 0) + 1) + 1),
// s = y / (y + 1) clamped to [0, 1] (NaN stays), (s - 0.5) * 0.2 + 1: 0.9 to 1.1.
double recall_frequency_factor(std::string_view tier, std::int64_t recall_count,
                               std::optional<std::int64_t> last_recalled_at, std::int64_t now);
// c = confidence (absent: 1.0) clamped to [0, 1]; (c - 0.5) * 0.1 + 1: 0.95 to 1.05.
double confidence_factor(std::string_view tier, std::optional<double> confidence);

// ((base * recency) * recall) * confidence, base the relevance when present, else the fused score.
double final_score(const CandidateRow& row, std::optional<float> relevance, std::int64_t now);

// Entry id to rerank relevance.
using RelevanceMap = std::unordered_map<std::int64_t, float>;

// Never for an empty pool; otherwise when forced or when the pool exceeds 5 short or 10 long rows.
bool needs_rerank(std::span<const CandidateRow> pool, bool force);

// The query and every row's whole content in pool order; top_n the number of documents.
router::rerank::RerankRequest rerank_request(std::string_view query, std::span<const CandidateRow> pool);

// Each result's relevance under the id of the pool row at its index, in reply order (a later result for
// an entry replaces an earlier one); an index at or past the pool's end is ignored.
RelevanceMap relevance_map(std::span<const router::rerank::RerankHit> results, std::span<const CandidateRow> pool);

// Highest score first under the IEEE total order (+0.0 above -0.0, a NaN above +inf or below -inf by its
// sign bit); stable, so equal scores keep their order.
void sort_scored_candidates(std::vector<ScoredCandidate>& scored);

// Every pool row scored against `now` in pool order, then sorted by sort_scored_candidates.
std::vector<ScoredCandidate> score_pool(std::vector<CandidateRow> pool, const RelevanceMap& relevances,
                                        std::int64_t now);

}  // namespace corvane::memory::tempr
