#pragma once
// Reciprocal rank fusion of a recall's candidate lists: every list that holds an entry adds
// 1 / ((n + k) + 1) for the entry's position n (from 0), so an entry found by several lists outranks one
// found at the same rank by only one; raw measures (distance, bm25, seed counts) are never compared.
//
//   tempr::FusedCandidates fused;
//   tempr::rrf_accumulate(fused, lists.vector, tempr::RRF_K);   // then lists.fts, then lists.related
//   auto ranked = tempr::fused_order(std::move(fused));
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "memory/candidates.h"

namespace corvane::memory::tempr {

inline constexpr double RRF_K = 60.0;

// Entry id to the row first seen for it, whose `score` holds the fused score so far.
using FusedCandidates = std::unordered_map<std::int64_t, CandidateRow>;

// Adds each element's contribution; an id new to the map is stored as a copy with `score` set to it,
// an id already there only gains the contribution (its other fields stay those of the first list).
void rrf_accumulate(FusedCandidates& fused, std::span<const CandidateRow> list, double k);

// Highest fused score first, stable (plain >): equal scores keep their order in `rows`.
void sort_candidate_records(std::vector<CandidateRow>& rows);

// The map's rows in its iteration order, then sorted by sort_candidate_records. The order among equal
// scores follows the map and carries no meaning.
std::vector<CandidateRow> fused_order(FusedCandidates fused);

}  // namespace corvane::memory::tempr
