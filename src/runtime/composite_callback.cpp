#include "runtime/composite_callback.h"

namespace corvane::runtime {

void CompositeCallback::operator()() {
  std::vector<Callback> list = std::move(callbacks_);
  callbacks_.clear();
  for (auto& cb : list) {
    Callback current = std::move(cb);
    if (current) current();
    // `current` is destroyed here, before the next callback runs.
  }
}

}  // namespace corvane::runtime
