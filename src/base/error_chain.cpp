#include "base/error_chain.h"

namespace corvane::error_chain {

std::string render(ErrorRef error) {
  std::string out = error.message();
  std::string prev = out;
  for (std::optional<ErrorRef> cause = error.cause(); cause; cause = cause->cause()) {
    std::string m = cause->message();
    if (!m.empty() && prev.find(m) == std::string::npos) {
      out += ": ";
      out += m;
    }
    prev = std::move(m);
  }
  return out;
}

}  // namespace corvane::error_chain
