#include "memory/fusion.h"

#include <algorithm>

namespace corvane::memory::tempr {

void rrf_accumulate(FusedCandidates& fused, std::span<const CandidateRow> list, double k) {
  for (std::size_t n = 0; n < list.size(); ++n) {
    const double contribution = 1.0 / ((static_cast<double>(n) + k) + 1.0);
    const auto& row = list[n];
    auto [it, inserted] = fused.try_emplace(row.id, row);
    if (inserted) it->second.score = contribution;
    else it->second.score += contribution;
  }
}

void sort_candidate_records(std::vector<CandidateRow>& rows) {
  if (rows.size() < 2) return;
  std::stable_sort(rows.begin(), rows.end(),
                   [](const CandidateRow& a, const CandidateRow& b) { return a.score > b.score; });
}

std::vector<CandidateRow> fused_order(FusedCandidates fused) {
  std::vector<CandidateRow> out;
  out.reserve(fused.size());
  for (auto& [id, row] : fused) out.push_back(std::move(row));
  sort_candidate_records(out);
  return out;
}

}  // namespace corvane::memory::tempr
