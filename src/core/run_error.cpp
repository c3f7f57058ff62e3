#include "core/run_error.h"

#include "base/error_chain.h"

namespace corvane::core {

RunError RunError::from_frame(FrameError e) {
  if (e.kind == FrameError::Kind::Read && e.read) return Log{std::move(*e.read)};
  return Prompt{std::move(e)};
}

std::string RunError::message() const {
  struct Text {
    std::string operator()(const Prompt& e) const { return "projecting the prompt: " + e.error.message(); }
    std::string operator()(const Log& e) const { return "event log error: " + error_chain::render(e.error); }
    std::string operator()(const Offload& e) const { return "offloading a tool result: " + e.error.message(); }
    std::string operator()(const Resume& e) const { return "cannot resume session: " + e.text; }
    std::string operator()(const Internal& e) const { return e.text; }
  };
  return std::visit(Text{}, v_);
}

}  // namespace corvane::core
