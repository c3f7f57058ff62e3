// The middle of a recall without a store: rank fusion and its order, the three weights and the final
// score's order, the rerank gate and relevance map, hit selection per tier and the best unlabelled hit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "memory/fusion.h"
#include "memory/recall_hit.h"
#include "memory/scoring.h"

namespace memory_test::fusion_scoring_test {

namespace tempr = corvane::memory::tempr;
using corvane::memory::CandidateRow;
using corvane::memory::RecallHit;
using corvane::memory::ScoredCandidate;

constexpr std::int64_t kDay = 86'400'000'000;
constexpr std::int64_t kNow = 1'700'000'000'000'000;
constexpr double kInf = std::numeric_limits<double>::infinity();

CandidateRow row(std::int64_t id, std::string tier = "long", std::string content = "") {
  CandidateRow r;
  r.id = id;
  r.tier = std::move(tier);
  r.content = content.empty() ? "entry " + std::to_string(id) : std::move(content);
  r.event_ts = kNow;
  return r;
}

std::vector<std::int64_t> ids(const std::vector<CandidateRow>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST(Fusion, ScoresAndOrder) {
  // 1 is first in the vector and full-text lists (2/61); 2 first in the related list only (1/61); 3 is
  // first in the vector list's second place and third in full text (1/62 + 1/63) with other contents.
  const std::vector<CandidateRow> vector = {row(1, "long", "from the vector list"), row(3, "long", "vector three")};
  const std::vector<CandidateRow> fts = {row(1, "long", "from full text"), row(4), row(3, "long", "fts three")};
  const std::vector<CandidateRow> related = {row(2)};
  tempr::FusedCandidates fused;
  for (const auto* list : {&vector, &fts, &related}) tempr::rrf_accumulate(fused, *list, tempr::RRF_K);
  EXPECT_EQ(fused.at(1).score, 1.0 / 61 + 1.0 / 61);
  EXPECT_EQ(fused.at(1).content, "from the vector list");
  EXPECT_EQ(fused.at(3).score, 1.0 / 62 + 1.0 / 63);
  EXPECT_EQ(fused.at(3).content, "vector three");
  EXPECT_EQ(fused.at(2).score, 1.0 / 61);
  const auto ordered = tempr::fused_order(std::move(fused));
  EXPECT_EQ(ids(ordered), (std::vector<std::int64_t>{1, 3, 2, 4}));

  // Rank 1 of one list and rank 3 of another.
  tempr::FusedCandidates two;
  tempr::rrf_accumulate(two, std::vector<CandidateRow>{row(7, "long", "vec")}, tempr::RRF_K);
  tempr::rrf_accumulate(two, std::vector<CandidateRow>{row(8), row(9), row(7, "long", "fts")}, tempr::RRF_K);
  EXPECT_EQ(two.at(7).score, 1.0 / 61 + 1.0 / 63);
  EXPECT_EQ(two.at(7).content, "vec");

  // A list alone keeps its order, scores strictly falling; three empty lists leave nothing.
  std::vector<CandidateRow> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(row(100 + i));
  tempr::FusedCandidates alone;
  tempr::rrf_accumulate(alone, fifty, tempr::RRF_K);
  const auto alone_order = tempr::fused_order(std::move(alone));
  EXPECT_EQ(ids(alone_order), ids(fifty));
  EXPECT_EQ(alone_order.back().score, 1.0 / 110);
  tempr::FusedCandidates none;
  for (int i = 0; i < 3; ++i) tempr::rrf_accumulate(none, std::vector<CandidateRow>{}, tempr::RRF_K);
  EXPECT_TRUE(tempr::fused_order(std::move(none)).empty());
}

TEST(Fusion, SortIsStableOnEqualScores) {
  std::vector<CandidateRow> rows = {row(5), row(6), row(7), row(8)};
  for (auto& r : rows) r.score = 1.0 / 63;
  rows[2].score = 1.0 / 61;
  tempr::sort_candidate_records(rows);
  EXPECT_EQ(ids(rows), (std::vector<std::int64_t>{7, 5, 6, 8}));
}

TEST(Scoring, ScoredOrderIsTheTotalOrderAndStable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> scores;
    std::vector<std::int64_t> want;  // positions, best first
  };
  const Case cases[] = {
      {"+0.0 before -0.0", {-0.0, +0.0}, {1, 0}},
      {"a NaN with a clear sign above +inf", {kInf, nan, 1.0}, {1, 0, 2}},
      {"a NaN with the sign set below -inf", {-std::copysign(nan, 1.0), -kInf, 1.0}, {2, 1, 0}},
      {"equal scores keep their order", {0.5, 0.7, 0.5, 0.5}, {1, 0, 2, 3}},
      {"one row", {0.1}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScoredCandidate> scored;
    for (std::size_t i = 0; i < c.scores.size(); ++i)
      scored.push_back(ScoredCandidate{row(static_cast<std::int64_t>(i)), std::nullopt, c.scores[i]});
    tempr::sort_scored_candidates(scored);
    std::vector<std::int64_t> got;
    for (const auto& s : scored) got.push_back(s.row.id);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Scoring, FactorTable) {
  struct Case {
    const char* name;
    double got;
    double want;
  };
  const Case cases[] = {
      {"recency now", tempr::recency_factor("long", kNow, kNow), 1.10},
      {"recency 73 days", tempr::recency_factor("long", kNow - 73 * kDay, kNow), 1.06},
      {"recency half a year", tempr::recency_factor("long", kNow - 365 * kDay / 2, kNow), 1.00},
      {"recency 400 days", tempr::recency_factor("long", kNow - 400 * kDay, kNow), 0.92},
      {"recency two years", tempr::recency_factor("long", kNow - 730 * kDay, kNow), 0.92},
      {"recency in the future", tempr::recency_factor("long", kNow + 10 * kDay, kNow), 1.10},
      {"recency: the age saturates", tempr::recency_factor("long", std::numeric_limits<std::int64_t>::min(), kNow),
       0.92},
      {"never recalled", tempr::recall_frequency_factor("long", 9, std::nullopt, kNow), 1.0},
      {"count 0 now", tempr::recall_frequency_factor("long", 0, kNow, kNow), 1.0},
      {"count 1 now", tempr::recall_frequency_factor("long", 1, kNow, kNow), 1.0257374415168736},
      {"count 9 now", tempr::recall_frequency_factor("long", 9, kNow, kNow), 1.0535163173586821},
      {"count 9 at 30 days", tempr::recall_frequency_factor("long", 9, kNow - 30 * kDay, kNow), 1.0097046367600828},
      {"count 3 at 30 days", tempr::recall_frequency_factor("long", 3, kNow - 30 * kDay, kNow), 0.9934962775554822},
      {"count 1 at a year", tempr::recall_frequency_factor("long", 1, kNow - 365 * kDay, kNow), 0.9000017611838185},
      {"count -3 counts as 0", tempr::recall_frequency_factor("long", -3, kNow, kNow), 1.0},
      {"recall: since saturates",
       tempr::recall_frequency_factor("long", 5, std::numeric_limits<std::int64_t>::min(), kNow), 0.9},
      {"confidence 0", tempr::confidence_factor("long", 0.0), 0.95},
      {"confidence 0.2", tempr::confidence_factor("long", 0.2), 0.97},
      {"confidence 0.25", tempr::confidence_factor("long", 0.25), 39.0 / 40},
      {"confidence 2.0", tempr::confidence_factor("long", 2.0), 1.05},
      {"confidence -1", tempr::confidence_factor("long", -1.0), 0.95},
      {"confidence absent", tempr::confidence_factor("long", std::nullopt), 1.05},
      {"short recency", tempr::recency_factor("short", kNow - 900 * kDay, kNow), 1.0},
      {"short recall", tempr::recall_frequency_factor("short", 9, kNow, kNow), 1.0},
      {"short confidence", tempr::confidence_factor("short", 0.0), 1.0},
      {"another tier", tempr::confidence_factor("Long", 0.0), 1.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(c.got, c.want, 1e-12) << c.name;

  // Recalled in the far future: exp overflows and the weight is NaN, which the sort places (no wrap).
  EXPECT_TRUE(std::isnan(tempr::recall_frequency_factor("long", 1, std::numeric_limits<std::int64_t>::max(), 0)));
}

TEST(Scoring, PoolScoresFromRelevanceOrFusedScore) {
  auto long_row = row(1, "long");
  long_row.score = 0.03;
  long_row.event_ts = kNow - 730 * kDay;  // two years: 0.92; never recalled; no confidence: 1.05
  auto short_row = row(2, "short");
  short_row.score = 0.02;
  auto reranked = row(3, "short");
  reranked.score = 0.5;
  const tempr::RelevanceMap relevances{{3, 0.25f}};
  const auto scored = tempr::score_pool({long_row, short_row, reranked}, relevances, kNow);
  ASSERT_EQ(scored.size(), 3u);
  EXPECT_EQ(scored[0].row.id, 3);
  EXPECT_EQ(scored[0].score, 0.25);
  EXPECT_EQ(scored[0].relevance, 0.25f);
  EXPECT_EQ(scored[1].row.id, 1);
  EXPECT_DOUBLE_EQ(scored[1].score, ((0.03 * 0.92) * 1.0) * 1.05);
  EXPECT_FALSE(scored[1].relevance.has_value());
  EXPECT_EQ(scored[2].score, 0.02);  // a short row's score is its base exactly
}

TEST(Scoring, RerankGateRequestAndRelevances) {
  auto pool_of = [](int shorts, int longs, int others = 0) {
    std::vector<CandidateRow> pool;
    for (int i = 0; i < shorts; ++i) pool.push_back(row(static_cast<std::int64_t>(pool.size()) + 1, "short"));
    for (int i = 0; i < longs; ++i) pool.push_back(row(static_cast<std::int64_t>(pool.size()) + 1, "long"));
    for (int i = 0; i < others; ++i) pool.push_back(row(static_cast<std::int64_t>(pool.size()) + 1, "mid"));
    return pool;
  };
  struct Case {
    const char* name;
    std::vector<CandidateRow> pool;
    bool force;
    bool want;
  };
  const Case cases[] = {
      {"5 short + 10 long", pool_of(5, 10), false, false},
      {"6 short", pool_of(6, 0), false, true},
      {"11 long", pool_of(0, 11), false, true},
      {"a third tier never counts", pool_of(0, 0, 30), false, false},
      {"forced", pool_of(0, 0, 1), true, true},
      {"empty, even forced", {}, true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tempr::needs_rerank(c.pool, c.force), c.want) << c.name;
  EXPECT_FALSE(tempr::exceeds_tier_quota(std::vector<CandidateRow>{}, 5, 10));

  const auto one = pool_of(1, 0);
  const auto request = tempr::rerank_request("the query", one);
  EXPECT_EQ(request.query, "the query");
  EXPECT_EQ(request.documents, (std::vector<std::string>{"entry 1"}));
  EXPECT_EQ(request.top_n, 1u);

  // Index 3 is past the pool; index 0 twice: the later wins.
  const auto pool = pool_of(3, 0);
  const std::vector<corvane::router::rerank::RerankHit> results = {{0, 0.1f}, {3, 0.9f}, {2, 0.4f}, {0, 0.6f}};
  EXPECT_EQ(tempr::relevance_map(results, pool), (tempr::RelevanceMap{{1, 0.6f}, {3, 0.4f}}));
}

TEST(Selection, PerTierLimits) {
  auto scored_of = [](std::vector<std::string> tiers) {
    std::vector<ScoredCandidate> out;
    for (std::size_t i = 0; i < tiers.size(); ++i)
      out.push_back(ScoredCandidate{row(static_cast<std::int64_t>(i + 1), tiers[i]), std::nullopt, 0.0});
    return out;
  };
  auto hit_ids = [](const std::vector<RecallHit>& hits) {
    std::vector<std::int64_t> out;
    for (const auto& h : hits) out.push_back(h.entry_id);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> tiers;
    std::size_t short_limit, long_limit;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {"(1, 2) over long, long, short, long", {"long", "long", "short", "long"}, 1, 2, {1, 2, 3}},
      {"(0, 0)", {"long", "short"}, 0, 0, {}},
      {"a third tier is never a hit", {"mid", "long", "mid", "short"}, 5, 10, {2, 4}},
      {"12 long and 3 short", {"long", "long", "long", "long", "long", "long", "short", "long", "long", "long", "long",
                               "short", "long", "long", "short"},
       5, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hit_ids(tempr::select_hits_by_tier(scored_of(c.tiers), c.short_limit, c.long_limit)), c.want) << c.name;
}

TEST(Selection, HitFromRowCarriesTheEntryAndTheNarrowedFusedScore) {
  CandidateRow r = row(42, "short", "body");
  r.kind = "prompt";
  r.scope = "project:abc";
  r.actor_role = "implementer";
  r.category = "raw";
  r.prompt_source = "operator";
  r.event_ts = 123;
  r.score = 1.0 / 61;
  r.confidence = 0.4;
  std::vector<ScoredCandidate> scored = {ScoredCandidate{r, 0.75f, 9.0}};
  const auto hits = tempr::select_hits_by_tier(std::move(scored), 5, 10);
  ASSERT_EQ(hits.size(), 1u);
  RecallHit want;
  want.entry_id = 42;
  want.content = "body";
  want.prompt_source = "operator";
  want.relevance = 0.75f;
  want.kind = "prompt";
  want.tier = "short";
  want.scope = "project:abc";
  want.actor_role = "implementer";
  want.category = corvane::CompactString("raw");
  want.event_ts = 123;
  want.score = static_cast<float>(1.0 / 61);
  EXPECT_EQ(hits[0], want);
}

TEST(Selection, BestUnlabelledHit) {
  auto hit = [](std::int64_t id, std::optional<float> relevance, std::optional<std::string> hops = std::nullopt) {
    RecallHit h;
    h.entry_id = id;
    h.relevance = relevance;
    h.hops = std::move(hops);
    return h;
  };
  namespace steps = corvane::memory::recall_steps;
  struct Case {
    const char* name;
    std::vector<RecallHit> hits;
    std::int64_t want;
  };
  const Case cases[] = {
      {"0.2, 0.7, 0.7: the later tie", {hit(1, 0.2f), hit(2, 0.7f), hit(3, 0.7f)}, 3},
      {"a labelled hit is never chosen", {hit(1, 0.2f), hit(2, 0.9f, "1,chunk_of"), hit(3, 0.9f, "stochastic")}, 1},
      {"an absent relevance loses to any", {hit(1, std::nullopt), hit(2, -5.0f), hit(3, std::nullopt)}, 2},
      {"two absent: the later", {hit(1, std::nullopt), hit(2, std::nullopt)}, 2},
  };
  for (const auto& c : cases) {
    const auto& best = steps::best_unlabelled_hit(c.hits.front(), std::span<const RecallHit>(c.hits).subspan(1));
    EXPECT_EQ(best.entry_id, c.want) << c.name;
  }
}

}  // namespace memory_test::fusion_scoring_test
