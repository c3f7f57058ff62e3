#include "memory/retrieved_ids.h"

namespace corvane::memory {

bool RetrievedIds::contains(std::int64_t id) const {
  std::lock_guard lock(mu_);
  return ids_.contains(id);
}

void RetrievedIds::insert(std::int64_t id) {
  std::lock_guard lock(mu_);
  ids_.insert(id);
}

void RetrievedIds::insert(std::span<const std::int64_t> ids) {
  std::lock_guard lock(mu_);
  ids_.insert(ids.begin(), ids.end());
}

std::vector<std::int64_t> RetrievedIds::missing(std::span<const std::int64_t> ids) const {
  std::vector<std::int64_t> out;
  std::lock_guard lock(mu_);
  for (std::int64_t id : ids) {
    if (!ids_.contains(id)) out.push_back(id);
  }
  return out;
}

std::size_t RetrievedIds::size() const {
  std::lock_guard lock(mu_);
  return ids_.size();
}

}  // namespace corvane::memory
