#pragma once
// Timing helpers of the memory benches: one run timed in microseconds, the median of many, the medians
// of several sides timed in turns, and the printed line of a figure beside its anchor.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace bench_side_by_side {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double micros_of(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// `warmup` untimed rounds, then `runs` rounds timing each side in turn, the order reversed every other
// round so that neither side always goes first; the medians in the sides' order.
inline std::vector<double> medians(const std::vector<std::function<void()>>& sides, int warmup, int runs) {
  for (int i = 0; i < warmup; ++i)
    for (const auto& s : sides) s();
  std::vector<std::vector<double>> t(sides.size());
  for (int run = 0; run < runs; ++run)
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t j = run % 2 == 0 ? k : sides.size() - 1 - k;
      t[j].push_back(micros_of(sides[j]));
    }
  std::vector<double> out;
  for (auto& v : t) out.push_back(median(std::move(v)));
  return out;
}

inline void line(const char* what, double ours, const char* anchor, double theirs, const char* target) {
  std::printf("  %-48s %9.2f us   beside   %-34s %9.2f us   (ratio %.2f, %s)\n", what, ours, anchor, theirs,
              theirs > 0 ? ours / theirs : 0.0, target);
}

}  // namespace bench_side_by_side
