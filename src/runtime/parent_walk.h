#pragma once
// The memory of a walk along parent links. Parent links come from recovered logs and may loop, so every
// walk up (or down) the session tree remembers where it has been, and walks up also give up after
// StandardCoordinatorRegistry::MAX_PARENT_HOPS. The registry's own units use it; callers hold the state
// lock, and the views it keeps point into the registry's maps.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <unordered_set>

namespace corvane::runtime {

class Visited {
 public:
  // True when `h` was seen before; records it otherwise. `h` must outlive the walk.
  bool seen(std::string_view h) {
    if (std::find(small_.begin(), small_.begin() + n_, h) != small_.begin() + n_) return true;
    if (n_ < small_.size()) {
      small_[n_++] = h;
      return false;
    }
    return !large_.insert(h).second;
  }

 private:
  std::array<std::string_view, 8> small_{};
  std::size_t n_ = 0;
  std::unordered_set<std::string_view> large_;
};

}  // namespace corvane::runtime
