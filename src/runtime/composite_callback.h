#pragma once
// Completion callbacks collected while enriching one turn, run as one.
#include <functional>
#include <utility>
#include <vector>

namespace corvane::runtime {

class CompositeCallback {
 public:
  using Callback = std::move_only_function<void()>;

  CompositeCallback() = default;
  explicit CompositeCallback(std::vector<Callback> callbacks) : callbacks_(std::move(callbacks)) {}

  // Calls each collected callback once, in order, freeing each (and what it holds) right after its call.
  // Callable once: the composite is empty afterwards.
  void operator()();

  bool empty() const { return callbacks_.empty(); }

 private:
  std::vector<Callback> callbacks_;
};

}  // namespace corvane::runtime
